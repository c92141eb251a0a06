/*
 * Builds the control API's HTTP entry and the helpers its handlers share. Handler strips the mount
 * prefix and dispatches through the router that Routes fills with member functions bound to this
 * Server. Decode, Receiver, Mapped and Internal each return either a value or a finished error
 * response, so a handler can hand the error straight back. The self test takes one configuration
 * snapshot, picks a probe by the body's "input" member, and redacts that snapshot's secrets from
 * what it reports.
 */
#include "admin/control/server.hpp"

#include "admin/control/selftest.hpp"
#include "base/log.hpp"
#include "cloud/client.hpp"
#include "inputs/localapi/errors.hpp"
#include "net/curl_client.hpp"
#include "sms/receiver.hpp"

namespace vantrel::control {
namespace {

// Also the router's fallback, so an unknown path answers with the same 404 whether it fails at the
// mount or in the route table.
net::Response NotFound(net::Request& r) { return localapi::WriteError(r, 404, "not_found"); }

// The last bytes of a key long enough that they do not give it away.
std::string KeyHint(std::string_view key) {
  // A 20-byte key yields its bytes 16..19; a 7-byte key yields "".
  return key.size() >= 8 ? std::string(key.substr(key.size() - 4)) : std::string();
}

}  // namespace

std::string_view CloudCode(const base::Error& err) {
  // Only an error the cloud API itself answered counts as reaching the cloud; an API error with
  // HTTP 403 gives "cloud_error", and a timeout gives "cloud_unreachable".
  if (const cloud::APIError* api = cloud::AsAPIError(err)) {
    return api->http == 401 ? "cloud_unauthorized" : "cloud_error";
  }
  return "cloud_unreachable";
}

// Walks the serialised configuration, so every stored field shows up unless it is one of the two
// secrets; the "_set" flags and the hint come from the struct c, not from the JSON.
Json ConfigView(const config::Config& c) {
  Json stored = config::ToJSON(c);
  Json view = Json::object();
  for (auto& [key, value] : stored.items()) {
    if (key == "api_key") {
      view["api_key_set"] = !c.APIKey.empty();
      view["api_key_hint"] = KeyHint(c.APIKey);
    } else if (key == "mqtt") {
      Json mqtt = Json::object();
      for (auto& [k, v] : value.items()) {
        if (k == "pass") {
          mqtt["pass_set"] = !c.MQTT.Pass.empty();
        } else {
          mqtt[k] = std::move(v);
        }
      }
      view["mqtt"] = std::move(mqtt);
    } else {
      view[key] = std::move(value);
    }
  }
  return view;
}

// Fills each empty seam, so later code calls o_.Cloud, o_.Env, o_.Now and o_.Dial without
// checking.
Server::Server(Options o) : o_(std::move(o)) {
  if (!o_.Cloud) {
    o_.Cloud = CloudClients();
  }
  if (!o_.Env) {
    o_.Env = DetectEnvironment;
  }
  if (!o_.Now) {
    o_.Now = base::SystemNow;
  }
  if (!o_.Dial) {
    o_.Dial = DialTCP;
  }
}

std::shared_ptr<const net::Router> Server::Routes() {
  auto router = std::make_shared<net::Router>();
  // The handler keeps a raw this, so the router must not outlive the Server.
  auto bind = [this](net::Response (Server::*fn)(net::Request&)) -> net::Handler {
    return [this, fn](net::Request& r) { return (this->*fn)(r); };
  };
  // Every route gets the mount's body cap and runs off the I/O thread, because the handlers block.
  net::RouteOptions limit{.max_body = kMaxBody, .run_inline = false};
  router->Handle("GET /status", bind(&Server::Status), limit);
  router->Handle("GET /messages", bind(&Server::Messages), limit);
  router->Handle("POST /send", bind(&Server::Send), limit);
  router->Handle("POST /estimate", bind(&Server::Estimate), limit);
  router->Handle("GET /config", bind(&Server::GetConfig), limit);
  router->Handle("PUT /config", bind(&Server::PutConfig), limit);
  router->Handle("POST /token/rotate", bind(&Server::Rotate), limit);
  router->Handle("GET /dsm-template", bind(&Server::DSMHookTemplate), limit);
  router->Handle("POST /dsm/rotate", bind(&Server::RotateDSM), limit);
  router->Handle("GET /environment", bind(&Server::GetEnvironment), limit);
  router->Handle("POST /selftest", bind(&Server::RunSelfTest), limit);
  router->Fallback(NotFound, limit);
  return router;
}

net::Handler Server::Handler() {
  // Each Handler call builds its own route table, which the returned handler captures.
  return [router = Routes()](net::Request& r) -> net::Response {
    std::string_view path = r.path;
    if (!path.starts_with(kMountPrefix)) {
      return NotFound(r);
    }
    // "/api/control/status" leaves "/status"; a bare "/api/control" leaves "" and is routed as
    // "/".
    path.remove_prefix(kMountPrefix.size());
    if (!path.empty() && path.front() != '/') {
      return NotFound(r);  // "/api/controlx"
    }
    // The handlers see the path below the mount; the caller gets its request back unchanged,
    // since hooks that run after the handler still read the full path.
    struct Restore {
      net::Request& r;
      std::string path;
      ~Restore() { r.path = std::move(path); }
    } restore{r, r.path};
    // path views r.path's own buffer, so std::string(path) is built before the assignment replaces
    // that buffer.
    r.path = path.empty() ? "/" : std::string(path);
    // The handler is dereferenced unchecked; unmatched requests rely on the fallback set in
    // Routes.
    net::Router::Match m = router->Find(r.method, r.path);
    r.path_values = std::move(m.path_values);
    return (*m.handler)(r);
  };
}

std::expected<Json, net::Response> Server::Decode(const net::Request& r) {
  // Either the transport's flag or the length alone is enough to answer 413.
  if (r.body_too_large || r.body.size() > kMaxBody) {
    return std::unexpected(localapi::WriteError(r, 413, "payload_too_large"));
  }
  auto value = ParseJSON(r.body, false);
  if (!value) {
    return std::unexpected(localapi::WriteError(r, 400, "invalid_json"));
  }
  return std::move(*value);
}

net::Response Server::Mapped(const net::Request& r, const base::Error& err) {
  localapi::Mapped m = localapi::MapError(err);
  // Only server-side failures are logged; 4xx answers are not.
  if (m.status == 500) {
    log::Error("control: request failed", {{"err", err}, {"path", r.path}});
  }
  return localapi::WriteError(r, m.status, m.code, m.message);
}

net::Response Server::Internal(const net::Request& r, const base::Error& err) {
  // The error goes only to the log; the reply carries just the code "internal".
  log::Error("control: internal", {{"err", err}, {"path", r.path}});
  return localapi::WriteError(r, 500, "internal");
}

std::expected<std::string, net::Response> Server::Receiver(const net::Request& r,
                                                           std::string_view number) {
  auto normalised = sms::NormalizeReceiver(number);
  if (normalised) {
    return std::move(*normalised);
  }
  // A failure that is not a ReceiverError still answers 422, with the generic invalid-receiver
  // code.
  const auto* re = normalised.error().As<sms::ReceiverError>();
  std::string code = re != nullptr ? re->Code : std::string(sms::kInvalidReceiver);
  return std::unexpected(localapi::WriteError(r, 422, code));
}

net::Response Server::GetEnvironment(net::Request&) {
  return localapi::WriteJSON(200, ToJSON(o_.Env()));
}

net::Response Server::RunSelfTest(net::Request& r) {
  auto body = Decode(r);
  if (!body) {
    return std::move(body.error());
  }
  // JSON null goes on to TextMember; arrays, strings and numbers answer 400.
  if (!body->is_object() && !body->is_null()) {
    return localapi::WriteError(r, 400, "invalid_json");
  }
  auto input = TextMember(*body, "input");
  if (!input) {
    return localapi::WriteError(r, 400, "invalid_json");
  }
  // One snapshot feeds the interface status, the probe and the redaction, so all three agree even
  // if the configuration changes meanwhile.
  config::Config c = o_.Config.Get();
  base::Context ctx = r.ctx.WithTimeout(kSelfTestTimeout);
  SelfTest t;
  if (*input == "rest" || *input == "get" || *input == "dsm" || *input == "webhook") {
    std::shared_ptr<net::HttpClient> http = o_.SelfTestHTTP;
    if (!http) {
      http = std::make_shared<net::CurlClient>(SelfTestClientOptions());
    }
    std::string unserved;
    // When a "rest" entry has no address, its error text, or a default, is passed to the HTTP
    // probe; with several such entries the last one wins.
    for (const listeners::Status& s : o_.Interfaces.Status(c)) {
      if (s.Name == "rest" && s.Addr.empty()) {
        unserved = s.Error.empty() ? "the REST port is not served" : s.Error;
      }
    }
    t = SelfTestHTTP(ctx, *http, o_.SelfTestHost, c, *input, unserved,
                     r.Header("Accept-Language"));
  } else if (*input == "smtp") {
    t = SelfTestSMTP(ctx, o_.Dial, o_.SelfTestHost, c);
  } else if (*input == "mqtt") {
    t = SelfTestMQTT(o_.Interfaces.Status(c), c);
  } else {
    return localapi::WriteError(r, 400, "invalid_input");
  }
  // The redaction uses the same snapshot c, so a secret echoed in a probe's request or response is
  // removed before serialising.
  t.Request = RedactSecrets(t.Request, c);
  t.Response = RedactSecrets(t.Response, c);
  return localapi::WriteJSON(200, ToJSON(t));
}

}  // namespace vantrel::control
