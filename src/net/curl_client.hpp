// The real HttpClient over libcurl. Transfers run on one thread through one multi handle (the
// runtime's, shared by every client made with it, or the client's own), so connections are
// reused across callers; a cancelled context ends its transfer at once. DoAsync hands the
// request to that thread and returns; Do() waits for it, so call Do() from a worker or a tool,
// never an I/O thread. Thread-safe.
#pragma once

#include <memory>

#include "net/http_client.hpp"

namespace vantrel::net {

class Runtime;
class CurlLoop;

class CurlClient final : public HttpClient {
 public:
  // On the runtime's curl thread. The client keeps that thread's state alive, so it may outlive
  // the runtime; once the runtime stopped, requests fail as cancelled.
  CurlClient(Runtime& rt, ClientOptions options = {});
  // On a curl thread of its own (one-off tools such as the health command).
  explicit CurlClient(ClientOptions options = {});
  ~CurlClient() override;  // own thread: ends transfers still running with a cancellation error
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  // See HttpClient::Do. The headers-written hook runs on the client's transfer thread: keep it
  // short. A body beyond options.max_body fails with TransportDetail::body_too_large.
  [[nodiscard]] base::Result<ClientResponse> Do(const base::Context& ctx,
                                                const ClientRequest& req) override;
  // done runs on the transfer thread.
  void DoAsync(const base::Context& ctx, ClientRequest req, DoneFn done) override;
  bool PostToTransferThread(Task& task) override;

 private:
  ClientOptions opts_;
  std::string no_proxy_;  // the environment's list plus this machine's own addresses
  std::shared_ptr<CurlLoop> loop_;
  bool own_loop_ = false;
};

}  // namespace vantrel::net
