// The web-interface server: the embedded user interface, the login API under /api/auth/, a
// health probe, and the control API under /api/control/ behind a login session, a CSRF token
// and the environment locks. In front of every route: security headers, the host-name check
// (against DNS rebinding) and the cross-site check for writes. Handlers run concurrently; the
// only changing state is the setup code, guarded by setup_mu_. Options' references, and the
// Server itself, must outlive every HTTP server that serves its routes.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admin/auth.hpp"
#include "base/thread_annotations.hpp"
#include "config/config.hpp"
#include "config/env.hpp"
#include "net/file_tree.hpp"
#include "net/listener.hpp"
#include "net/server.hpp"

namespace vantrel::web {

struct Options {
  admin::Manager& Auth;
  // The control API's entry; it receives the request with its full path ("/api/control/...").
  // Null: everything below /api/control/ answers 404 not_found (behind the session guard).
  net::Handler Control;
  // The current configuration. Called on the I/O thread for cheap routes: it must not block
  // (config::Holder::Get never waits for the disk).
  std::function<config::Config()> Config;
  config::Env Env;
  // The interface's files, rooted where "index.html" lies. Null: the embedded files.
  std::shared_ptr<const net::FileTree> Assets;
  std::string Version;
  // The first-run setup code; empty when a password already exists.
  std::string SetupCode;
  bool InContainer = false;
  // Called once after a successful setup (start-up deletes the setup-code file). May be null.
  std::function<void()> SetupDone;
  // This machine's host names. Null: the operating system's host name.
  std::function<std::vector<std::string>()> Hostnames;
};

class Server {
 public:
  static std::unique_ptr<Server> New(Options o);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves the bound listener on its runtime: the routes, with the security headers on every
  // answer, the HTTP server's own redirects and refusals included. Stop it with Shutdown.
  [[nodiscard]] std::unique_ptr<net::Server> Serve(net::Listener listener) const;
  // The HTTP server options Serve uses (the response hook that adds the security headers).
  static net::ServerOptions HTTPOptions();

  // The route table, every route behind the host and cross-site checks. Without HTTPOptions'
  // hook its answers lack the security headers: serve it through Serve.
  std::shared_ptr<const net::Router> Router() const { return router_; }

 private:
  // A handler behind the session guard; token is the session cookie's value.
  using SessionHandler = std::function<net::Response(net::Request&, const std::string& token)>;

  explicit Server(Options o);
  void BuildRoutes();

  // The checks in front of every route, then the route.
  net::Handler Entry(net::Handler route) const;
  bool HostAllowed(const net::Request& r) const;
  // A live session cookie, and a CSRF token for writes, before the handler.
  net::Handler WithSession(SessionHandler h) const;
  // An attempt of the client under the limiter, or its refusal (429 with Retry-After).
  std::expected<admin::Limiter::Attempt, net::Response> BeginAttempt(
      const net::Request& r, const std::string& client) const;
  net::Response StartSession(const net::Request& r, const admin::SessionTokens& t) const;

  net::Response Health(net::Request& r) const;
  net::Response State(net::Request& r) const;
  net::Response Setup(net::Request& r);
  net::Response Login(net::Request& r) const;
  net::Response Logout(net::Request& r, const std::string& token) const;
  net::Response Password(net::Request& r, const std::string& token) const;
  net::Response Static(net::Request& r) const;

  const Options o_;
  std::shared_ptr<const net::FileTree> assets_;
  std::shared_ptr<net::Router> router_;
  base::Mutex setup_mu_;  // held through a setup request, from the code check to the end
  std::string code_ GUARDED_BY(setup_mu_);
};

// Stops the HTTP server gracefully: running requests get up to limit, then every connection is
// closed at once.
void Shutdown(net::Server& http, std::chrono::milliseconds limit);

}  // namespace vantrel::web
