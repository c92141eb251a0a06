// The real HttpClient over libcurl. All transfers of one client run on one thread through one
// multi handle, so connections are reused across the threads that call Do(); a cancelled
// context ends its transfer at once. Do() blocks the calling thread. Thread-safe.
#pragma once

#include <memory>

#include "net/http_client.hpp"

namespace vantrel::net {

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(ClientOptions options = {});
  ~CurlClient() override;  // ends transfers still running with a cancellation error
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  // See HttpClient::Do. The headers-written hook runs on the client's transfer thread: keep it
  // short. A body beyond options.max_body fails with TransportDetail::body_too_large.
  [[nodiscard]] base::Result<ClientResponse> Do(const base::Context& ctx,
                                                const ClientRequest& req) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::net
