// The SMTP input: e-mail to a phone-number address becomes an SMS. A Server is the SMTP server
// ("vantrel.local", 256 KiB mails, 20 recipients, 30 s timeouts, no AUTH, no STARTTLS) with the
// smtpin Backend behind it. The listener manager creates one per start, serves a listener and
// closes it; the submitter and the configuration getter must outlive it. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"
#include "inputs/smtpin/backend.hpp"
#include "net/listener.hpp"
#include "net/smtp_server.hpp"

namespace vantrel::smtpin {

class Server {
 public:
  [[nodiscard]] static std::unique_ptr<Server> New(queue::AsyncSubmitter& submitter, ConfigFn config);
  ~Server();  // Close()

  // Serves listener on its runtime until Close and returns at once. Fails when the server is
  // closed or already serving. An accept loop that ends on its own is logged and told to
  // on_serve_end (set it before Serve).
  [[nodiscard]] base::Status Serve(net::Listener listener);
  void SetOnServeEnd(std::function<void(const base::Error&)> fn) { on_serve_end_ = std::move(fn); }
  // Closes the listener; idle sessions end at once, running exchanges may finish until grace
  // ends, then every connection is cut. Returns once no session operation runs.
  void Close(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

  // The bound address while serving, else "".
  std::string Addr() const;
  Backend& GetBackend() { return backend_; }

  // For tests: replaces the protocol error log and the limits before Serve.
  net::smtp::ServerOptions& Options() { return options_; }

 private:
  Server(queue::AsyncSubmitter& submitter, ConfigFn config);

  Backend backend_;
  net::smtp::ServerOptions options_;
  std::function<void(const base::Error&)> on_serve_end_;
  mutable std::mutex mu_;
  bool closed_ = false;                     // guarded by mu_
  std::unique_ptr<net::smtp::Server> smtp_;  // guarded by mu_
};

}  // namespace vantrel::smtpin
