// The process that queue_kill_test kills. Two modes, each with its own in-process cloud
// simulator on loopback:
//   queue_kill_child submit DB   serves the local API and runs 64 keep-alive clients that post
//                                messages without end while the cloud cycles through faults; it
//                                prints "ack <local id> <status>" for every 202 answer and runs
//                                until it is killed. The store commits the clients' writes in
//                                shared batches.
//   queue_kill_child drain DB    a restart: prints "pending <id>" for every queued_local message,
//                                runs the retry loop until none is left (at most 60 s), then
//                                prints "msg <id> <status>" for every stored message and
//                                "key <idempotency key> <sends>" for every key the cloud saw.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cloudsim/sim.hpp"
#include "config/holder.hpp"
#include "inputs/localapi/server.hpp"
#include "net/curl_client.hpp"
#include "net/server.hpp"
#include "net/test_socket.hpp"
#include "queue/queue.hpp"
#include "store/store.hpp"

using namespace vantrel;
using namespace std::chrono_literals;

namespace {

constexpr int kClients = 64;

struct Parts {
  net::Runtime rt{net::RuntimeOptions::Small()};
  cloudsim::Sim sim;
  std::unique_ptr<store::Store> st;
  store::MemKV kv;
  std::unique_ptr<config::Holder> holder;
  std::unique_ptr<queue::Queue> q;
};

int Setup(Parts& p, const std::string& db, base::NowFn now) {
  auto url = p.sim.Start();
  if (!url) {
    std::fprintf(stderr, "sim: %s\n", url.error().Text().c_str());
    return 1;
  }
  auto st = store::Store::Open(db);
  if (!st) {
    std::fprintf(stderr, "store: %s\n", st.error().Text().c_str());
    return 1;
  }
  p.st = std::move(*st);
  config::Config c;
  c.CloudURL = *url;
  c.APIKey = "sim-key";
  c.LocalToken = config::NewLocalToken();
  c.QueueMode = "unlimited";
  p.holder = std::make_unique<config::Holder>(p.kv, c);
  net::ClientOptions co;
  co.timeout = 1s;
  co.use_env_proxy = false;
  queue::Options o;
  o.http = std::make_shared<net::CurlClient>(p.rt, co);
  o.now = std::move(now);
  o.submit_timeout = 200ms;
  p.q = queue::Queue::New(*p.st, *p.holder, "kill", o);
  return 0;
}

int Submit(const std::string& db) {
  Parts p;
  if (int rc = Setup(p, db, base::SystemNow); rc != 0) {
    return rc;
  }
  localapi::Server api(*p.q, *p.st, *p.holder, [q = p.q.get()](int64_t id) { return q->IdempotencyKey(id); });
  auto http = net::Server::Listen(p.rt, "127.0.0.1:0", api.Handler());
  if (!http) {
    std::fprintf(stderr, "listen: %s\n", http.error().Text().c_str());
    return 1;
  }
  const int port = net::testing::PortOf((*http)->Addr());
  const std::string token = p.holder->Get().LocalToken;

  std::mutex out_mu;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (uint64_t i = 0;; ++i) {
        net::testing::RawConn conn(port, std::chrono::seconds(30));
        for (;; ++i) {
          std::string body = R"({"receiver":"+4915112345678","body":"kill test )" + std::to_string(c) +
                             " " + std::to_string(i) + R"("})";
          if (!conn.Send("POST /api/sms/send HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + token +
                         "\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body)) {
            break;
          }
          std::string resp = conn.ReadResponse();
          if (resp.empty()) {
            break;
          }
          if (net::testing::StatusOf(resp) != 202) {
            continue;  // a store error: nothing was acknowledged
          }
          auto j = nlohmann::json::parse(net::testing::BodyOf(resp), nullptr, false);
          if (j.is_discarded()) {
            continue;
          }
          std::lock_guard lock(out_mu);
          std::printf("ack %s %s\n", j["id"].get<std::string>().c_str(),
                      j["status"].get<std::string>().c_str());
          std::fflush(stdout);
        }
      }
    });
  }

  using K = cloudsim::FaultKind;
  struct Step {
    K kind;
    int status;
    bool apply;
  };
  const Step cycle[] = {{K::kNone, 0, false},  {K::kRefuse, 0, false}, {K::kStatus, 503, false},
                        {K::kNone, 0, false},  {K::kDrop, 0, true},    {K::kStatus, 429, false},
                        {K::kDrop, 0, false},  {K::kHang, 0, false},   {K::kStatus, 500, true}};
  for (uint64_t i = 0;; ++i) {
    const Step& s = cycle[i % std::size(cycle)];
    cloudsim::Fault f;
    f.kind = s.kind;
    f.route = "send";
    f.status = s.status;
    f.apply = s.apply;
    if (auto ok = p.sim.SetFault(f); !ok) {
      std::fprintf(stderr, "fault: %s\n", ok.error().Text().c_str());
    }
    std::this_thread::sleep_for(50ms);
  }
}

int Drain(const std::string& db) {
  Parts p;
  // An hour on: every back-off has run out, and nothing comes near the 23-hour limit.
  if (int rc = Setup(p, db, [] { return base::SystemNow() + 1h; }); rc != 0) {
    return rc;
  }
  base::Context bg = base::Context::Background();
  auto pending = p.st->DueForRetry(bg, base::SystemNow() + 1000h, 100000);
  if (!pending) {
    std::fprintf(stderr, "due: %s\n", pending.error().Text().c_str());
    return 1;
  }
  for (const auto& m : *pending) {
    std::printf("pending %lld\n", static_cast<long long>(m.LocalID));
  }
  auto [ctx, cancel] = bg.WithCancel();
  std::thread loop([&p, c = ctx] { p.q->Run(c); });
  for (int i = 0; i < 600; ++i) {
    auto left = p.st->CountQueuedLocal(bg);
    if (left && *left == 0) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  cancel.Cancel();
  loop.join();
  auto all = p.st->Search(bg, "", {}, 100000, 0);
  if (!all) {
    std::fprintf(stderr, "search: %s\n", all.error().Text().c_str());
    return 1;
  }
  for (const auto& m : all->messages) {
    std::printf("msg %lld %s\n", static_cast<long long>(m.LocalID), m.Status.c_str());
  }
  for (const auto& [key, n] : p.sim.GetStats().key_requests) {
    std::printf("key %s %lld\n", key.c_str(), static_cast<long long>(n));
  }
  std::printf("messages %lld\n", static_cast<long long>(p.sim.GetStats().messages));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: queue_kill_child submit|drain DB\n");
    return 2;
  }
  std::string mode = argv[1];
  if (mode == "submit") {
    return Submit(argv[2]);
  }
  if (mode == "drain") {
    return Drain(argv[2]);
  }
  std::fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
