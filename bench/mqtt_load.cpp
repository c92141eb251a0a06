// Load driver for the MQTT input, with a mosquitto broker started on loopback, a real store in a
// temporary directory, the real queue and the cloud simulator as the cloud:
//   1. requests per second submitted end to end (stored and answered by the cloud) from one
//      mosquitto_pub at QoS 1, against POST /api/sms/send from keep-alive clients in the same
//      run, the steps interleaved (REST 4, MQTT, REST 16, MQTT, REST 4). The publisher keeps at
//      most kWindow requests outstanding, so the client's hand-off never drops one.
//   2. the queue's write rate while `messages` messages move through three cloud statuses
//      (pages of 500 changes, as the status sync applies them), without an MQTT client and with
//      a connected one publishing every change, rounds alternating; and the publications per
//      second a mosquitto_sub observer receives; with CPU time per write (the writing thread's
//      and the whole process's) and the process's context switches per write, which depend far
//      less on other load than the rates do.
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
  std::unique_ptr<mqttc::Client> Client(const Broker& b) {
    config::MQTTConfig s;
    s.Enabled = true;
    s.Broker = b.URL();
    s.TopicPrefix = kPrefix;
    auto c = mqttc::Client::New(*queue, *queue, s, rt);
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

// The status sync's page size: it applies the changes of a page together.
constexpr size_t kPageSize = 500;

// Writes per second for moving every message through dispatched, sent and delivered, a page of
// changes at a time as the status sync applies them.
Changes ChangeRate(Rig& rig, const std::vector<std::string>& ids) {
  base::Context ctx = base::Context::Background();
  double thread0 = ThreadCPU();
  auto start = Clock::now();
  int64_t writes = 0;
  for (const char* status : {"dispatched", "sent", "delivered"}) {
    for (size_t first = 0; first < ids.size(); first += kPageSize) {
      base::Instant read_at = base::SystemNow();  // as if this page had been read now
      std::vector<cloud::Message> page;
      for (size_t i = first; i < std::min(ids.size(), first + kPageSize); ++i) {
        cloud::Message& c = page.emplace_back();
        c.id = ids[i];
        c.status = status;
        c.segments = 1;
        c.encoding = "gsm7";
        c.price = "0.075";
      }
      auto applied = rig.queue->ApplyCloudPage(ctx, page, read_at);
      if (applied) {
        writes += std::ranges::count(*applied, cloudsync::Applied::kTaken);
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
    // Steps in the order REST 4, MQTT, REST 16, MQTT, REST 4, each kind's rate the mean of its
    // steps: all centre on the same moment, so the store's growth during the run favours none.
    const double rest4a = RESTRate(rig, 4, seconds);
    const double mqtt1 = MQTTRate(rig, broker, seconds);
    const double rest16 = RESTRate(rig, 16, seconds);
    const double mqtt2 = MQTTRate(rig, broker, seconds);
    const double rest4b = RESTRate(rig, 4, seconds);
    const double rest4 = (rest4a + rest4b) / 2;
    const double mqtt = (mqtt1 + mqtt2) / 2;
    std::printf("steps: REST 4 %.0f, MQTT %.0f, REST 16 %.0f, MQTT %.0f, REST 4 %.0f\n", rest4a, mqtt1,
                rest16, mqtt2, rest4b);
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
  std::vector<double> without, with, publications;
  std::vector<double> writer_without, writer_with, process_without, process_with;
  std::vector<double> cs_without, cs_with;  // context switches per write
  for (int round = 0; round < rounds; ++round) {
    // The order alternates, so that a drift of the disk favours neither side.
    for (bool mqtt : {round % 2 == 1, round % 2 == 0}) {
      // Both sides are set up alike (messages, observer, a pause), except for the client.
      auto ids = Accepted(rig, messages, 2 * round + (mqtt ? 1 : 0));
      Observer obs(broker, {std::string(kPrefix) + "/status/#"});
      auto client = mqtt ? rig.Client(broker) : nullptr;
      if (!obs.Ready() || (client && !client->Connected())) {
        std::fprintf(stderr, "no connection to the broker\n");
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      size_t before = StatusLines(obs.Lines());
      auto start = Clock::now();
      double process0 = ProcessCPU();
      double cs0 = ContextSwitches();
      double writes = 3.0 * static_cast<double>(ids.size());
      Changes ch = ChangeRate(rig, ids);
      (mqtt ? with : without).push_back(ch.rate);
      (mqtt ? writer_with : writer_without).push_back(ch.writer_us);
      if (!mqtt) {
        process_without.push_back((ProcessCPU() - process0) / writes * 1e6);
        cs_without.push_back((ContextSwitches() - cs0) / writes);
        continue;
      }
      // Publishing goes on after the last write: the process's CPU counts until all arrived.
      size_t want = before + 3 * ids.size();
      obs.WaitFor([&](const auto& lines) { return StatusLines(lines) >= want; },
                  std::chrono::milliseconds(60000));
      size_t got = StatusLines(obs.Lines()) - before;
      process_with.push_back((ProcessCPU() - process0) / writes * 1e6);
      cs_with.push_back((ContextSwitches() - cs0) / writes);
      publications.push_back(static_cast<double>(got) / Seconds(Clock::now() - start));
      client->Stop();
      std::printf("round %d: publications received %zu of %zu\n", round + 1, got, 3 * ids.size());
    }
    std::printf("round %d: writes/s without %.0f, with %.0f\n", round + 1, without.back(),
                with.back());
    std::fflush(stdout);
  }
  std::printf("\n%-36s %10.0f\n%-36s %10.0f\n%-36s %10.2f\n%-36s %10.0f\n",
              "queue writes/s without MQTT (median)", Median(without),
              "queue writes/s with MQTT (median)", Median(with), "with / without",
              Median(with) / Median(without), "status publications/s received",
              Median(publications));
  // CPU per write depends far less on other load than the rates do.
  std::printf("%-36s %10.1f\n%-36s %10.1f\n%-36s %10.1f\n%-36s %10.1f\n",
              "writer CPU us/write without (median)", Median(writer_without),
              "writer CPU us/write with (median)", Median(writer_with),
              "process CPU us/write without (median)", Median(process_without),
              "process CPU us/write with (median)", Median(process_with));
  std::printf("%-36s %10.2f\n%-36s %10.2f\n", "process context switches/write w/o",
              Median(cs_without),
              "process context switches/write with", Median(cs_with));
  return 0;
}
