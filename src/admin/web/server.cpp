/*
 * Builds the web interface's route table once and answers every request through it. New constructs
 * the Server and then registers the routes, whose handlers capture this. Entry wraps every route
 * in the host-name and cross-site checks, and WithSession adds the session-cookie and CSRF checks.
 * The setup, login and password handlers draw an attempt from the manager's limiter through
 * BeginAttempt before they check any secret. Static serves the asset tree and falls back to
 * index.html for names it does not find.
 */
#include "admin/web/server.hpp"

#include <cassert>
#include <chrono>

#include "admin/errors.hpp"
#include "admin/web/gate.hpp"
#include "admin/web/request.hpp"
#include "admin/webui/webui.hpp"
#include "base/log.hpp"
#include "inputs/localapi/errors.hpp"
#include "inputs/localapi/policy.hpp"

namespace vantrel::web {
namespace {

using localapi::Json;
using localapi::WriteError;
using localapi::WriteJSON;

// Only GET and HEAD count as reads. Every other method, an unknown one included, is treated as a
// write and must pass the cross-site and CSRF checks.
bool ReadOnly(const net::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

net::Response Ok() { return WriteJSON(200, Json{{"ok", true}}); }

}  // namespace

// The constructor is private, so the unique_ptr is built from new. Routes are registered only
// after construction because their handlers capture this.
std::unique_ptr<Server> Server::New(Options o) {
  assert(o.Config && "web::Options.Config is required");
  auto s = std::unique_ptr<Server>(new Server(std::move(o)));
  s->BuildRoutes();
  return s;
}

// assets_ falls back to the embedded files. code_ is a separate copy of the setup code so that
// Setup can clear it under setup_mu_ while o_ stays const.
Server::Server(Options o)
    : o_(std::move(o)),
      assets_(o_.Assets ? o_.Assets : webui::Assets()),
      router_(std::make_shared<net::Router>()),
      code_(o_.SetupCode) {}

void Server::BuildRoutes() {
  // Turns a const member-function pointer into a Handler that calls it on this, so the Server must
  // outlive the router.
  auto bind = [this](net::Response (Server::*fn)(net::Request&) const) -> net::Handler {
    return [this, fn](net::Request& r) { return (this->*fn)(r); };
  };
  // Caps the body of the small JSON forms posted to the auth routes.
  const net::RouteOptions form{.max_body = kMaxFormBody};
  // Cheap routes that never wait (memory and a configuration copy) stay on the I/O thread;
  // everything that takes the manager's lock or runs Argon2id goes to the workers.
  router_->Handle("GET /api/health", Entry(bind(&Server::Health)), {.run_inline = true});
  router_->Handle("GET /api/auth/state", Entry(bind(&Server::State)));
  // Setup is not const, so it cannot pass through bind, which takes only const member pointers; a
  // lambda calls it instead.
  router_->Handle("POST /api/auth/setup", Entry([this](net::Request& r) { return Setup(r); }),
                  form);
  router_->Handle("POST /api/auth/login", Entry(bind(&Server::Login)), form);
  router_->Handle("POST /api/auth/logout",
                  Entry(WithSession([this](net::Request& r, const std::string& token) {
                    return Logout(r, token);
                  })),
                  form);
  router_->Handle("POST /api/auth/password",
                  Entry(WithSession([this](net::Request& r, const std::string& token) {
                    return Password(r, token);
                  })),
                  form);
  // Without a control handler, every path under /api/control/ still needs a session and then
  // answers 404.
  net::Handler control =
      o_.Control ? o_.Control : [](net::Request& r) { return WriteError(r, 404, "not_found"); };
  // ControlGate is built once here and moved into the lambda. Each control request passes Entry,
  // then the session and CSRF checks, then the gate, and is allowed a larger body than the forms.
  router_->Handle("/api/control/",
                  Entry(WithSession([gate = ControlGate(o_.Env, o_.Config, std::move(control))](
                                        net::Request& r, const std::string&) { return gate(r); })),
                  {.max_body = kMaxControlBody});
  // Gives /api/ paths that no other route handles a JSON 404, inline on the I/O thread.
  router_->Handle("/api/", Entry([](net::Request& r) { return WriteError(r, 404, "not_found"); }),
                  {.run_inline = true});
  router_->Handle("/", Entry(bind(&Server::Static)), {.run_inline = true});
}

std::unique_ptr<net::Server> Server::Serve(net::Listener listener) const {
  return net::Server::Serve(std::move(listener), router_, HTTPOptions());
}

net::ServerOptions Server::HTTPOptions() {
  net::ServerOptions o;
  // Runs on every response, including the HTTP server's own refusals, so security headers are
  // never skipped.
  o.on_response = [](const net::Request& r, net::Response& resp) {
    SetSecurityHeaders(r.path, resp);
  };
  // Turns a fault in a handler into a logged 500 with the usual JSON error body.
  o.on_fault = [](net::Request& r, std::string_view what) {
    log::Error("web interface: panic", {{"panic", what}, {"path", r.path}});
    return WriteError(r, 500, "internal");
  };
  return o;
}

net::Handler Server::Entry(net::Handler route) const {
  return [this, route = std::move(route)](net::Request& r) {
    // The health probe is exempt from the host check, so it answers under any Host name.
    if (r.path != "/api/health" && !HostAllowed(r)) {
      return WriteError(r, 403, "host_not_allowed");
    }
    if (!ReadOnly(r) && localapi::CrossSite(r)) {
      return WriteError(r, 403, "cross_site");
    }
    return route(r);
  };
}

bool Server::HostAllowed(const net::Request& r) const {
  // The first check uses an empty name list, so IP literals and localhost pass without looking up
  // the machine's host names or reading the configuration. Otherwise the OS or injected names are
  // joined with the configuration's AllowHosts and checked again.
  std::string host = r.Header("Host");
  // IP literals and localhost pass without asking for the names.
  if (localapi::HostAllowed(host, {})) {
    return true;
  }
  std::vector<std::string> names = o_.Hostnames ? o_.Hostnames() : localapi::OSHostnames();
  std::vector<std::string> extra = o_.Config().AllowHosts;
  names.insert(names.end(), extra.begin(), extra.end());
  return localapi::HostAllowed(host, names);
}

net::Handler Server::WithSession(SessionHandler h) const {
  return [this, h = std::move(h)](net::Request& r) {
    // A missing cookie and an unknown token both give 401. The CSRF header is checked only for
    // writes, and the handler receives the raw token so that it can revoke it or keep it.
    std::optional<std::string> token = r.Cookie(kSessionCookie);
    std::optional<admin::Session> session;
    if (token) {
      session = o_.Auth.Lookup(*token);
    }
    if (!session) {
      return WriteError(r, 401, "login_required");
    }
    if (!ReadOnly(r) && !admin::Manager::CheckCSRF(*session, r.Header("X-CSRF-Token"))) {
      return WriteError(r, 403, "csrf");
    }
    return h(r, *token);
  };
}

std::expected<admin::Limiter::Attempt, net::Response> Server::BeginAttempt(
    const net::Request& r, const std::string& client) const {
  // Begin yields either an attempt or the wait before the next one is allowed. duration_cast
  // truncates, so one second is added; a wait of 2.7 s becomes 2, and Retry-After says 3, which is
  // never before the window ends.
  auto attempt = o_.Auth.limiter().Begin(client);
  if (attempt) {
    return *std::move(attempt);
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(attempt.error()).count();
  net::Response resp = WriteError(r, 429, "too_many_attempts");
  resp.SetHeader("Retry-After", std::to_string(secs + 1));
  return std::unexpected(std::move(resp));
}

net::Response Server::StartSession(const net::Request& r, const admin::SessionTokens& t) const {
  // The CSRF token goes back in the body for the page to send as X-CSRF-Token; the session token
  // travels only in the cookie.
  net::Response resp = WriteJSON(200, Json{{"ok", true}, {"csrf", t.csrf}});
  resp.AddHeader("Set-Cookie", SessionCookie(t.token, SecureCookie(r, o_.Env.CookieSecure)));
  return resp;
}

net::Response Server::Health(net::Request&) const {
  return WriteJSON(200, Json{{"status", "ok"}, {"version", o_.Version}});
}

// setup_code_required appears only while no password exists. The CSRF token and the map from each
// env-locked path to its variable appear only for a live session.
net::Response Server::State(net::Request& r) const {
  bool configured = o_.Auth.Configured();
  std::optional<admin::Session> session;
  if (auto token = r.Cookie(kSessionCookie)) {
    session = o_.Auth.Lookup(*token);
  }
  Json j = Json::object();
  j["version"] = o_.Version;
  j["setup_required"] = !configured;
  j["logged_in"] = session.has_value();
  j["password_locked"] = o_.Auth.Locked();
  if (!configured) {
    j["setup_code_required"] = !SetupOpen(r, o_.InContainer);
  }
  if (session) {
    j["csrf"] = session->csrf;
    Json locked = Json::object();
    for (const std::string& path : o_.Env.Locked()) {
      locked[path] = o_.Env.VarFor(path);
    }
    j["locked"] = std::move(locked);
  }
  return WriteJSON(200, j);
}

net::Response Server::Setup(net::Request& r) {
  static constexpr std::string_view kNames[] = {"password", "code"};
  Form f = ReadJSON(r, kNames);
  if (f.refusal) {
    return *std::move(f.refusal);
  }
  // Refuses a configured server before an attempt is drawn, so repeated setup calls do not use up
  // the limiter.
  if (o_.Auth.Configured()) {
    return WriteError(r, 409, "already_set_up");
  }
  const std::string client = ClientKey(r);
  auto attempt = BeginAttempt(r, client);
  if (!attempt) {
    return std::move(attempt.error());
  }
  // The lock serialises setups from the code check to the end, so only one request can use the
  // code.
  base::MutexLock lock(setup_mu_);
  if (o_.Auth.Configured()) {
    // Set up while this request waited for the lock: its code is spent, which is no wrong code.
    return WriteError(r, 409, "already_set_up");
  }
  // When SetupOpen is false, an empty code_ refuses every code. Only this failure is counted
  // against the client; a weak password is not.
  if (!SetupOpen(r, o_.InContainer) && (code_.empty() || !SetupCodeMatches(code_, f.values[1]))) {
    attempt->Fail();
    log::Warn("bridge: wrong setup code", {{"client", client}});
    return WriteError(r, 403, "setup_code");
  }
  if (auto st = o_.Auth.Setup(r.ctx, f.values[0]); !st) {
    if (st.error().Is(admin::kPasswordRule)) {
      return WriteError(r, 422, "weak_password");
    }
    if (st.error().Is(admin::kAlreadySet)) {
      return WriteError(r, 409, "already_set_up");
    }
    log::Error("bridge: setup", {{"err", st.error()}});
    return WriteError(r, 500, "internal");
  }
  // Clearing the code after success stops a second setup from reusing it.
  code_.clear();
  if (o_.SetupDone) {
    o_.SetupDone();
  }
  log::Info("bridge: admin password set", {{"client", client}});
  // A successful setup logs the caller in at once.
  return StartSession(r, o_.Auth.NewSession());
}

net::Response Server::Login(net::Request& r) const {
  static constexpr std::string_view kNames[] = {"password"};
  Form f = ReadJSON(r, kNames);
  if (f.refusal) {
    return *std::move(f.refusal);
  }
  if (!o_.Auth.Configured()) {
    return WriteError(r, 409, "setup_required");
  }
  const std::string client = ClientKey(r);
  auto attempt = BeginAttempt(r, client);
  if (!attempt) {
    return std::move(attempt.error());
  }
  if (auto tokens = o_.Auth.Login(f.values[0])) {
    // Only a wrong password counts as a failure; a missing setup or a limiter refusal returns
    // before any attempt is reported.
    attempt->Success();
    return StartSession(r, *tokens);
  }
  attempt->Fail();
  log::Warn("bridge: failed login", {{"client", client}});
  return WriteError(r, 401, "wrong_password");
}

net::Response Server::Logout(net::Request& r, const std::string& token) const {
  o_.Auth.Revoke(token);
  net::Response resp = Ok();
  // Overwrites the browser's session cookie with an empty value after the server-side token is
  // revoked.
  resp.AddHeader("Set-Cookie", SessionCookie("", SecureCookie(r, o_.Env.CookieSecure)));
  return resp;
}

net::Response Server::Password(net::Request& r, const std::string& token) const {
  static constexpr std::string_view kNames[] = {"current", "new"};
  Form f = ReadJSON(r, kNames);
  if (f.refusal) {
    return *std::move(f.refusal);
  }
  const std::string client = ClientKey(r);
  auto attempt = BeginAttempt(r, client);
  if (!attempt) {
    return std::move(attempt.error());
  }
  // Only a wrong current password is recorded as a failed attempt. Env-locked and weak-password
  // refusals do not count against the client.
  auto st = o_.Auth.Change(r.ctx, f.values[0], f.values[1], token);
  if (st) {
    return Ok();
  }
  const base::Error& err = st.error();
  if (err.Is(admin::kLockedByEnv)) {
    return WriteError(r, 409, "locked");
  }
  if (err.Is(admin::kWrongPassword)) {
    attempt->Fail();
    return WriteError(r, 403, "wrong_password");
  }
  if (err.Is(admin::kPasswordRule)) {
    return WriteError(r, 422, "weak_password");
  }
  log::Error("bridge: change password", {{"err", err}});
  return WriteError(r, 500, "internal");
}

net::Response Server::Static(net::Request& r) const {
  if (!ReadOnly(r)) {
    net::Response resp = net::Response::Text(405, "method not allowed\n");
    resp.SetHeader("Allow", "GET, HEAD");
    return resp;
  }
  // The leading slash and any trailing slash are dropped. For example, "/settings/" becomes
  // "settings", is not found, and serves index.html. "/assets" opens a directory and gets 404.
  std::string name = net::CleanPath(r.path).substr(1);
  if (!name.empty() && name.back() == '/') {
    name.pop_back();
  }
  if (name.empty()) {
    name = "index.html";
  }
  auto entry = assets_->Open(name);
  if (!entry) {
    name = "index.html";
    entry = assets_->Open(name);
  }
  if (!entry || entry->is_dir) {
    return net::Response::Text(404, "404 page not found\n");
  }
  net::Response resp = net::ServeFile(r, name, *entry);
  // Names under assets/ carry a content hash: they never change, so they are cached for good.
  resp.SetHeader("Cache-Control",
                 name.starts_with("assets/") ? "public, max-age=31536000, immutable" : "no-cache");
  return resp;
}

// Running requests get up to limit; then every connection is closed.
void Shutdown(net::Server& http, std::chrono::milliseconds limit) { http.Shutdown(limit); }

}  // namespace vantrel::web
