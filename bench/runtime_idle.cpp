// What an idle gateway costs: one runtime serving two HTTP ports (the web interface and REST)
// and one raw accept loop (SMTP), each of them used once so every lazy part is awake, then left
// idle. Prints the thread count, Private_Dirty from /proc/self/smaps_rollup and VmRSS from
// /proc/self/status. Usage: runtime_idle [settle-seconds]
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "net/server.hpp"
#include "net/stream_server.hpp"
#include "net/test_socket.hpp"

namespace {

namespace asio = boost::asio;
using namespace vantrel;
using Clock = std::chrono::steady_clock;

// The value of a "Key:   123 kB" line, in kB; -1 when absent.
long Field(const char* path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      return std::stol(line.substr(key.size() + 1));
    }
  }
  return -1;
}

size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int settle = argc > 1 ? std::atoi(argv[1]) : 32;  // idle workers end after 30 s
  net::Runtime rt;  // the gateway's defaults
  auto router = std::make_shared<net::Router>();
  router->Handle("GET /api/health", [](net::Request&) { return net::Response::Json(200, R"({"status":"ok"})"); });
  auto ui = net::Server::Listen(rt, "127.0.0.1:0", router);
  auto rest = net::Server::Listen(rt, "127.0.0.1:0", router);
  auto smtp_l = net::Listener::Bind(rt, "127.0.0.1:0");
  if (!ui || !rest || !smtp_l) {
    std::fprintf(stderr, "bind failed\n");
    return 1;
  }
  int smtp_port = smtp_l->Port();
  auto smtp = net::StreamServer::Serve(*std::move(smtp_l), [](net::StreamConn& c) -> asio::awaitable<void> {
    (void)co_await c.Write("220 idle\r\n", Clock::now() + std::chrono::seconds(5));
    co_await c.LingeringClose();
  });
  for (const auto& s : {(*ui)->Addr(), (*rest)->Addr()}) {
    net::testing::RawConn c(net::testing::PortOf(s));
    c.Send("GET /api/health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    (void)c.ReadAll();
  }
  {
    net::testing::RawConn c(smtp_port);
    (void)c.ReadAll();
  }
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  std::printf("threads %zu (runtime %zu), Private_Dirty %ld kB, VmRSS %ld kB\n", Threads(), rt.Threads(),
              Field("/proc/self/smaps_rollup", "Private_Dirty"), Field("/proc/self/status", "VmRSS"));
  (*ui)->Shutdown(std::chrono::seconds(1));
  (*rest)->Shutdown(std::chrono::seconds(1));
  smtp->Shutdown(std::chrono::seconds(1));
  return 0;
}
