// Load driver for the local API: serves it on loopback with a real store in a temporary directory,
// the real queue and the cloud simulator as the cloud, and measures
//   1. POST /api/sms/send from 1, 16 and 64 keep-alive clients: messages per second, p50, p99,
//      each against the store-only rate (insert + update of one message from as many threads)
//      measured right before it in the same run;
//   2. with every cloud send hanging, 200 clients submitting while /api/health is probed.
// Usage: localapi_load [seconds per rate scenario, default 5] [hang seconds, default 25]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "cloudsim/sim.hpp"
#include "config/holder.hpp"
#include "inputs/localapi/server.hpp"
#include "net/curl_client.hpp"
#include "net/server.hpp"
#include "queue/queue.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;
using namespace vantrel;
using Clock = std::chrono::steady_clock;

namespace {

// One keep-alive HTTP/1.1 connection; requests are answered with Content-Length.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { ::close(fd_); }
  // The status, or 0 on a connection failure.
  int Do(const std::string& request) {
    if (!ok_ || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      ok_ = false;
      return 0;
    }
    std::string in;
    char buf[16384];
    size_t need = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ok_ = false;
        return 0;
      }
      in.append(buf, static_cast<size_t>(n));
      size_t end = in.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        size_t cl = in.find("Content-Length: ");
        if (cl == std::string::npos) {
          cl = in.find("content-length: ");
        }
        size_t body = cl != std::string::npos && cl < end ? std::stoul(in.substr(cl + 16)) : 0;
        need = end + 4 + body;
      }
    }
    return std::stoi(in.substr(9, 3));
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

std::string SendRequest(const std::string& token, int client, int64_t n) {
  char receiver[32];
  std::snprintf(receiver, sizeof receiver, "+49170%07d", static_cast<int>((client * 100000 + n) % 10000000));
  std::string body = std::string(R"({"receiver":")") + receiver + R"(","body":"load test message"})";
  return "POST /api/sms/send HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Rig {
  net::Runtime rt;  // the gateway's; declared first so it goes last
  fs::path dir;
  std::unique_ptr<store::Store> store;
  cloudsim::Sim sim;
  std::unique_ptr<config::Holder> holder;
  std::unique_ptr<queue::Queue> queue;
  std::unique_ptr<localapi::Server> api;
  std::unique_ptr<net::Server> http;
  std::string token = config::NewLocalToken();
  int port = 0;

  bool Start(const std::string& name) {
    dir = fs::temp_directory_path() / ("vantrel-localapi-load-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto st = store::Store::Open((dir / "vantrel.db").string());
    auto url = sim.Start();
    if (!st || !url) {
      return false;
    }
    store = std::move(*st);
    config::Config c;
    c.CloudURL = *url;
    c.APIKey = "sim-key";
    c.LocalToken = token;
    holder = std::make_unique<config::Holder>(*store, c);
    net::ClientOptions co;
    co.use_env_proxy = false;
    queue::Options qo;
    qo.http = std::make_shared<net::CurlClient>(rt, co);
    queue = queue::Queue::New(*store, *holder, "bench", qo);
    api = std::make_unique<localapi::Server>(*queue, *store, *holder,
                                             [q = queue.get()](int64_t id) { return q->IdempotencyKey(id); });
    auto srv = net::Server::Listen(rt, "127.0.0.1:0", api->Handler());
    if (!srv) {
      return false;
    }
    http = std::move(*srv);
    std::string addr = http->Addr();
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
    return true;
  }
  ~Rig() {
    if (http) {
      http->Shutdown(std::chrono::milliseconds(2000));
    }
    http.reset();
    api.reset();
    queue.reset();
    sim.Stop();
    store.reset();
    fs::remove_all(dir);
  }
};

// Insert + update of one message from `threads` threads at once (the store serialises them),
// for the given time: what the store alone can take at the same concurrency.
double StoreOnlyRate(store::Store& store, double seconds, int threads) {
  double rate = 0;
  {
    std::atomic<int64_t> done{0};
    std::atomic<bool> failed{false};
    auto start = Clock::now();
    auto until = start + std::chrono::duration<double>(seconds);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        base::Context ctx = base::Context::Background();
        while (Clock::now() < until && !failed) {
          store::Message m;
          m.Receiver = "+491701234567";
          m.Body = "load test message";
          m.Source = "rest";
          m.Status = "queued_local";
          m.Segments = 1;
          m.Encoding = "gsm7";
          m.CreatedAt = m.UpdatedAt = base::SystemNow();
          m.NextAttemptAt = m.CreatedAt + std::chrono::seconds(15);
          if (!store.Insert(ctx, m)) {
            failed = true;
            return;
          }
          m.Status = "queued";
          m.CloudID = "c" + std::to_string(m.LocalID);
          m.Attempts = 1;
          m.NextAttemptAt.reset();
          if (!store.Update(ctx, m)) {
            failed = true;
            return;
          }
          ++done;
        }
      });
    }
    for (auto& w : workers) {
      w.join();
    }
    if (!failed) {
      rate = static_cast<double>(done.load()) / std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  return rate;
}

struct LoadResult {
  double rate = 0, p50 = 0, p99 = 0;
  int64_t errors = 0;
};

LoadResult SendLoad(Rig& rig, int clients, double seconds) {
  std::mutex mu;
  std::vector<double> lat;
  std::atomic<int64_t> errors{0};
  auto start = Clock::now();
  auto until = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Conn conn(rig.port);
      std::vector<double> mine;
      for (int64_t n = 0; Clock::now() < until; ++n) {
        auto t0 = Clock::now();
        int status = conn.Do(SendRequest(rig.token, c, n));
        if (status != 202) {
          ++errors;
          if (status == 0) {
            return;
          }
          continue;
        }
        mine.push_back(Ms(Clock::now() - t0));
      }
      std::lock_guard lock(mu);
      lat.insert(lat.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  LoadResult r;
  r.rate = static_cast<double>(lat.size()) / elapsed;
  r.p50 = Percentile(lat, 0.50);
  r.p99 = Percentile(lat, 0.99);
  r.errors = errors;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  double hang_seconds = argc > 2 ? std::atof(argv[2]) : 25;
  log::SetSink([](std::string_view) {});  // the queue logs every unreachable cloud

  // The baseline store lives as long as the run and is warmed up like the API's store, so both
  // write into a WAL file that has reached its working size.
  fs::path base_dir = fs::temp_directory_path() / ("vantrel-localapi-store-" + std::to_string(::getpid()));
  fs::remove_all(base_dir);
  fs::create_directories(base_dir);
  auto base_store = store::Store::Open((base_dir / "vantrel.db").string());
  if (!base_store) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  StoreOnlyRate(**base_store, 3, 1);

  {
    Rig rig;
    if (!rig.Start("rate")) {
      std::fprintf(stderr, "set-up failed\n");
      return 1;
    }
    // The baseline is measured right before each load step: disk latency on a shared machine
    // drifts within minutes.
    std::printf("%-8s %12s %10s %9s %9s %9s %7s\n", "clients", "store msg/s", "api msg/s", "p50 ms",
                "p99 ms", "x store", "errors");
    SendLoad(rig, 4, 3);  // warm-up
    for (int clients : {1, 16, 64}) {
      double store_rate = StoreOnlyRate(**base_store, seconds, clients);
      LoadResult r = SendLoad(rig, clients, seconds);
      std::printf("%-8d %12.0f %10.0f %9.2f %9.2f %9.2f %7lld\n", clients, store_rate, r.rate, r.p50,
                  r.p99, store_rate > 0 ? r.rate / store_rate : 0.0, static_cast<long long>(r.errors));
      std::fflush(stdout);
    }
  }

  {
    Rig rig;
    if (!rig.Start("hang")) {
      std::fprintf(stderr, "set-up failed\n");
      return 1;
    }
    cloudsim::Fault f;
    f.kind = cloudsim::FaultKind::kHang;
    f.route = "send";
    if (!rig.sim.SetFault(f)) {
      return 1;
    }
    std::atomic<bool> stop{false};
    std::atomic<int64_t> queued{0}, other{0};
    std::mutex mu;
    std::vector<double> submit_lat;
    std::vector<std::thread> threads;
    for (int c = 0; c < 200; ++c) {
      threads.emplace_back([&, c] {
        Conn conn(rig.port);
        for (int64_t n = 0; !stop; ++n) {
          auto t0 = Clock::now();
          int status = conn.Do(SendRequest(rig.token, c, n));
          double ms = Ms(Clock::now() - t0);
          if (status == 202) {
            ++queued;
            std::lock_guard lock(mu);
            submit_lat.push_back(ms);
          } else {
            ++other;
            if (status == 0) {
              return;
            }
          }
        }
      });
    }
    std::vector<double> health;
    {
      Conn conn(rig.port);
      const std::string req = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      auto until = Clock::now() + std::chrono::duration<double>(hang_seconds);
      while (Clock::now() < until) {
        auto t0 = Clock::now();
        if (conn.Do(req) != 200) {
          ++other;
          break;
        }
        health.push_back(Ms(Clock::now() - t0));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    stop = true;
    for (auto& t : threads) {
      t.join();
    }
    std::printf("cloud hangs, 200 submitting clients for %.0f s: %lld answered 202 (submit p50 %.0f ms), "
                "%lld other; /api/health %zu probes p50 %.2f ms p99 %.2f ms max %.2f ms\n",
                hang_seconds, static_cast<long long>(queued.load()), Percentile(submit_lat, 0.5),
                static_cast<long long>(other.load()), health.size(), Percentile(health, 0.5),
                Percentile(health, 0.99), Percentile(health, 1.0));
  }
  base_store->reset();
  fs::remove_all(base_dir);
  return 0;
}
