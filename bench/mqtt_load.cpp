// Load driver for the MQTT input, with a mosquitto broker started on loopback, a real store in a
// temporary directory, the real queue and the cloud simulator as the cloud:
//   1. requests per second submitted end to end (stored and answered by the cloud) from one
//      mosquitto_pub at QoS 1, against POST /api/sms/send from keep-alive clients in the same
//      run. The publisher keeps at most kWindow requests outstanding, so the client's hand-off
//      never drops one.
//   2. the queue's write rate while `messages` messages move through three cloud statuses
//      (ApplyCloud, as the status sync does), without an MQTT client, with a connected one
//      publishing every change at its lowered CPU priority (the default) and with one that does
//      not lower it, in rotating order; and the publications per second a mosquitto_sub
//      observer (at nice 19: it only counts) receives; with CPU time per write (the writing
//      thread's and the whole process's) and the process's context switches per write, which
//      depend far less on other load than the rates do. Exits with 2 if a publication is missing.
// Usage: mqtt_load [seconds per rate step, default 5] [messages, default 1000] [rounds, default 3]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "base/log.hpp"
#include "cloudsim/sim.hpp"
#include "config/holder.hpp"
#include "inputs/localapi/server.hpp"
#include "inputs/mqttc/client.hpp"
#include "load_client.hpp"
#include "mqtt_peers.hpp"
#include "net/curl_client.hpp"
#include "net/runtime.hpp"
#include "net/server.hpp"
#include "queue/queue.hpp"
#include "store/store.hpp"

using namespace vantrel;
using namespace vantrel::mqtttest;
using vantrel::bench::Conn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWindow = 16;
constexpr const char* kPrefix = "bench";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Rig {
  net::Runtime rt;  // the gateway's; declared first so it goes last
  fs::path dir = TempDir("load");
  std::unique_ptr<store::Store> store;
  cloudsim::Sim sim;
  std::unique_ptr<config::Holder> holder;
  std::unique_ptr<queue::Queue> queue;
  std::unique_ptr<localapi::Server> api;
  std::unique_ptr<net::Server> http;
  std::string token = config::NewLocalToken();
  int port = 0;

  bool Start() {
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
    api = std::make_unique<localapi::Server>(
        *queue, *store, *holder, [q = queue.get()](int64_t id) { return q->IdempotencyKey(id); });
    auto srv = net::Server::Listen(rt, "127.0.0.1:0", api->Handler());
    if (!srv) {
      return false;
    }
    http = std::move(*srv);
    std::string addr = http->Addr();
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
    return true;
  }
  std::unique_ptr<mqttc::Client> Client(const Broker& b, bool lower_priority = true) {
    config::MQTTConfig s;
    s.Enabled = true;
    s.Broker = b.URL();
    s.TopicPrefix = kPrefix;
    mqttc::Options o;
    o.lower_priority = lower_priority;
    auto c = mqttc::Client::New(*queue, *queue, s, rt, o);
    c->Start();
    for (int i = 0; i < 1000 && !c->Connected(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return c;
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

double RESTRate(Rig& rig, int clients, double seconds) {
  std::string body = R"({"receiver":"+491701234567","body":"load test message"})";
  std::string request =
      "POST /api/sms/send HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + rig.token +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  std::atomic<int64_t> done{0};
  auto start = Clock::now();
  auto until = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      Conn conn(rig.port);
      while (Clock::now() < until && conn.Do(request) == 202) {
        ++done;
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  return static_cast<double>(done.load()) / Seconds(Clock::now() - start);
}

// Requests from one mosquitto_pub fed line by line through a pipe; a request counts once the
// queue stored the cloud's answer for it.
double MQTTRate(Rig& rig, const Broker& b, double seconds) {
  std::mutex mu;
  std::condition_variable cv;
  int64_t outstanding = 0, done = 0;
  auto unsub = rig.queue->Subscribe([&](store::Message m) {
    if (m.Source == "mqtt" && m.Status != "queued_local") {
      std::lock_guard lock(mu);
      --outstanding;
      ++done;
      cv.notify_all();
    }
  });
  int fds[2];
  if (::pipe(fds) != 0) {
    return 0;
  }
  {
    // mosquitto_pub reads its lines from our pipe.
    // Built before fork: the child of a threaded process must not allocate before exec.
    std::string port = std::to_string(b.Port());
    std::string topic = std::string(kPrefix) + "/send/01701234567";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[0], 0);
      ::close(fds[1]);
      ::execlp("mosquitto_pub", "mosquitto_pub", "-h", "127.0.0.1", "-p", port.c_str(), "-q", "1",
               "-t", topic.c_str(), "-l", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // connected
    auto start = Clock::now();
    auto until = start + std::chrono::duration<double>(seconds);
    int64_t sent = 0;
    int64_t done_at_start = 0;
    std::string line = "load test message\n";
    while (Clock::now() < until) {
      {
        std::unique_lock lock(mu);
        cv.wait_until(lock, until, [&] { return outstanding < kWindow; });
        if (outstanding >= kWindow) {
          break;
        }
        ++outstanding;
      }
      if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        break;
      }
      ++sent;
    }
    double elapsed = Seconds(Clock::now() - start);
    int64_t finished;
    {
      std::lock_guard lock(mu);
      finished = done - done_at_start;
    }
    ::close(fds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    {
      // Let the last ones land before the subscription ends.
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return outstanding <= 0; });
    }
    unsub();
    return static_cast<double>(finished) / elapsed;
  }
}

// Stores n messages as the cloud accepted them, each with its own cloud id.
std::vector<std::string> Accepted(Rig& rig, int n, int round) {
  std::vector<std::string> ids;
  base::Context ctx = base::Context::Background();
  for (int i = 0; i < n; ++i) {
    store::Message m;
    m.Receiver = "+491701234567";
    m.Body = "status bench";
    m.Source = "rest";
    m.Status = "queued";
    m.CloudID = "r" + std::to_string(round) + "-" + std::to_string(i);
    m.Segments = 1;
    m.Encoding = "gsm7";
    m.Price = "0.075";
    m.CreatedAt = m.UpdatedAt = base::SystemNow();
    if (!rig.store->Insert(ctx, m)) {
      break;
    }
    ids.push_back(m.CloudID);
  }
  return ids;
}

// CPU time of the calling thread, and of the whole process (every thread of the gateway's side).
double ThreadCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
double ProcessCPU() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// CPU nanoseconds of every thread of the process whose nice value was raised (the status side of
// a client that lowers it), summed by thread name: the publisher and the connection loop carry
// the process's name, the library's threads their own.
std::map<std::string, double> LoweredThreadsCPU() {
  std::map<std::string, double> out;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream stat_file(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) {
      continue;  // ended meanwhile
    }
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 19; ++i) {
      rest >> field;
    }
    if (field.empty() || std::stoi(field) <= 0) {
      continue;
    }
    std::ifstream sched(e.path() / "schedstat");  // first field: time on a CPU, in ns
    double ns = 0;
    sched >> ns;
    out[stat.substr(open + 1, close - open - 1)] += ns;
  }
  return out;
}

// Context switches, voluntary and not, of every thread of the process so far.
double ContextSwitches() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw);
}

struct Changes {
  double rate = 0;         // writes per second
  double writer_us = 0;    // CPU microseconds per write on the writing thread
};

// Writes per second for moving every message through dispatched, sent and delivered.
Changes ChangeRate(Rig& rig, const std::vector<std::string>& ids) {
  base::Context ctx = base::Context::Background();
  double thread0 = ThreadCPU();
  auto start = Clock::now();
  int64_t writes = 0;
  for (const char* status : {"dispatched", "sent", "delivered"}) {
    base::Instant read_at = base::SystemNow();  // as if one page of changes were read now
    for (const auto& id : ids) {
      cloud::Message c;
      c.id = id;
      c.status = status;
      c.segments = 1;
      c.encoding = "gsm7";
      c.price = "0.075";
      if (rig.queue->ApplyCloud(ctx, c, read_at).value_or(false)) {
        ++writes;
      }
    }
  }
  double elapsed = Seconds(Clock::now() - start);
  double thread = ThreadCPU() - thread0;
  double n = static_cast<double>(std::max<int64_t>(writes, 1));
  return {static_cast<double>(writes) / elapsed, thread / n * 1e6};
}

size_t StatusLines(const std::vector<std::string>& lines) {
  std::string prefix = std::string("0 ") + kPrefix + "/status/";
  return static_cast<size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  int messages = argc > 2 ? std::atoi(argv[2]) : 1000;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  log::SetSink([](std::string_view) {});
  Broker broker;
  Rig rig;
  if (!broker.Start() || !rig.Start()) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }

  {
    auto client = rig.Client(broker);
    if (!client->Connected()) {
      std::fprintf(stderr, "no connection to the broker\n");
      return 1;
    }
    RESTRate(rig, 4, seconds / 2);  // warm-up of store, WAL and connections
    MQTTRate(rig, broker, seconds / 2);
    std::printf("%-28s %10s\n", "requests (end to end)", "msg/s");
    double rest4 = RESTRate(rig, 4, seconds);
    double rest16 = RESTRate(rig, 16, seconds);
    double mqtt = MQTTRate(rig, broker, seconds);
    std::printf("%-28s %10.0f\n%-28s %10.0f\n%-28s %10.0f\n", "REST, 4 clients", rest4,
                "REST, 16 clients", rest16, "MQTT QoS 1, window 16", mqtt);
    // The client submits at most 4 requests at once: REST with 4 clients is the like-for-like
    // baseline, the best REST rate the stricter one.
    std::printf("%-28s %10.2f\n%-28s %10.2f\n\n", "MQTT / REST 4 clients", mqtt / rest4,
                "MQTT / best REST", mqtt / std::max(rest4, rest16));
    std::fflush(stdout);
  }

  // Warm-up: the store's WAL reaches its working size before anything is measured.
  ChangeRate(rig, Accepted(rig, messages, -1));
  // Without a client, with one whose status side runs at a lower CPU priority (the default), and
  // with one that competes at the same priority as the writer.
  enum Mode { kWithout, kLowered, kNotLowered, kModes };
  const char* const names[kModes] = {"without MQTT", "with MQTT, lowered", "with MQTT, not lowered"};
  struct Figures {
    std::vector<double> rate, writer_us, process_us, cs, publications;
  };
  std::map<std::string, std::vector<double>> lowered_us;  // per change, by thread name
  Figures fig[kModes];
  bool all_arrived = true;
  for (int round = 0; round < rounds; ++round) {
    // The order rotates, so that a drift of the disk favours no side.
    for (int k = 0; k < kModes; ++k) {
      auto mode = static_cast<Mode>((round + k) % kModes);
      // Every side is set up alike (messages, observer, a pause), except for the client. The
      // observer only counts and is not part of what is measured: it runs at the lowest priority.
      auto ids = Accepted(rig, messages, kModes * round + mode);
      Observer obs(broker, {std::string(kPrefix) + "/status/#"}, {}, 19);
      auto client = mode == kWithout ? nullptr : rig.Client(broker, mode == kLowered);
      if (!obs.Ready() || (client && !client->Connected())) {
        std::fprintf(stderr, "no connection to the broker\n");
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      size_t before = StatusLines(obs.Lines());
      auto start = Clock::now();
      double process0 = ProcessCPU();
      double cs0 = ContextSwitches();
      auto lowered0 = LoweredThreadsCPU();
      double writes = 3.0 * static_cast<double>(ids.size());
      Changes ch = ChangeRate(rig, ids);
      Figures& f = fig[mode];
      f.rate.push_back(ch.rate);
      f.writer_us.push_back(ch.writer_us);
      if (client) {
        // Publishing goes on after the last write: the process's CPU counts until all arrived.
        size_t want = before + 3 * ids.size();
        obs.WaitFor([&](const auto& lines) { return StatusLines(lines) >= want; },
                    std::chrono::milliseconds(60000));
        size_t got = StatusLines(obs.Lines()) - before;
        f.publications.push_back(static_cast<double>(got) / Seconds(Clock::now() - start));
        all_arrived = all_arrived && got == 3 * ids.size();
        std::printf("round %d, %s: publications received %zu of %zu%s\n", round + 1, names[mode],
                    got, 3 * ids.size(), got == 3 * ids.size() ? "" : " (MISSING)");
      }
      f.process_us.push_back((ProcessCPU() - process0) / writes * 1e6);
      f.cs.push_back((ContextSwitches() - cs0) / writes);
      if (mode == kLowered) {
        for (const auto& [name, ns] : LoweredThreadsCPU()) {
          lowered_us[name].push_back((ns - lowered0[name]) / writes / 1e3);
        }
      }
      if (client) {
        client->Stop();
      }
    }
    std::printf("round %d: writes/s without %.0f, lowered %.0f, not lowered %.0f\n", round + 1,
                fig[kWithout].rate.back(), fig[kLowered].rate.back(),
                fig[kNotLowered].rate.back());
    std::fflush(stdout);
  }
  // CPU and context switches per write depend far less on other load than the rates do.
  double base = Median(fig[kWithout].rate);
  std::printf("\n%-24s %10s %8s %12s %12s %10s %8s\n", "medians", "writes/s", "ratio",
              "writer us/w", "process us/w", "cs/write", "pubs/s");
  for (int m = 0; m < kModes; ++m) {
    const Figures& f = fig[m];
    std::printf("%-24s %10.0f %8.2f %12.1f %12.1f %10.2f %8.0f\n", names[m], Median(f.rate),
                base > 0 ? Median(f.rate) / base : 0, Median(f.writer_us), Median(f.process_us),
                Median(f.cs), Median(f.publications));
  }
  // What the lowered status side needs per change: the share of a CPU it must still get when the
  // CPU is fully loaded, for its list not to fill.
  for (const auto& [name, us] : lowered_us) {
    std::printf("lowered thread(s) %-16s CPU us/change (median) %6.1f\n", name.c_str(),
                Median(us));
  }
  if (!all_arrived) {
    std::printf("NOT every status publication arrived (see the rounds above)\n");
    return 2;
  }
  return 0;
}
