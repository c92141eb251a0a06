// Moving the REST port live with the listener manager: the time from Apply of a changed
// rest_port to the first answer on the new port, the longest gap in answers seen by a client
// that polls the old port and then the new one during the move, and the latency of /api/health
// on the new port afterwards, against the same probe on the old port before the move (the
// baseline of the same run).
// Usage: listeners_move_bench [moves, default 20] [probes per latency step, default 2000]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "inputs/listeners/manager.hpp"
#include "load_client.hpp"

using namespace vantrel;
using bench::Clock;

namespace {

constexpr const char* kHealth = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Health latencies of n requests over one keep-alive connection, in ms.
std::vector<double> Probe(int port, int n) {
  std::vector<double> out;
  bench::Conn c(port);
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (c.Do(kHealth) != 200) {
      break;
    }
    out.push_back(bench::Ms(Clock::now() - t0));
  }
  return out;
}

// A fresh connection per request, as a polling client would make after a move.
bool AnswersOnce(int port) {
  bench::Conn c(port);
  return c.Do(kHealth) == 200;
}

}  // namespace

int main(int argc, char** argv) {
  int moves = argc > 1 ? std::atoi(argv[1]) : 20;
  int probes = argc > 2 ? std::atoi(argv[2]) : 2000;
  log::SetSink([](std::string_view) {});

  net::Runtime rt;
  auto router = std::make_shared<net::Router>();
  router->Handle("GET /api/health",
                 [](net::Request&) { return net::Response::Json(200, R"({"status":"ok"})"); },
                 {.max_body = 0, .run_inline = true});
  listeners::Manager m({.runtime = rt,
                        .handler = router,
                        .rest_addr = "",
                        .host = "",
                        .smtp = nullptr,
                        .mqtt = [](const config::MQTTConfig&) { return nullptr; }});
  config::Config c;
  c.RESTPort = bench::FreePort();
  if (!m.Start(c)) {
    std::fprintf(stderr, "start failed\n");
    return 1;
  }

  std::vector<double> to_first, gaps, before, after;
  for (int i = 0; i < moves; ++i) {
    int old_port = c.RESTPort;
    int new_port = bench::FreePort();
    auto b = Probe(old_port, probes / moves + 1);
    before.insert(before.end(), b.begin(), b.end());

    // The poller asks the old port until the new one answers, then stays on the new one.
    std::atomic<bool> stop{false};
    std::atomic<bool> moved{false};
    double gap = 0;
    std::thread poller([&] {
      auto last = Clock::now();
      while (!stop) {
        bool ok = AnswersOnce(moved ? new_port : old_port) || (moved = AnswersOnce(new_port));
        auto now = Clock::now();
        if (ok) {
          gap = std::max(gap, bench::Ms(now - last));
          last = now;
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.RESTPort = new_port;
    auto t0 = Clock::now();
    if (!m.Apply(c)) {
      std::fprintf(stderr, "apply failed\n");
      stop = true;
      poller.join();
      return 1;
    }
    while (!AnswersOnce(new_port)) {
    }
    to_first.push_back(bench::Ms(Clock::now() - t0));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    poller.join();
    gaps.push_back(gap);
    auto a = Probe(new_port, probes / moves + 1);
    after.insert(after.end(), a.begin(), a.end());
  }
  m.Close();
  std::printf("moves %d: Apply to first answer on the new port p50 %.2f ms, max %.2f ms\n", moves,
              bench::Percentile(to_first, 0.5), bench::Percentile(to_first, 1.0));
  std::printf("longest gap between answers while polling old then new: p50 %.2f ms, max %.2f ms\n",
              bench::Percentile(gaps, 0.5), bench::Percentile(gaps, 1.0));
  std::printf("health p50/p99: before the move %.3f/%.3f ms, on the new port %.3f/%.3f ms\n",
              bench::Percentile(before, 0.5), bench::Percentile(before, 0.99),
              bench::Percentile(after, 0.5), bench::Percentile(after, 0.99));
  return 0;
}
