// Start-up and shutdown of the whole gateway. Start assembles the engine, admin authentication
// and the first-run setup code, serves the web interface, starts the inputs and leaves the
// engine's loops running on the Instance's shutdown thread; Stop cancels them and waits
// (bounded) for the shutdown sequence. The Instance owns everything it started, the process's
// network runtime included. Stop and WaitDone are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "admin/auth.hpp"
#include "admin/web/server.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "bridge/core/app.hpp"
#include "config/env.hpp"
#include "net/runtime.hpp"
#include "net/server.hpp"

namespace vantrel::bridge {

struct Options {
  config::Env Env;        // DataDir and UIPort already reflect the command line
  std::string Version;
  std::string UIAddr;     // empty: built from Env's UIHost and UIPort
  std::string RESTAddr;   // empty: the listener manager's default
};

inline constexpr base::ErrorKind kShutdownTimedOut{"bridge: shutdown timed out"};

class Instance {
 public:
  // Returns the engine's error unchanged, "admin password: ..." or "web interface: ...";
  // nothing runs after a failure. Inputs that cannot start are logged and start-up goes on.
  [[nodiscard]] static base::Result<std::unique_ptr<Instance>> Start(const base::Context& ctx,
                                                                      Options opts);
  // Stops (without a limit) when Stop was never called, and waits for the shutdown sequence.
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Cancels the engine (once) and waits until the shutdown sequence has finished or limit has
  // passed; then kShutdownTimedOut, and the sequence runs on.
  [[nodiscard]] base::Status Stop(std::chrono::milliseconds limit);
  // Whether the shutdown sequence finished within limit.
  bool WaitDone(std::chrono::milliseconds limit);

  core::App& App() { return *app_; }
  // The address the web-interface listener got, e.g. "[::]:8080".
  const std::string& UIAddr() const { return ui_addr_; }

 private:
  Instance() = default;
  void Shutdown(const base::Context& ctx);

  // Declared in the order they are built; destroyed in reverse, after the thread is joined.
  std::unique_ptr<net::Runtime> rt_;
  std::unique_ptr<core::App> app_;
  std::unique_ptr<admin::Manager> auth_;
  std::unique_ptr<web::Server> web_;
  std::unique_ptr<net::Server> http_;  // serves web_ on the web-interface port
  std::string ui_addr_;

  base::CancelSource cancel_;
  std::once_flag cancel_once_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false;  // guarded by mu_
  std::thread shutdown_;
};

// The web-interface listen address: "[host]:port" for an IPv6 literal, "host:port", or ":port"
// for every interface.
std::string UIAddress(const std::string& host, int port);

}  // namespace vantrel::bridge
