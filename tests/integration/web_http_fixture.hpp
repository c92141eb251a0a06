// The web-interface server over real loopback HTTP: the project's HTTP server in front of the
// real admin authentication (in-memory store) and a small stand-in for the control API that
// echoes what reaches it. Requests go out on raw sockets so hostile headers arrive byte for byte.
#pragma once

#include <argon2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "admin/auth.hpp"
#include "admin/web/server.hpp"
#include "config/env.hpp"
#include "net/listener.hpp"
#include "net/runtime.hpp"
#include "net/server.hpp"
#include "net/test_socket.hpp"
#include "store/kv.hpp"

namespace vantrel::web::testing {

using Json = nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The password whose cheap hash Start stores before the server starts, and the default password
// LogIn sends.
inline constexpr std::string_view kPassword = "correct horse battery";
// Handed to the server only when no password is configured, that is when a test starts with
// Launch{.password = false}.
inline constexpr std::string_view kSetupCode = "ABCD-EFGH-JKLM";

// One parsed response. Headers sit in a multimap, so repeated names such as set-cookie keep every
// value.
struct Answer {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;

  // Returns one value for the name, or an empty string when the name is absent, so an absent
  // header and an empty one look alike; Has tells them apart.
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool Has(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
  // Exceptions are off, so a body that is not JSON yields a discarded value instead of throwing,
  // and Code then returns "".
  Json JSON() const { return Json::parse(body, nullptr, false); }
  std::string Code() const {
    Json j = JSON();
    // Reads error.code, e.g. {"error":{"code":"not_found"}} gives "not_found"; a non-object body
    // or a body without "error" gives "".
    return j.is_object() && j.contains("error") ? j["error"].value("code", "") : "";
  }
};

// Parses one raw HTTP response.
inline Answer Parse(const std::string& raw) {
  // With no blank line after the head, headers and body stay empty and only the status is filled
  // in.
  Answer a;
  a.status = net::testing::StatusOf(raw);
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) {
    return a;
  }
  std::string_view head(raw.data(), end);
  // pos starts at the end of the status line, so that line is skipped; each pass takes the text
  // between pos+2 and the next CRLF.
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line(head.substr(
        pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2));
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Leading spaces after the colon are dropped and trailing ones kept: "X:  v " becomes the
    // value "v ".
    size_t v = line.find_first_not_of(' ', colon + 1);
    a.headers.emplace(name, v == std::string::npos ? "" : line.substr(v));
    pos = next;
  }
  // The body is everything after the first blank line, taken as it is.
  a.body = raw.substr(end + 4);
  return a;
}

// A clock the test moves while server threads read it.
class SharedClock {
 public:
  // A fixed start instant makes times seen by the server the same in every run.
  SharedClock() : now_(base::FromUnixMillis(1'700'000'000'000)) {}
  base::NowFn Fn() {
    // The function captures this, so the clock must outlive the server; Stop, called from the
    // destructor, destroys the server while clock_ still exists.
    return [this] { return now_.load(); };
  }
  // Load and store are two steps, so only one thread may call Advance at a time; readers still see
  // whole values.
  void Advance(std::chrono::system_clock::duration d) { now_.store(now_.load() + d); }

 private:
  std::atomic<base::Instant> now_;
};

// A cheap Argon2id hash (m=8 KiB, t=1), so that checks cost microseconds.
inline std::string CheapHash(std::string_view password) {
  // A fixed salt gives the same encoded hash for the same password on every run.
  const std::string salt = "0123456789abcdef";
  // Arguments are t=1, m=8 KiB, one lane and a 32-byte hash; the buffer is sized for the encoded
  // text plus its terminator, and the trailing NULs are cut off below.
  std::string out(argon2_encodedlen(1, 8, 1, salt.size(), 32, Argon2_id), '\0');
  argon2id_hash_encoded(1, 8, 1, password.data(), password.size(), salt.data(), salt.size(), 32,
                        out.data(), out.size());
  out.resize(out.find('\0'));
  return out;
}

// The session cookie as name=value only, and the CSRF token from the login answer.
struct Login {
  std::string cookie;  // "vantrel_session=..."
  std::string csrf;
};

// How a test starts the server.
struct Launch {
  bool password = true;                    // a password is stored before start
  std::map<std::string, std::string> env;  // VANTREL_* variables
  bool in_container = false;
};

class WebServerTest : public ::testing::Test {
 protected:
  ~WebServerTest() override { Stop(); }

  // Stop comes first so that a test can call Start again; a fresh store means no session or
  // password from an earlier start survives. The hash is stored before Manager::New so that the
  // manager sees a configured password and SetupCode stays empty.
  void Start(Launch s = {}) {
    Stop();
    kv_ = std::make_unique<store::MemKV>();
    if (s.password) {
      ASSERT_TRUE(kv_->SetKV(base::Context::Background(), std::string(admin::kHashKey),
                             CheapHash(kPassword)));
    }
    // Variables come from Launch::env alone; a name that is not listed reads as "".
    auto env = config::Env::Parse([&](std::string_view name) {
      auto it = s.env.find(std::string(name));
      return it == s.env.end() ? std::string() : it->second;
    });
    ASSERT_TRUE(env.has_value()) << env.error().Text();
    env_ = *env;
    auto created = admin::Manager::New(
        base::Context::Background(), *kv_,
        {.env_hash = env_.AdminHash, .env_password = env_.AdminPass, .now = clock_.Fn()});
    ASSERT_TRUE(created.has_value()) << created.error().Text();
    auth_ = std::move(created->manager);
    // A configuration the environment cannot apply falls back to the default; AllowHosts is set
    // afterwards, so it replaces any value that came from the environment.
    config_ = env_.Apply(config::Config{}).value_or(config::Config{});
    config_.AllowHosts = {"gateway.example"};
    setup_done_ = 0;
    web_ = Server::New({
        .Auth = *auth_,
        .Control = control_ ? control_ : [this](net::Request& r) { return EchoControl(r); },
        .Config = config_fn_ ? config_fn_
                             : [this] {
                                 std::lock_guard lock(mu_);
                                 return config_;
                               },
        .Env = env_,
        .Assets = nullptr,
        .Version = "9.9.9",
        .SetupCode = auth_->Configured() ? "" : std::string(kSetupCode),
        .InContainer = s.in_container,
        .SetupDone = [this] { ++setup_done_; },
        .Hostnames = [] { return std::vector<std::string>{"MyBox"}; },
    });
    // Port 0 lets the system pick a free port; port_ is read back from the bound address.
    auto listener = net::Listener::Bind(rt_, "127.0.0.1:0");
    ASSERT_TRUE(listener.has_value()) << listener.error().Text();
    http_ = web_->Serve(*std::move(listener));
    port_ = net::testing::PortOf(http_->Addr());
  }

  // The HTTP server goes first so that no request is still running while the web server and the
  // manager it uses are destroyed. kv_ stays until the next Start replaces it.
  void Stop() {
    if (http_) {
      Shutdown(*http_, std::chrono::seconds(5));
    }
    http_.reset();
    web_.reset();
    auth_.reset();
  }

  // The stand-in control API: answers with what it received.
  net::Response EchoControl(net::Request& r) {
    // Echoes Content-Length as the control side saw it, so tests can check both the body and its
    // framing after forwarding.
    Json j{{"method", r.method},
           {"path", r.path},
           {"body", r.body},
           {"content_length", r.Header("Content-Length")}};
    return net::Response::Json(200, j.dump());
  }

  std::string RequestText(const std::string& method, const std::string& target,
                          const Headers& headers, const std::string& body) const {
    // Host and Content-Type are added only when the caller left them out, matched by exact
    // spelling, so "host" in lower case would yield two Host lines. Every method but GET and HEAD
    // gets a computed Content-Length, e.g. DELETE with no body sends "Content-Length: 0".
    std::string r = method + " " + target + " HTTP/1.1\r\n";
    bool host = false;
    bool type = false;
    for (const auto& [k, v] : headers) {
      host = host || k == "Host";
      type = type || k == "Content-Type";
    }
    if (!host) {
      r += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    }
    if (!type && !body.empty()) {
      r += "Content-Type: application/json\r\n";
    }
    for (const auto& [k, v] : headers) {
      r += k + ": " + v + "\r\n";
    }
    if (method != "GET" && method != "HEAD") {
      r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return r + "\r\n" + body;
  }

  // One request on a fresh connection.
  Answer Do(const std::string& method, const std::string& target, const Headers& headers = {},
            const std::string& body = "") const {
    // A new connection for each request, so no connection state carries over from one request to
    // the next.
    net::testing::RawConn c(port_);
    EXPECT_TRUE(c.Connected());
    c.Send(RequestText(method, target, headers, body));
    // For HEAD the reader must not wait for a body.
    return Parse(c.ReadResponse(method == "HEAD"));
  }

  // Logs in with the password from the given forwarded client; fails the test otherwise.
  Login LogIn(const std::string& client = "10.9.9.9", std::string_view password = kPassword) {
    // X-Forwarded-For sets the client the server sees, which keeps logins apart from other
    // clients' failed attempts.
    Answer a = Do("POST", "/api/auth/login", {{"X-Forwarded-For", client}},
                  Json{{"password", password}}.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    std::string cookie = a.Header("set-cookie");
    // The cookie is cut at the first ';', e.g. "vantrel_session=abc; Path=/; HttpOnly" becomes
    // "vantrel_session=abc"; the token is "" if the answer has none.
    return {cookie.substr(0, cookie.find(';')), a.JSON().value("csrf", "")};
  }

  // csrf=false builds a request that carries the session cookie without the token.
  static Headers With(const Login& l, bool csrf = true) {
    Headers h{{"Cookie", l.cookie}};
    if (csrf) {
      h.emplace_back("X-CSRF-Token", l.csrf);
    }
    return h;
  }

  // Declared first, so it is destroyed after every member that uses it.
  net::Runtime rt_{net::RuntimeOptions::Small()};
  SharedClock clock_;
  std::unique_ptr<store::MemKV> kv_;
  config::Env env_;
  std::unique_ptr<admin::Manager> auth_;
  // The control API and the configuration the server sees; the echo and config_ when unset.
  net::Handler control_;
  std::function<config::Config()> config_fn_;
  std::mutex mu_;
  config::Config config_;
  // Atomic because SetupDone runs on server threads while the test reads it.
  std::atomic<int> setup_done_{0};
  std::unique_ptr<Server> web_;
  std::unique_ptr<net::Server> http_;
  int port_ = 0;
};

}  // namespace vantrel::web::testing
