#include "admin/web/gate.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "inputs/localapi/errors.hpp"

namespace vantrel::web {
namespace {

constexpr std::string_view kPrefix = "/api/control";

// Peers fixed while the environment sets the secret that belongs to them.
struct Binding {
  std::string_view path;
  std::string_view secret;
  std::string_view what;
};
constexpr Binding kBindings[] = {{"cloud_url", "api_key", "API key"},
                                 {"mqtt.broker", "mqtt.pass", "MQTT password"}};

// The refusal of a locked path. A peer is refused while the environment sets its secret even
// when nothing sets the peer itself: then the secret's variable is the reason given.
net::Response Refuse(const net::Request& r, const config::Env& env, const std::string& path) {
  std::string var = env.VarFor(path);
  for (const Binding& b : kBindings) {
    if (var.empty() && path == b.path) {
      var = env.VarFor(b.secret);
      return LockedError(r, path, var,
                         fmt::format("bound to the {} set by environment variable {}", b.what, var));
    }
  }
  return LockedError(r, path, var);
}

}  // namespace

net::Response LockedError(const net::Request& r, std::string_view field, std::string_view env,
                          std::string_view message) {
  std::string text =
      message.empty() ? "set by environment variable " + std::string(env) : std::string(message);
  return localapi::WriteError(r, 409, "locked", text,
                              localapi::Json{{"field", field}, {"env", env}});
}

net::Handler ControlGate(const config::Env& env, std::function<config::Config()> config,
                         net::Handler next) {
  return [&env, config = std::move(config), next = std::move(next)](net::Request& r) {
    std::string_view path = r.path;
    if (path.starts_with(kPrefix)) {
      path.remove_prefix(kPrefix.size());
    }
    if (r.method == "PUT" && path == "/config") {
      if (r.body_too_large || r.body.size() > kMaxControlBody) {
        return localapi::WriteError(r, 413, "payload_too_large");
      }
      auto locked = env.CheckPut(r.body, config());
      if (!locked) {
        return localapi::WriteError(r, 400, "invalid_json");
      }
      if (!locked->empty()) {
        return Refuse(r, env, *locked);
      }
      // The body was read whole: hand it on with a length that says so.
      r.headers.erase("Transfer-Encoding");
      r.headers.erase("Content-Length");
      r.headers.emplace("Content-Length", std::to_string(r.body.size()));
    } else if (r.method == "POST" && path == "/token/rotate" && env.IsLocked("local_token")) {
      return LockedError(r, "local_token", env.VarFor("local_token"));
    }
    return next(r);
  };
}

}  // namespace vantrel::web
