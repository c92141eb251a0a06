/*
 * Serves the local HTTP API. It builds the router and gates each route by configuration flags,
 * HEAD refusal and the access policy, then either submits a message to the queue or reads one from
 * the store. Send, GetLink and the hook routes end in a queue submission whose result becomes JSON
 * for REST and link routes and plain text for hook routes. Every route is wrapped in Recoverer, so
 * an exception becomes a logged 500. The handlers capture this, so the Server must outlive the
 * router it returns.
 */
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

#include "net/coro_warning.hpp"

namespace vantrel::localapi {
namespace {

// Bodies above 64 KiB are refused with 413, as is any body the transport already flagged as too
// large.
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
  // kLimit is 2^63, the magnitude of the most negative int64. The check keeps v*10+digit at or
  // below it: with v = 922337203685477580 the digit 8 passes and reaches kLimit, and the digit 9
  // is refused. A positive kLimit is refused below, so "-9223372036854775808" parses and
  // "9223372036854775808" does not.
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
  // 0 - v wraps in unsigned arithmetic to the two's-complement pattern of -v, which the cast reads
  // back as the negative value.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

net::Response NotFound(net::Request& r) { return WriteError(r, 404, "not_found"); }

// A message answer; the tree and its dump only when a text needs escaping.
net::Response WriteMessage(int status, const MessageJSON& j) {
  if (auto text = j.DumpPlain()) {
    return net::Response::Json(status, std::move(*text));
  }
  return WriteJSON(status, j.Encode());
}

// A GET route also answers HEAD, but a route that submits must not: link checkers and chat
// previews fetch links with HEAD, and that must never send an SMS.
std::optional<net::Response> HeadRefusal(const net::Request& r, std::string_view allow) {
  if (r.method != "HEAD") {
    return std::nullopt;
  }
  net::Response resp = net::Response::Text(405, "method not allowed");
  resp.SetHeader("Allow", std::string(allow));
  return resp;
}

// Named sources: arguments of a coroutine are passed as named objects.
const std::string kRest = "rest";
const std::string kGet = "get";
const std::string kDSM = "dsm";

}  // namespace

net::Response WritePlain(int status, std::string_view text) {
  return net::Response::Text(status, std::string(text));
}

// Exceptions from the awaited handler, including ones thrown after a suspension, are caught here,
// logged with the request path and answered as 500 "internal". The synchronous overload below does
// the same for plain handlers.
net::AsyncHandler Recoverer(net::AsyncHandler next) {
  return [next = std::move(next)](net::Request& r) -> boost::asio::awaitable<net::Response> {
    std::string fault;
    try {
      co_return co_await next(r);
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown exception";
    }
    log::Error("localapi: panic", {{"panic", fault}, {"path", r.path}});
    co_return WriteError(r, 500, "internal");
  };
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

Server::Server(queue::AsyncSubmitter& queue, store::Store& store, const config::Holder& config,
               KeyFn idempotency_key)
    : queue_(queue), store_(store), config_(config), key_(std::move(idempotency_key)) {}

Server& Server::SetHostnames(Hostnames provider) {
  hostnames_ = std::move(provider);
  return *this;
}

std::shared_ptr<const net::Router> Server::Handler() const {
  auto router = std::make_shared<net::Router>();
  // Binds a const member function to this, so each handler calls back into this Server without
  // owning it.
  auto bind = [this](net::Response (Server::*fn)(net::Request&) const) -> net::Handler {
    return [this, fn](net::Request& r) { return (this->*fn)(r); };
  };
  auto bind_async = [this](Answer (Server::*fn)(net::Request&) const) -> net::AsyncHandler {
    return [this, fn](net::Request& r) { return (this->*fn)(r); };
  };
  // Health only reads the configuration: cheap enough for the I/O thread, and it keeps
  // answering while every worker waits on a hanging cloud.
  router->Handle("GET /api/health", Recoverer(bind(&Server::Health)), {.run_inline = true});
  // The coroutine routes apply their gates inside the handler, because RestOnly, GetOnly and
  // RequireAuth wrap only synchronous handlers.
  router->HandleAsync("POST /api/sms/send", Recoverer(bind_async(&Server::Send)));
  // RestOnly runs first, so with REST disabled the route answers 404 before authentication is
  // checked.
  router->Handle("GET /api/sms/{id}", Recoverer(RestOnly(RequireAuth(bind(&Server::Get)))));
  router->HandleAsync("GET /send", Recoverer(bind_async(&Server::GetLink)));
  router->HandleAsync("GET /dsm", Recoverer(bind_async(&Server::DSM)));
  router->HandleAsync("GET /webhook", Recoverer(bind_async(&Server::Webhook)));
  router->HandleAsync("POST /webhook", Recoverer(bind_async(&Server::Webhook)));
  router->Fallback(Recoverer(NotFound), {.run_inline = true});
  return router;
}

std::optional<net::Response> Server::RestRefusal(net::Request& r, const config::Config& c) const {
  if (!c.RESTEnabled) {
    return NotFound(r);
  }
  return std::nullopt;
}

std::optional<net::Response> Server::GetRefusal(net::Request& r, const config::Config& c) const {
  if (!c.GETEnabled) {
    return NotFound(r);
  }
  return std::nullopt;
}

std::optional<net::Response> Server::AuthRefusal(net::Request& r, const config::Config& c) const {
  // Without a provider the name list is empty, and the host rule then accepts only what Authorize
  // admits without names.
  std::vector<std::string> names = hostnames_ ? hostnames_() : std::vector<std::string>();
  Verdict v = Authorize(r, names, c);
  if (v.status == 0) {
    return std::nullopt;
  }
  net::Response resp = WriteError(r, v.status, v.code);
  // Only a 401 carries the Bearer challenge; 403 answers do not.
  if (v.status == 401) {
    resp.SetHeader("WWW-Authenticate", R"(Bearer realm="vantrel-nas")");
  }
  return resp;
}

net::Handler Server::RequireAuth(net::Handler next) const {
  return [this, next = std::move(next)](net::Request& r) -> net::Response {
    if (auto no = AuthRefusal(r, *config_.Current())) {
      return std::move(*no);
    }
    return next(r);
  };
}

net::Handler Server::RestOnly(net::Handler next) const {
  return [this, next = std::move(next)](net::Request& r) -> net::Response {
    if (auto no = RestRefusal(r, *config_.Current())) {
      return std::move(*no);
    }
    return next(r);
  };
}

net::Handler Server::GetOnly(net::Handler next) const {
  return [this, next = std::move(next)](net::Request& r) -> net::Response {
    if (auto no = GetRefusal(r, *config_.Current())) {
      return std::move(*no);
    }
    return next(r);
  };
}

net::Response Server::Health(net::Request&) const {
  config::Config c = config_.Get();
  Json j = Json::object();
  j["status"] = "ok";
  // configured is true only when both a cloud URL and an API key are set.
  j["configured"] = !c.CloudURL.empty() && !c.APIKey.empty();
  return WriteJSON(200, j);
}

Server::Answer Server::Send(net::Request& r) const {
  const std::shared_ptr<const config::Config> c = config_.Current();
  if (auto no = RestRefusal(r, *c)) {
    co_return std::move(*no);
  }
  if (auto no = AuthRefusal(r, *c)) {
    co_return std::move(*no);
  }
  auto type = ParseMediaType(r.Header("Content-Type"));
  // A missing or malformed Content-Type gives nullopt, which never equals the string, so it also
  // gets 415; parameters such as charset are ignored.
  if (type != "application/json") {
    co_return WriteError(r, 415, "unsupported_media_type");
  }
  // Size is checked after the media type, so an oversized body of the wrong type gets 415.
  if (r.body_too_large || r.body.size() > kMaxBody) {
    co_return WriteError(r, 413, "payload_too_large");
  }
  auto body = DecodeSendBody(r.body);
  if (!body) {
    co_return WriteError(r, 400, "invalid_json");
  }
  co_return co_await Submit(r, body->receiver, body->body, kRest);
}

Server::Answer Server::Submit(net::Request& r, const std::string& receiver,
                              const std::string& text, const std::string& source) const {
  const std::string note;
  queue::SubmitResult res = co_await queue_.SubmitAsync(r.ctx, receiver, text, source, note);
  if (!res.error) {
    co_return WriteMessage(202, ToJSON(res.message));
  }
  const base::Error& err = *res.error;
  // A kSendUnknown error still answers 202, adding an idempotency key that key_ derives from the
  // local ID. Every other error goes through MapError, and only 500s are logged.
  if (err.Is(queue::kSendUnknown)) {
    MessageJSON j = ToJSON(res.message);
    j.idempotency_key = key_(res.message.LocalID);
    co_return WriteMessage(202, j);
  }
  Mapped m = MapError(err);
  if (m.status == 500) {
    log::Error("localapi: submit", {{"err", err}, {"local_id", res.message.LocalID}});
  }
  co_return WriteError(r, m.status, m.code, m.message);
}

net::Response Server::Get(net::Request& r) const {
  auto id = ParseID(r.PathValue("id"));
  // Zero, negative and unparseable IDs answer 404 like a missing row, so the store is asked only
  // for positive IDs.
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
  return WriteMessage(200, ToJSON(*m));
}

Server::Answer Server::GetLink(net::Request& r) const {
  const std::shared_ptr<const config::Config> c = config_.Current();
  if (auto no = GetRefusal(r, *c)) {
    co_return std::move(*no);
  }
  // HEAD is refused after the GET flag but before authentication, so a HEAD request never reaches
  // submission, even with a valid token.
  if (auto no = HeadRefusal(r, "GET")) {
    co_return std::move(*no);
  }
  if (auto no = AuthRefusal(r, *c)) {
    co_return std::move(*no);
  }
  // "to" keeps a literal '+', while "text" is the first form-decoded value.
  const std::string to = RawParam(r, "to");
  const std::string text = QueryFirst(ParseQuery(r.raw_query).pairs, "text");
  co_return co_await Submit(r, to, text, kGet);
}

Server::Answer Server::DSM(net::Request& r) const {
  // No policy check here: the key parameter, checked in Hook, is this route's only credential.
  if (auto no = GetRefusal(r, *config_.Current())) {
    co_return std::move(*no);
  }
  if (auto no = HeadRefusal(r, "GET")) {
    co_return std::move(*no);
  }
  const std::string key = QueryFirst(ParseQuery(r.raw_query).pairs, "key");
  co_return co_await Hook(r, key, false);
}

Server::Answer Server::Webhook(net::Request& r) const {
  if (auto no = HeadRefusal(r, "GET, POST")) {
    co_return std::move(*no);
  }
  std::string key = QueryFirst(ParseQuery(r.raw_query).pairs, "key");
  // The query key wins; only an absent or empty one falls back to the Bearer header or the token
  // query value.
  if (key.empty()) {
    key = TokenFrom(r);
  }
  co_return co_await Hook(r, key, r.method == "POST");
}

Server::Answer Server::Hook(net::Request& r, const std::string& key, bool posted) const {
  const std::shared_ptr<const config::Config> c = config_.Current();
  // The hook routes answer 404 unless DSM is enabled with both a receiver and a token, so an empty
  // key can never match an empty token.
  if (!c->DSMEnabled || c->DSMReceiver.empty() || c->DSMToken.empty()) {
    co_return WritePlain(404, "not_found");
  }
  // A constant-time comparison keeps the response time independent of how much of the key matched.
  if (!base::ConstantTimeEqual(key, c->DSMToken)) {
    co_return WritePlain(401, "unauthorized");
  }
  // "to" is optional. When given, it must normalize to exactly the configured receiver, otherwise
  // the answer is 422 with the receiver error code or receiver_mismatch. The message always goes
  // to DSMReceiver.
  if (std::string to = RawParam(r, "to"); !to.empty()) {
    auto number = sms::NormalizeReceiver(to);
    if (!number) {
      const auto* re = number.error().As<sms::ReceiverError>();
      co_return WritePlain(422, re != nullptr ? re->Code : std::string(sms::kInvalidReceiver));
    }
    if (*number != c->DSMReceiver) {
      co_return WritePlain(422, "receiver_mismatch");
    }
  }
  std::string text = DSMText(r);
  // The posted body is read only when the query gave no text and the method was POST.
  if (text.empty() && posted) {
    text = PostedText(r);
  }
  const std::string note;
  queue::SubmitResult res = co_await queue_.SubmitAsync(r.ctx, c->DSMReceiver, text, kDSM, note);
  // Hook answers in plain text: 200 OK, 202 send_unknown, 400 with a validation code, or else the
  // mapped status and code.
  if (!res.error) {
    co_return WritePlain(200, "OK");
  }
  const base::Error& err = *res.error;
  if (err.Is(queue::kSendUnknown)) {
    co_return WritePlain(202, "send_unknown");
  }
  if (std::string_view code = queue::ValidationCode(err); !code.empty()) {
    co_return WritePlain(400, code);
  }
  Mapped m = MapError(err);
  if (m.status == 500) {
    log::Error("localapi: submit", {{"err", err}, {"local_id", res.message.LocalID}});
  }
  co_return WritePlain(m.status, m.code);
}

}  // namespace vantrel::localapi
