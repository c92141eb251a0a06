// The outbound HTTP client seam. The cloud client, the health command and the self test talk
// through this interface; CurlClient (curl_client.hpp) is the real one, tests may fake it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/http.hpp"

namespace vantrel::net {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Reads at most this many body bytes and returns them, with ClientResponse::body_cut set when
  // the body was longer (the rest is not read, the connection is not reused); 0 returns as soon
  // as the head has arrived, without waiting for any body. Unset: the client's max_body
  // applies, and a longer body fails the request.
  std::optional<size_t> cut_body_at{};
};

struct ClientResponse {
  int status = 0;
  HeaderMap headers;
  std::string body;       // at most the client's body cap
  bool body_cut = false;  // reading stopped at cut_body_at before the end of the response
};

// Transport failures carry this detail; cancellation and deadlines use base::kCanceled and
// base::kDeadlineExceeded (the client's own overall limit counts as a deadline).
struct TransportDetail {
  bool connect_failed = false;  // no connection was made
  bool body_too_large = false;  // the body passed the cap
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Performs one request. Calls ctx.HeadersWrittenHook() (when set) once the request head was
  // written to a connection, never when no connection could be made. Errors: cancellation
  // (base::kCanceled), deadline or overall limit (base::kDeadlineExceeded), transport failures
  // (with a TransportDetail).
  [[nodiscard]] virtual base::Result<ClientResponse> Do(const base::Context& ctx,
                                                        const ClientRequest& req) = 0;

  using DoneFn = std::move_only_function<void(base::Result<ClientResponse>)>;
  // Starts the request and returns; done gets what Do would have returned, once, on the client's
  // transfer thread (or on this thread when the request never started). done must be short and
  // must not block. This default runs Do on the calling thread, which suits fakes in tests.
  virtual void DoAsync(const base::Context& ctx, ClientRequest req, DoneFn done) {
    done(Do(ctx, req));
  }

  using Task = std::move_only_function<void()>;
  // Runs task on the thread that completes this client's transfers, where a request it starts
  // is handed over without a thread switch. False when the client has no such thread (this
  // default) or it has stopped; task is then left as it was.
  virtual bool PostToTransferThread(Task& /*task*/) { return false; }
};

struct ClientOptions {
  std::chrono::milliseconds timeout{30000};  // overall limit per request
  size_t max_body = 4 * 1024 * 1024;
  bool use_env_proxy = true;   // false: never use a proxy
  bool reuse_connections = true;
};

}  // namespace vantrel::net
