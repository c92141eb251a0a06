/*
 * Runs the smtpin Backend behind an SMTP server, with one mutex guarding its lifetime. Serve
 * starts the server at most once, Close marks it closed for good and shuts down any running
 * server, and Addr reads the bound address. The destructor calls Close.
 */
#include "inputs/smtpin/server.hpp"

#include "base/log.hpp"

namespace vantrel::smtpin {

Server::Server(queue::AsyncSubmitter& submitter, ConfigFn config) : backend_(submitter, std::move(config)) {}

std::unique_ptr<Server> Server::New(queue::AsyncSubmitter& submitter, ConfigFn config) {
  return std::unique_ptr<Server>(new Server(submitter, std::move(config)));
}

Server::~Server() { Close(); }

base::Status Server::Serve(net::Listener listener) {
  std::lock_guard lock(mu_);
  if (closed_) {
    return base::Failf("smtp: server closed");
  }
  if (smtp_) {
    return base::Failf("smtp: already serving");
  }
  net::smtp::ServerOptions o = options_;
  // The hook is copied when Serve runs, so a later SetOnServeEnd does not reach this serve.
  o.on_serve_end = [fn = on_serve_end_](const base::Error& err) {
    log::Error("smtp: serve ended", {{"err", err}});
    if (fn) {
      fn(err);
    }
  };
  smtp_ = net::smtp::Server::Serve(std::move(listener), backend_, std::move(o));
  return {};
}

void Server::Close(std::chrono::milliseconds grace) {
  std::unique_ptr<net::smtp::Server> smtp;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The server is taken out under the lock and shut down outside it, so Addr does not block
    // during the grace period and already returns "".
    smtp = std::move(smtp_);
  }
  if (smtp) {
    smtp->Shutdown(grace);
  }
}

std::string Server::Addr() const {
  std::lock_guard lock(mu_);
  return smtp_ ? smtp_->Addr() : std::string();
}

}  // namespace vantrel::smtpin
