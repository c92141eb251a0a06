/*
 * Builds and sends the cloud API's HTTP requests and turns their answers into results. Each call
 * goes Request (URL, query, headers and JSON body), then the HttpClient, then Answer (2xx body or
 * APIError), then DecodeAnswer with a decoder. Send and Get also go through DecodeOneMessage,
 * which rejects messages without an id or status. The asynchronous variants build the request on
 * the caller's thread and run Answer and decoding in the HttpClient's callback. IsRetryable sorts
 * the resulting errors: canceled never, no answer always, API answers by status.
 */
#include "cloud/client.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "net/http.hpp"

namespace vantrel::cloud {
namespace {

bool HasHTTPScheme(std::string_view url) {
  auto starts = [&](std::string_view p) {
    return url.size() > p.size() &&
           std::equal(p.begin(), p.end(), url.begin(), [](char a, char b) {
             return a == std::tolower(static_cast<unsigned char>(b));
           });
  };
  return starts("http://") || starts("https://");
}

bool HasControlOrSpace(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Bytes up to and including space, plus DEL, count. The unsigned cast keeps bytes of 0x80 and
    // above from counting.
    return u <= 0x20 || u == 0x7f;
  });
}

template <class T, class Decode>
base::Result<T> DecodeAnswer(base::Result<std::string> body, Decode decode) {
  // A transport or API error passes through unchanged, so its APIError detail stays reachable.
  // Only decode failures get the "vantrel api: decode answer: " prefix.
  if (!body) {
    return base::Fail(body.error());
  }
  auto v = decode(*body);
  if (!v) {
    return base::Fail(base::Error::Wrap(v.error(), "vantrel api: decode answer: "));
  }
  return std::move(*v);
}

// Sending and reading answer with the message; one without its id and status tells the gateway
// nothing it can store (a wrong cloud_url that answers 200 to anything), so it is undecodable.
base::Result<Message> DecodeOneMessage(std::string_view text) {
  auto m = DecodeMessage(text);
  // A failed decode is returned as it is. Only a message that decoded but has an empty id or
  // status is turned into a failure.
  if (m && (m->id.empty() || m->status.empty())) {
    return base::Fail(base::Error("message without id or status"));
  }
  return m;
}

}  // namespace

base::Error MakeAPIError(APIError detail) {
  // For example, {503, "unavailable", "try later"} reads "vantrel api: HTTP 503 unavailable: try
  // later". Empty fields leave gaps, as in "HTTP 429 : ".
  std::string text =
      fmt::format("vantrel api: HTTP {} {}: {}", detail.http, detail.code, detail.message);
  return base::Error::WithDetail(std::move(text), std::move(detail));
}

bool IsRetryable(const base::Error* err) {
  if (err == nullptr) {
    return false;
  }
  // Cancellation is checked before the APIError test, so a canceled call, even one wrapped by
  // another error, is never retried.
  if (err->Is(base::kCanceled)) {
    return false;
  }
  const APIError* api = err->As<APIError>();
  if (api == nullptr) {
    return true;
  }
  // Among answered calls, only 429 and 5xx are retried. For example, 404 and 301 are not, and 502
  // is.
  return api->http == 429 || api->http >= 500;
}

Client Client::New(std::string base_url, std::string api_key,
                   std::shared_ptr<net::HttpClient> http) {
  while (!base_url.empty() && base_url.back() == '/') {
    base_url.pop_back();
  }
  if (!http) {
    http = DefaultHttpClient();
  }
  return Client(std::move(base_url), std::move(api_key), std::move(http));
}

base::Result<net::ClientRequest> Client::Request(std::string_view method, std::string_view path,
                                                Query query, std::string_view key,
                                                const SendRequest* body) const {
  net::ClientRequest req;
  req.method = std::string(method);
  // A long answer is cut, not failed: a 400 with a large error page is still a refusal.
  req.cut_body_at = kMaxBody;
  if (body != nullptr) {
    // An encoder exception, for example on body bytes the JSON library refuses, becomes a failure
    // before anything is sent.
    try {
      req.body = EncodeSendRequest(*body);
    } catch (const nlohmann::json::exception& e) {
      return base::Failf("vantrel api: encode request: {}", e.what());
    }
  }

  std::string url = base_url_ + std::string(path);
  if (!query.empty()) {
    // Sorting the pairs by name and then value makes the URL independent of insertion order. For
    // example, since=c1 and limit=10 give "?limit=10&since=c1".
    std::sort(query.begin(), query.end());
    char sep = '?';
    for (const auto& [name, value] : query) {
      url += sep;
      url += net::QueryEscape(name);
      url += '=';
      url += net::QueryEscape(value);
      sep = '&';
    }
  }
  // The check runs on the finished URL, after escaping. A space or control byte can therefore only
  // come from base_url_, and nothing is sent on failure.
  if (!HasHTTPScheme(base_url_) || HasControlOrSpace(url)) {
    return base::Failf("vantrel api: invalid base URL {}", base::Quote(base_url_));
  }
  req.url = std::move(url);

  // At most four headers, in a fixed order: Authorization, Accept, then Content-Type only with a
  // body and Idempotency-Key only with a key.
  req.headers.reserve(4);
  req.headers.emplace_back("Authorization", "Bearer " + api_key_);
  req.headers.emplace_back("Accept", "application/json");
  if (body != nullptr) {
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (!key.empty()) {
    req.headers.emplace_back("Idempotency-Key", std::string(key));
  }
  return req;
}

base::Result<std::string> Client::Answer(std::string_view method, std::string_view path,
                                         base::Result<net::ClientResponse> resp) {
  if (!resp) {
    // A failure without an answer keeps its own error and gains the method and path, as in
    // "vantrel api: GET /api/account: ".
    return base::Fail(
        base::Error::Wrap(resp.error(), fmt::format("vantrel api: {} {}: ", method, path)));
  }
  std::string& text = resp->body;
  if (text.size() > kMaxBody) {
    text.resize(kMaxBody);  // an HttpClient that ignored the cut
  }
  // Anything outside 200..299 is an APIError, redirects included. The code and message are filled
  // only when the body decodes as an error object, so an HTML page leaves both empty.
  if (resp->status < 200 || resp->status > 299) {
    APIError api{.http = resp->status, .code = {}, .message = {}};
    if (auto eb = DecodeErrorBody(text)) {
      api.code = std::move(eb->code);
      api.message = std::move(eb->message);
    }
    return base::Fail(MakeAPIError(std::move(api)));
  }
  return std::move(text);
}

base::Result<std::string> Client::Do(const base::Context& ctx, std::string_view method,
                                     std::string_view path, Query query, std::string_view key,
                                     const SendRequest* body) const {
  auto req = Request(method, path, std::move(query), key, body);
  // A request that could not be built fails without reaching the HttpClient.
  if (!req) {
    return base::Fail(req.error());
  }
  return Answer(method, path, http_->Do(ctx, *req));
}

void Client::DoMessageAsync(const base::Context& ctx, std::string_view method, std::string path,
                            std::string_view key, const SendRequest* body, MessageDone done) const {
  auto req = Request(method, path, {}, key, body);
  if (!req) {
    // A build failure calls done at once, on the caller's thread, rather than on the transfer
    // thread.
    done(base::Fail(req.error()));
    return;
  }
  // The path is moved into the callback so it outlives this call. method is a view, and both
  // callers pass string literals.
  http_->DoAsync(ctx, std::move(*req),
                 [method, path = std::move(path), done = std::move(done)](
                     base::Result<net::ClientResponse> resp) mutable {
                   done(DecodeAnswer<Message>(Answer(method, path, std::move(resp)), DecodeOneMessage));
                 });
}

void Client::SendAsync(const base::Context& ctx, const SendRequest& req,
                       std::string_view idempotency_key, MessageDone done) const {
  DoMessageAsync(ctx, "POST", "/api/sms/send", idempotency_key, &req, std::move(done));
}

void Client::GetAsync(const base::Context& ctx, std::string_view id, MessageDone done) const {
  DoMessageAsync(ctx, "GET", "/api/sms/" + net::PathEscape(id), {}, nullptr, std::move(done));
}

base::Result<Message> Client::Send(const base::Context& ctx, const SendRequest& req,
                                   std::string_view idempotency_key) const {
  return DecodeAnswer<Message>(Do(ctx, "POST", "/api/sms/send", {}, idempotency_key, &req),
                               DecodeOneMessage);
}

base::Result<Message> Client::Get(const base::Context& ctx, std::string_view id) const {
  return DecodeAnswer<Message>(
      Do(ctx, "GET", "/api/sms/" + net::PathEscape(id), {}, {}, nullptr), DecodeOneMessage);
}

base::Result<Page> Client::Since(const base::Context& ctx, std::string_view cursor,
                                 int limit) const {
  Query query;
  // An empty cursor sends no "since", and a limit of 0 or below sends no "limit". For example,
  // ("", 0) requests just "/api/sms".
  if (!cursor.empty()) {
    query.emplace_back("since", std::string(cursor));
  }
  if (limit > 0) {
    query.emplace_back("limit", std::to_string(limit));
  }
  return DecodeAnswer<Page>(Do(ctx, "GET", "/api/sms", std::move(query), {}, nullptr),
                            DecodePage);
}

base::Result<cloud::Account> Client::Account(const base::Context& ctx) const {
  return DecodeAnswer<cloud::Account>(Do(ctx, "GET", "/api/account", {}, {}, nullptr),
                                      DecodeAccount);
}

base::Result<cloud::Estimate> Client::Estimate(const base::Context& ctx,
                                               const SendRequest& req) const {
  return DecodeAnswer<cloud::Estimate>(Do(ctx, "POST", "/api/sms/estimate", {}, {}, &req),
                                       DecodeEstimate);
}

}  // namespace vantrel::cloud
