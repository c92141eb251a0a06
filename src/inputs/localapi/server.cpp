#include "inputs/localapi/server.hpp"

#include <cctype>
#include <limits>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "inputs/localapi/body.hpp"
#include "inputs/localapi/errors.hpp"
#include "inputs/localapi/message_json.hpp"
#include "inputs/localapi/policy.hpp"
#include "inputs/localapi/query.hpp"
#include "queue/errors.hpp"
#include "sms/receiver.hpp"

namespace vantrel::localapi {
namespace {

constexpr size_t kMaxBody = 65536;

// A signed decimal 64-bit integer with an optional sign, nothing else.
std::optional<int64_t> ParseID(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return std::nullopt;
  }
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  uint64_t v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
    auto digit = static_cast<uint64_t>(c - '0');
    if (v > (kLimit - digit) / 10) {  // checked before the multiply can wrap
      return std::nullopt;
    }
    v = v * 10 + digit;
  }
  if (!negative && v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

net::Response NotFound(net::Request& r) { return WriteError(r, 404, "not_found"); }

// A GET route also answers HEAD, but a route that submits must not: link checkers and chat
// previews fetch links with HEAD, and that must never send an SMS.
net::Handler NoHead(std::string allow, net::Handler next) {
  return [allow = std::move(allow), next = std::move(next)](net::Request& r) -> net::Response {
    if (r.method == "HEAD") {
      net::Response resp = net::Response::Text(405, "method not allowed");
      resp.SetHeader("Allow", allow);
      return resp;
    }
    return next(r);
  };
}

}  // namespace

net::Response WritePlain(int status, std::string_view text) {
  return net::Response::Text(status, std::string(text));
}

net::Handler Recoverer(net::Handler next) {
  return [next = std::move(next)](net::Request& r) -> net::Response {
    std::string fault;
    try {
      return next(r);
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown exception";
    }
    log::Error("localapi: panic", {{"panic", fault}, {"path", r.path}});
    return WriteError(r, 500, "internal");
  };
}

Server::Server(queue::Submitter& queue, store::Store& store, const config::Holder& config,
               KeyFn idempotency_key)
    : queue_(queue), store_(store), config_(config), key_(std::move(idempotency_key)) {}

Server& Server::SetHostnames(Hostnames provider) {
  hostnames_ = std::move(provider);
  return *this;
}

std::shared_ptr<const net::Router> Server::Handler() const {
  auto router = std::make_shared<net::Router>();
  auto bind = [this](net::Response (Server::*fn)(net::Request&) const) -> net::Handler {
    return [this, fn](net::Request& r) { return (this->*fn)(r); };
  };
  // Health only reads the configuration: cheap enough for the I/O thread, and it keeps
  // answering while every worker waits on a hanging cloud.
  router->Handle("GET /api/health", Recoverer(bind(&Server::Health)), {.run_inline = true});
  router->Handle("POST /api/sms/send", Recoverer(RestOnly(RequireAuth(bind(&Server::Send)))));
  router->Handle("GET /api/sms/{id}", Recoverer(RestOnly(RequireAuth(bind(&Server::Get)))));
  router->Handle("GET /send",
                 Recoverer(GetOnly(NoHead("GET", RequireAuth(bind(&Server::GetLink))))));
  router->Handle("GET /dsm", Recoverer(GetOnly(NoHead("GET", bind(&Server::DSM)))));
  router->Handle("GET /webhook", Recoverer(NoHead("GET, POST", bind(&Server::Webhook))));
  router->Handle("POST /webhook", Recoverer(bind(&Server::Webhook)));
  router->Fallback(Recoverer(NotFound), {.run_inline = true});
  return router;
}

net::Handler Server::RequireAuth(net::Handler next) const {
  return [this, next = std::move(next)](net::Request& r) -> net::Response {
    std::vector<std::string> names = hostnames_ ? hostnames_() : std::vector<std::string>();
    Verdict v = Authorize(r, names, config_.Get());
    if (v.status != 0) {
      net::Response resp = WriteError(r, v.status, v.code);
      if (v.status == 401) {
        resp.SetHeader("WWW-Authenticate", R"(Bearer realm="vantrel-nas")");
      }
      return resp;
    }
    return next(r);
  };
}

net::Handler Server::RestOnly(net::Handler next) const {
  return [this, next = std::move(next)](net::Request& r) -> net::Response {
    if (!config_.Get().RESTEnabled) {
      return NotFound(r);
    }
    return next(r);
  };
}

net::Handler Server::GetOnly(net::Handler next) const {
  return [this, next = std::move(next)](net::Request& r) -> net::Response {
    if (!config_.Get().GETEnabled) {
      return NotFound(r);
    }
    return next(r);
  };
}

net::Response Server::Health(net::Request&) const {
  config::Config c = config_.Get();
  Json j = Json::object();
  j["status"] = "ok";
  j["configured"] = !c.CloudURL.empty() && !c.APIKey.empty();
  return WriteJSON(200, j);
}

net::Response Server::Send(net::Request& r) const {
  auto type = ParseMediaType(r.Header("Content-Type"));
  if (type != "application/json") {
    return WriteError(r, 415, "unsupported_media_type");
  }
  if (r.body_too_large || r.body.size() > kMaxBody) {
    return WriteError(r, 413, "payload_too_large");
  }
  auto body = DecodeSendBody(r.body);
  if (!body) {
    return WriteError(r, 400, "invalid_json");
  }
  return Submit(r, body->receiver, body->body, "rest");
}

net::Response Server::Submit(net::Request& r, const std::string& receiver,
                             const std::string& text, std::string_view source) const {
  queue::SubmitResult res = queue_.SubmitNote(r.ctx, receiver, text, source, "");
  if (!res.error) {
    return WriteJSON(202, ToJSON(res.message).Encode());
  }
  const base::Error& err = *res.error;
  if (err.Is(queue::kSendUnknown)) {
    MessageJSON j = ToJSON(res.message);
    j.idempotency_key = key_(res.message.LocalID);
    return WriteJSON(202, j.Encode());
  }
  Mapped m = MapError(err);
  if (m.status == 500) {
    log::Error("localapi: submit", {{"err", err}, {"local_id", res.message.LocalID}});
  }
  return WriteError(r, m.status, m.code, m.message);
}

net::Response Server::Get(net::Request& r) const {
  auto id = ParseID(r.PathValue("id"));
  if (!id || *id <= 0) {
    return NotFound(r);
  }
  auto m = store_.Get(r.ctx, *id);
  if (!m) {
    if (m.error().Is(store::kNotFound)) {
      return NotFound(r);
    }
    log::Error("localapi: get", {{"err", m.error()}});
    return WriteError(r, 500, "internal");
  }
  return WriteJSON(200, ToJSON(*m).Encode());
}

net::Response Server::GetLink(net::Request& r) const {
  std::string to = RawParam(r, "to");
  std::string text = QueryFirst(ParseQuery(r.raw_query).pairs, "text");
  return Submit(r, to, text, "get");
}

net::Response Server::DSM(net::Request& r) const {
  return Hook(r, QueryFirst(ParseQuery(r.raw_query).pairs, "key"), false);
}

net::Response Server::Webhook(net::Request& r) const {
  std::string key = QueryFirst(ParseQuery(r.raw_query).pairs, "key");
  if (key.empty()) {
    key = TokenFrom(r);
  }
  return Hook(r, key, r.method == "POST");
}

net::Response Server::Hook(net::Request& r, const std::string& key, bool posted) const {
  config::Config c = config_.Get();
  if (!c.DSMEnabled || c.DSMReceiver.empty() || c.DSMToken.empty()) {
    return WritePlain(404, "not_found");
  }
  if (!base::ConstantTimeEqual(key, c.DSMToken)) {
    return WritePlain(401, "unauthorized");
  }
  if (std::string to = RawParam(r, "to"); !to.empty()) {
    auto number = sms::NormalizeReceiver(to);
    if (!number) {
      const auto* re = number.error().As<sms::ReceiverError>();
      return WritePlain(422, re != nullptr ? re->Code : std::string(sms::kInvalidReceiver));
    }
    if (*number != c.DSMReceiver) {
      return WritePlain(422, "receiver_mismatch");
    }
  }
  std::string text = DSMText(r);
  if (text.empty() && posted) {
    text = PostedText(r);
  }
  queue::SubmitResult res = queue_.SubmitNote(r.ctx, c.DSMReceiver, text, "dsm", "");
  if (!res.error) {
    return WritePlain(200, "OK");
  }
  const base::Error& err = *res.error;
  if (err.Is(queue::kSendUnknown)) {
    return WritePlain(202, "send_unknown");
  }
  if (std::string_view code = queue::ValidationCode(err); !code.empty()) {
    return WritePlain(400, code);
  }
  Mapped m = MapError(err);
  if (m.status == 500) {
    log::Error("localapi: submit", {{"err", err}, {"local_id", res.message.LocalID}});
  }
  return WritePlain(m.status, m.code);
}

}  // namespace vantrel::localapi
