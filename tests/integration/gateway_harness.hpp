// The real vantrel-bridge binary as a child process for end-to-end tests: configured only
// through VANTREL_* variables, on ports picked free on loopback, with its log on standard
// error. Also a small HTTP helper over libcurl.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "cloudsim/sim.hpp"
#include "net/curl_client.hpp"
#include "process.hpp"

namespace vantrel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A port that was free a moment ago (the kernel hands out ephemeral ports in turn, so it is
// unlikely to be taken again at once).
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline constexpr const char* kToken = "nas_0123456789abcdefghijklmnopqrstuv";

struct GatewayConfig {
  fs::path dir;
  std::string cloud_url;  // empty: not configured
  Process::Env extra;     // more variables, e.g. VANTREL_QUEUE
  std::vector<std::string> args;  // after "run"
};

class Gateway {
 public:
  explicit Gateway(GatewayConfig c)
      : ui_port_(FreePort()), rest_port_(FreePort()) {
    Process::Env env = {
        {"VANTREL_DATA_DIR", c.dir.string()},
        {"VANTREL_UI_HOST", "127.0.0.1"},
        {"VANTREL_UI_PORT", std::to_string(ui_port_)},
        {"VANTREL_REST_PORT", std::to_string(rest_port_)},
        {"VANTREL_LOCAL_TOKEN", kToken},
        {"VANTREL_ADMIN_PASSWORD", "\x01unset"},
        {"VANTREL_ADMIN_PASSWORD_HASH", "\x01unset"},
    };
    if (!c.cloud_url.empty()) {
      env["VANTREL_CLOUD_URL"] = c.cloud_url;
      env["VANTREL_API_KEY"] = "sim-key";
    }
    for (const auto& [k, v] : c.extra) {
      env[k] = v;
    }
    std::vector<std::string> argv = {VANTREL_BRIDGE, "run"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    proc_ = std::make_unique<Process>(argv, env);
  }

  // Waits for the started line; false when the process ended or the limit passed.
  bool WaitStarted(std::chrono::milliseconds limit = 20s) {
    return proc_->WaitForErrors("msg=\"vantrel bridge started\"", limit);
  }
  // Sends SIGINT and waits for the exit status.
  std::optional<int> Interrupt(std::chrono::milliseconds limit = 40s) {
    proc_->Signal(SIGINT);
    return proc_->Wait(limit);
  }

  Process& Proc() { return *proc_; }
  int UIPort() const { return ui_port_; }
  int RESTPort() const { return rest_port_; }
  std::string UI(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(ui_port_) + path;
  }
  std::string REST(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(rest_port_) + path;
  }

 private:
  int ui_port_, rest_port_;
  std::unique_ptr<Process> proc_;
};

struct Reply {
  int status = 0;  // 0: no answer (the error is in body)
  std::string body;
  net::HeaderMap headers;
  nlohmann::json JSON() const { return nlohmann::json::parse(body, nullptr, false); }
};

// One request with a client of its own (no proxy, no connection reuse).
inline Reply Http(const std::string& method, const std::string& url, const std::string& body = "",
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  static net::CurlClient client({.timeout = 20s,
                                 .max_body = 1 << 20,
                                 .use_env_proxy = false,
                                 .reuse_connections = false});
  if (!body.empty()) {
    headers.emplace_back("Content-Type", "application/json");
  }
  auto r = client.Do(base::Context::Background(),
                     {.method = method, .url = url, .headers = headers, .body = body});
  if (!r) {
    return {0, r.error().Text(), {}};
  }
  return {r->status, r->body, r->headers};
}

inline Reply SendSMS(const Gateway& gw, const std::string& receiver, const std::string& text) {
  nlohmann::json j = {{"receiver", receiver}, {"body", text}};
  return Http("POST", gw.REST("/api/sms/send"), j.dump(),
              {{"Authorization", std::string("Bearer ") + kToken}});
}

// Waits until the simulator has seen at least n send requests.
inline bool WaitSends(cloudsim::Sim& sim, int n, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (sim.GetStats().Requests("send") >= n) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return sim.GetStats().Requests("send") >= n;
}

}  // namespace vantrel::testing
