/*
 * Builds the gateway in a fixed order: runtime, engine, admin authentication, setup code, web
 * listener and HTTP server. It then starts the engine's inputs and hands the engine to a shutdown
 * thread. That thread runs the engine until its cancel context ends, then stops the web server,
 * closes the engine and stops the runtime, raising done_ last. Stop and the destructor share one
 * call_once, so the cancel fires once. WaitDone reads done_ under mu_.
 */
#include "bridge/bridge.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include "base/log.hpp"
#include "bridge/setup_code.hpp"
#include "sms/number.hpp"

namespace vantrel::bridge {

std::string UIAddress(const std::string& host, int port) {
  // A colon marks an IPv6 literal, which needs brackets to keep its colons apart from the port.
  if (host.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

base::Result<std::unique_ptr<Instance>> Instance::Start(const base::Context& ctx, Options opts) {
  const config::Env& env = opts.Env;
  std::string ui_addr = opts.UIAddr.empty() ? UIAddress(env.UIHost, env.UIPort) : opts.UIAddr;

  // new rather than make_unique, which cannot reach the private constructor.
  std::unique_ptr<Instance> inst(new Instance());
  inst->rt_ = std::make_unique<net::Runtime>();
  auto app = core::App::Open(
      ctx, {.runtime = inst->rt_.get(),
            .dir = env.DataDir,
            .version = opts.Version,
            .rest_addr = opts.RESTAddr,
            .override_fn = [&env](const config::Config& c) { return env.Apply(c); },
            .queue = {}});
  // Returning here destroys inst before any thread exists, so its destructor has nothing to join.
  if (!app) {
    return base::Fail(app.error());
  }
  inst->app_ = std::move(*app);
  core::App& a = *inst->app_;

  auto auth = admin::Manager::New(ctx, a.Store(),
                                  {.env_hash = env.AdminHash, .env_password = env.AdminPass, .now = {}});
  if (!auth) {
    return base::Fail(base::Error::Wrap(auth.error(), "admin password: "));
  }
  inst->auth_ = std::move(auth->manager);
  admin::Manager& am = *inst->auth_;
  // The env password was stored during this start; otherwise a set env password is reported
  // ignored unless the manager reports Locked.
  if (auth->stored_from_env) {
    log::Warn("admin password taken from VANTREL_ADMIN_PASSWORD and stored hashed; remove the variable");
  } else if (!env.AdminPass.empty() && !am.Locked()) {
    log::Warn("VANTREL_ADMIN_PASSWORD is ignored because a password is already stored; remove the variable");
  }

  std::string setup_code;
  // Once a password is configured, a leftover code file is deleted and any failure ignored. Until
  // then every start makes a new code, and a failed write is only logged.
  if (am.Configured()) {
    (void)RemoveSetupCode(env.DataDir);
  } else {
    setup_code = NewSetupCode();
    if (auto st = WriteSetupCode(env.DataDir, setup_code); !st) {
      log::Error("setup code file", {{"err", st.error()}});
    }
    log::Warn("first start: open the web interface, set the admin password and enter this setup code",
              {{"setup_code", setup_code}});
  }
  auto listener = net::Listener::Bind(*inst->rt_, ui_addr);
  if (!listener) {
    return base::Fail(base::Error::Wrap(listener.error(), "web interface: "));
  }
  // The bound address, so a requested port 0 shows the port actually taken.
  inst->ui_addr_ = listener->Addr();
  // Captured by value in SetupDone, so that callback needs nothing from this frame.
  const std::string dir = env.DataDir;
  inst->web_ = web::Server::New({
      .Auth = am,
      .Control = a.Control().Handler(),
      .Config = [&holder = a.Config()] { return holder.Get(); },
      .Env = env,
      .Assets = nullptr,
      .Version = opts.Version,
      .SetupCode = setup_code,
      .InContainer = env.InContainer,
      .SetupDone =
          [dir] {
            if (auto st = RemoveSetupCode(dir); !st) {
              log::Error("setup code file", {{"err", st.error()}});
            }
          },
      .Hostnames = nullptr,
  });
  net::ServerOptions http_opts = web::Server::HTTPOptions();  // 10 s, 30 s, 60 s, 120 s
  http_opts.on_serve_end = [](const base::Error& err) {
    log::Error("web interface stopped", {{"err", err}});
  };
  inst->http_ = net::Server::Serve(std::move(*listener), inst->web_->Router(), std::move(http_opts));

  if (auto st = a.Start(); !st) {
    log::Error("some interfaces could not start", {{"err", st.error()}});
  }

  config::Config cfg = a.Config().Get();
  log::Info("vantrel bridge started", {{"version", opts.Version},
                                       {"ui", inst->ui_addr_},
                                       {"rest", a.Interfaces().RESTAddr()},
                                       {"data", env.DataDir},
                                       {"configured", cfg.Configured()},
                                       {"locked_by_env", env.Locked()}});

  // The phone-number metadata loads now, while the listeners already serve, rather than on the
  // first request. On this thread its megabyte of small blocks lands in the main malloc arena
  // instead of a thread arena of its own; the trim then hands back to the system what start-up
  // allocated and freed (the metadata's parse buffers above all), which malloc would keep.
  sms::Preload();
  ::malloc_trim(0);

  // A child context: cancelling it ends the engine without touching the caller's ctx. The thread's
  // raw pointer stays valid because the destructor joins it before any member is destroyed.
  auto [run_ctx, cancel] = ctx.WithCancel();
  inst->cancel_ = cancel;
  inst->shutdown_ = std::thread([i = inst.get(), run_ctx] { i->Shutdown(run_ctx); });
  return inst;
}

void Instance::Shutdown(const base::Context& ctx) {
  // Raises done_ from a destructor, so WaitDone is woken however Shutdown leaves, an exception
  // included.
  struct RaiseDone {
    Instance* i;
    ~RaiseDone() {
      std::lock_guard lock(i->mu_);
      i->done_ = true;
      i->done_cv_.notify_all();
    }
  } raise{this};
  app_->Run(ctx);
  // Its handlers use the control API and authentication: they end before the engine closes.
  web::Shutdown(*http_, std::chrono::seconds(5));
  // The engine was opened with rt_, so it closes before the runtime stops.
  app_->Close();
  rt_->Stop();
  log::Info("vantrel bridge stopped");
}

base::Status Instance::Stop(std::chrono::milliseconds limit) {
  std::call_once(cancel_once_, [&] { cancel_.Cancel(); });
  // On timeout the sequence keeps running; the destructor still joins it.
  if (!WaitDone(limit)) {
    return base::Fail(base::Error(kShutdownTimedOut, std::string(kShutdownTimedOut.name)));
  }
  return {};
}

bool Instance::WaitDone(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate covers spurious wakeups and a done_ already set before the wait began.
  return done_cv_.wait_for(lock, limit, [&] { return done_; });
}

Instance::~Instance() {
  // Joinable only once Start has succeeded; the partial Instance of a failed Start has no thread.
  if (shutdown_.joinable()) {
    std::call_once(cancel_once_, [&] { cancel_.Cancel(); });
    shutdown_.join();
  }
}

}  // namespace vantrel::bridge
