// Queue throughput against the cloud simulator on loopback (answering at once):
//   - Submit from 1 and from 32 threads (validate, insert, notify, send, write the result),
//   - the retry loop's drain of 1,000 queued_local messages once the simulator comes back,
// each against the store-only rate (Insert followed by Update, the two commits a submission
// makes) measured in the same run. Rounds alternate; medians are reported.
//
//   build/bench/queue_bench [messages-per-round] [rounds] [dir]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "cloudsim/sim.hpp"
#include "config/holder.hpp"
#include "net/curl_client.hpp"
#include "net/runtime.hpp"
#include "queue/queue.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantrel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Prints the step that failed with the error's text and ends the process with status 1, since no
// benchmark can go on without its store, fault or simulator.
[[noreturn]] void Die(const char* what, const base::Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.Text().c_str());
  std::exit(1);
}

// Deletes whatever the directory held, so each measurement starts from an empty database;
// StoreOnly reuses the same directory on every call and relies on this.
std::unique_ptr<store::Store> OpenStore(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto s = store::Store::Open((dir / "vantrel.db").string());
  if (!s) {
    Die("open", s.error());
  }
  return std::move(*s);
}

// A message as a fresh submission looks before its first send: queued_local, one gsm7 segment, and
// due at once because NextAttemptAt equals CreatedAt.
store::Message Sample() {
  store::Message m;
  m.Receiver = "+491712345678";
  m.Body = "Backup finished on nas01: 1.2 TB in 3h12m, no errors.";
  m.Source = "rest";
  m.Status = "queued_local";
  m.Segments = 1;
  m.Encoding = "gsm7";
  m.CreatedAt = m.UpdatedAt = base::SystemNow();
  m.NextAttemptAt = m.CreatedAt;
  return m;
}

// The store-only baseline: each message costs one Insert and one Update to queued with a cloud id
// and one attempt. The rate is n over the wall time, thread start-up included.
double StoreOnly(const fs::path& dir, int n, int threads = 1) {
  auto st = OpenStore(dir);
  std::atomic<int> next{0};
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      base::Context ctx;
      // Each post-increment claims one message, and a thread stops once the counter reaches n.
      // Exactly n messages are written whatever the thread count: with n 200 and 32 threads, the
      // counter ends at 232 and 200 of its turns did work.
      while (next++ < n) {
        auto m = Sample();
        if (auto ok = st->Insert(ctx, m); !ok) {
          Die("insert", ok.error());
        }
        m.Status = "queued";
        // The cloud id is built from m.LocalID as it stands after the Insert above.
        m.CloudID = "c-" + std::to_string(m.LocalID);
        m.Attempts = 1;
        if (auto ok = st->Update(ctx, m); !ok) {
          Die("update", ok.error());
        }
      }
    });
  }
  for (auto& t : pool) {
    t.join();
  }
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

// Bundles a fresh store, an in-memory key-value store for the config holder, the holder and a
// queue. An optional clock function is handed to the queue, so a caller can move its time.
struct Gateway {
  Gateway(const fs::path& dir, const std::string& url, std::shared_ptr<net::HttpClient> http,
          base::NowFn now = base::SystemNow)
      : st(OpenStore(dir)) {
    config::Config c;
    c.CloudURL = url;
    c.APIKey = "sim-key";
    c.LocalToken = config::NewLocalToken();
    c.QueueMode = "unlimited";
    // The holder keeps its config in kv, not in the store; kv already exists here because members
    // are built before the constructor body runs.
    holder = std::make_unique<config::Holder>(kv, c);
    queue::Options o;
    o.http = std::move(http);
    o.now = std::move(now);
    q = queue::Queue::New(*st, *holder, "bench", o);
  }
  // Members are destroyed in reverse order, so the queue goes before the holder, kv and store it
  // was built on.
  std::unique_ptr<store::Store> st;
  store::MemKV kv;
  std::unique_ptr<config::Holder> holder;
  std::unique_ptr<queue::Queue> q;
};

// Times n submissions spread over the threads. One counts as accepted only with no error and
// status queued, meaning the cloud answered; any other outcome ends the process, so no printed
// rate includes failures.
double Submits(const fs::path& dir, const std::string& url, std::shared_ptr<net::HttpClient> http,
               int n, int threads) {
  Gateway g(dir, url, std::move(http));
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      base::Context ctx;
      while (next++ < n) {
        auto r = g.q->Submit(ctx, "+491712345678",
                             "Backup finished on nas01: 1.2 TB in 3h12m, no errors.", "rest");
        if (r.error || r.message.Status != "queued") {
          ++failed;
        }
      }
    });
  }
  for (auto& t : pool) {
    t.join();
  }
  double rate = n / std::chrono::duration<double>(Clock::now() - start).count();
  if (failed > 0) {
    std::fprintf(stderr, "submit: %d of %d not accepted\n", failed.load(), n);
    std::exit(1);
  }
  return rate;
}

double Drain(const fs::path& dir, cloudsim::Sim& sim, std::shared_ptr<net::HttpClient> http,
             int n) {
  std::atomic<int64_t> shift_ms{0};
  // The queue reads time through this lambda, so setting shift_ms later moves its clock without
  // rebuilding anything.
  Gateway g(dir, sim.BaseURL(), std::move(http),
            [&] { return base::SystemNow() + std::chrono::milliseconds(shift_ms.load()); });
  cloudsim::Fault down;
  down.kind = cloudsim::FaultKind::kRefuse;
  if (auto ok = sim.SetFault(down); !ok) {
    Die("fault", ok.error());
  }
  base::Context ctx;
  // While the simulator refuses connections, each submission must end queued_local, or the drain
  // would have nothing to retry.
  for (int i = 0; i < n; ++i) {
    auto r = g.q->Submit(ctx, "+491712345678", "Disk 3 of nas01 reports errors.", "rest");
    if (r.error || r.message.Status != "queued_local") {
      std::fprintf(stderr, "drain: submission not left queued_local\n");
      std::exit(1);
    }
  }
  if (auto ok = sim.ClearFault(); !ok) {
    Die("fault", ok.error());
  }
  shift_ms = 3600 * 1000;  // an hour on: every back-off has run out
  // Only the retry passes are timed, not the submissions above.
  auto start = Clock::now();
  // At most ten passes, stopping early once none are left; a failed count simply allows another
  // pass, and anything still queued afterwards ends the process.
  for (int pass = 0; pass < 10; ++pass) {
    g.q->RetryDue(ctx);
    auto left = g.st->CountQueuedLocal(ctx);
    if (left && *left == 0) {
      break;
    }
  }
  double rate = n / std::chrono::duration<double>(Clock::now() - start).count();
  auto left = g.st->CountQueuedLocal(ctx);
  if (!left || *left != 0) {
    std::fprintf(stderr, "drain: messages left\n");
    std::exit(1);
  }
  return rate;
}

// For an even count this takes the upper of the two middle values: {4, 1, 3, 2} sorts to {1, 2, 3,
// 4} and yields 3.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 200;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // The process id in the default directory keeps runs started at the same time apart.
  fs::path dir = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / ("queue_bench." + std::to_string(::getpid()));
  const int kDrain = 1000;
  log::SetSink([](std::string_view) {});  // the retry loop's lines are not the point here

  cloudsim::Sim sim;
  auto url = sim.Start();
  if (!url) {
    Die("sim", url.error());
  }
  net::ClientOptions co;
  co.use_env_proxy = false;
  // One runtime and one HTTP client serve every Gateway in every round.
  net::Runtime rt(net::RuntimeOptions::Small());
  auto http = std::make_shared<net::CurlClient>(rt, co);

  std::vector<double> base, base32, one, many, drain_base, drain;
  // Each round places a store-only baseline next to the measurement it is set against, so a drift
  // of the disk during the run affects both alike.
  for (int r = 0; r < rounds; ++r) {
    base.push_back(StoreOnly(dir / "store", n));
    one.push_back(Submits(dir / "one", *url, http, n, 1));
    base32.push_back(StoreOnly(dir / "store", n, 32));
    many.push_back(Submits(dir / "many", *url, http, n, 32));
    drain_base.push_back(StoreOnly(dir / "store", kDrain));
    drain.push_back(Drain(dir / "drain", sim, http, kDrain));
    std::fprintf(stderr,
                 "round %d: store %.0f, submit x1 %.0f, store x32 %.0f, submit x32 %.0f, store %.0f, "
                 "drain %.0f msg/s\n",
                 r + 1, base.back(), one.back(), base32.back(), many.back(), drain_base.back(),
                 drain.back());
  }
  fs::remove_all(dir);

  // Both submit rows are divided by the single-thread baseline; the 32-thread submit is also set
  // against store-only from 32 threads, and the drain against store-only at kDrain messages.
  double b = Median(base);
  double db = Median(drain_base);
  std::printf("| measurement | msg/s (median of %d) | store-only msg/s | ratio |\n", rounds);
  std::printf("| --- | --- | --- | --- |\n");
  std::printf("| Submit, 1 thread (%d msgs) | %.0f | %.0f | %.2f |\n", n, Median(one), b, Median(one) / b);
  std::printf("| Submit, 32 threads (%d msgs) | %.0f | %.0f | %.2f |\n", n, Median(many), b, Median(many) / b);
  double b32 = Median(base32);
  std::printf("| Submit, 32 threads, against store-only from 32 threads | %.0f | %.0f | %.2f |\n",
              Median(many), b32, Median(many) / b32);
  std::printf("| retry drain of %d queued_local | %.0f | %.0f | %.2f |\n", kDrain, Median(drain), db,
              Median(drain) / db);
  return 0;
}
