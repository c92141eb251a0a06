// The client of the cloud SMS service's HTTPS JSON API: sending, reading one message, paging
// through status changes, estimating and reading the account. A Client holds no mutable state
// and may be used from many threads; the HttpClient underneath is shared and reuses connections.
// Nothing is retried here: callers decide with IsRetryable.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cloud/records.hpp"
#include "net/http_client.hpp"

namespace vantrel::cloud {

// The typed detail of every answer whose status lies outside 200..299. The error's text is
// "vantrel api: HTTP <http> <code>: <message>".
struct APIError {
  int http = 0;
  std::string code;     // empty when the answer carried none
  std::string message;  // empty when the answer carried none
};

// The APIError of err (or of an error it wraps), or nullptr.
inline const APIError* AsAPIError(const base::Error& err) { return err.As<APIError>(); }
// Builds the error value for an API error answer.
base::Error MakeAPIError(APIError detail);

// Whether repeating the failed call may succeed: never after the caller's cancellation; always
// for failures without an answer (transport, time limit, read, undecodable success body); for
// an answer only on 429 and 5xx. No error is not retryable.
bool IsRetryable(const base::Error* err);
inline bool IsRetryable(const base::Error& err) { return IsRetryable(&err); }

// Answer bodies are read up to this many bytes; the rest is dropped.
inline constexpr size_t kMaxBody = 4 * 1024 * 1024;

// The process-wide HTTP client used when New gets none: 30-second overall limit per request.
std::shared_ptr<net::HttpClient> DefaultHttpClient();

class Client {
 public:
  // Trailing "/" are removed from base_url; without http the shared DefaultHttpClient is used.
  static Client New(std::string base_url, std::string api_key,
                    std::shared_ptr<net::HttpClient> http = nullptr);

  // POST /api/sms/send; the key travels as "Idempotency-Key" when not empty.
  [[nodiscard]] base::Result<Message> Send(const base::Context& ctx, const SendRequest& req,
                                           std::string_view idempotency_key) const;
  // GET /api/sms/{id}, the id escaped as one path segment.
  [[nodiscard]] base::Result<Message> Get(const base::Context& ctx, std::string_view id) const;
  // GET /api/sms with "since" (when cursor is not empty) and "limit" (when above 0).
  [[nodiscard]] base::Result<Page> Since(const base::Context& ctx, std::string_view cursor,
                                         int limit) const;
  [[nodiscard]] base::Result<cloud::Account> Account(const base::Context& ctx) const;
  // POST /api/sms/estimate, without idempotency key.
  [[nodiscard]] base::Result<cloud::Estimate> Estimate(const base::Context& ctx,
                                                       const SendRequest& req) const;

  // Send and Get without waiting, through HttpClient::DoAsync: done gets what Send or Get would
  // return, on the HTTP client's transfer thread. The request is built before they return.
  using MessageDone = std::move_only_function<void(base::Result<Message>)>;
  void SendAsync(const base::Context& ctx, const SendRequest& req, std::string_view idempotency_key,
                 MessageDone done) const;
  void GetAsync(const base::Context& ctx, std::string_view id, MessageDone done) const;

  const std::string& BaseURL() const { return base_url_; }

 private:
  using Query = std::vector<std::pair<std::string, std::string>>;
  Client(std::string base_url, std::string api_key, std::shared_ptr<net::HttpClient> http)
      : base_url_(std::move(base_url)), api_key_(std::move(api_key)), http_(std::move(http)) {}

  // One request; gives the 2xx body, an APIError, or the failure of the step that failed.
  base::Result<std::string> Do(const base::Context& ctx, std::string_view method,
                               std::string_view path, Query query, std::string_view key,
                               const SendRequest* body) const;
  base::Result<net::ClientRequest> Request(std::string_view method, std::string_view path,
                                           Query query, std::string_view key,
                                           const SendRequest* body) const;
  static base::Result<std::string> Answer(std::string_view method, std::string_view path,
                                          base::Result<net::ClientResponse> resp);
  void DoMessageAsync(const base::Context& ctx, std::string_view method, std::string path,
                      std::string_view key, const SendRequest* body, MessageDone done) const;

  std::string base_url_;
  std::string api_key_;
  std::shared_ptr<net::HttpClient> http_;
};

}  // namespace vantrel::cloud
