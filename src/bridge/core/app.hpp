// The gateway's engine assembled from a data directory: store, configuration holder, queue,
// status sync, local API, the listener manager of the inputs and the control API behind the web
// interface. The App owns every component; members are declared in the order
// they depend on each other, so they are built in that order and destroyed in the reverse one.
// Open, Start, Run and Close are called by one owner in that order; the components themselves
// are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "admin/control/server.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "cloudsync/syncer.hpp"
#include "config/holder.hpp"
#include "inputs/listeners/manager.hpp"
#include "inputs/localapi/server.hpp"
#include "net/runtime.hpp"
#include "queue/queue.hpp"
#include "store/store.hpp"

namespace vantrel::core {

// Passes the loaded configuration through the environment's locks.
using Override = std::function<base::Result<config::Config>(const config::Config&)>;

struct OpenOptions {
  net::Runtime* runtime = nullptr;  // serves the inputs; must outlive the App
  std::string dir;        // the data directory
  std::string version;    // the version text
  std::string rest_addr;  // fixed REST listen address; empty: every interface at rest_port
  Override override_fn;   // none: the stored configuration as it is
  queue::Options queue;   // the queue's seams; absent http: a client on the runtime
};

inline constexpr std::chrono::milliseconds kMQTTStartWait{2000};

class App {
 public:
  // Creates the data directory (0700), locks it against a second gateway, opens and migrates
  // the store, loads the configuration, applies, validates and saves the override, and builds
  // the components. On failure nothing stays open.
  [[nodiscard]] static base::Result<std::unique_ptr<App>> Open(const base::Context& ctx,
                                                                OpenOptions opts);
  ~App();  // Close()
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts the inputs from the current configuration; inputs that could start keep running.
  [[nodiscard]] base::Status Start();
  // Runs the retry loop and the status sync until ctx is cancelled; returns once both ended.
  // A started MQTT client first gets up to kMQTTStartWait to connect, so that the statuses the
  // loops' first passes change are published.
  void Run(const base::Context& ctx);
  // Stops the inputs and closes the database. Call after Run returned or when it never ran.
  void Close();

  const std::string& Dir() const { return dir_; }
  store::Store& Store() { return *store_; }
  config::Holder& Config() { return *config_; }
  queue::Queue& Queue() { return *queue_; }
  cloudsync::Syncer& Syncer() { return *syncer_; }
  localapi::Server& Local() { return *local_; }
  listeners::Manager& Interfaces() { return *interfaces_; }
  control::Server& Control() { return *control_; }

 private:
  App() = default;

  std::string dir_;
  int lock_fd_ = -1;  // held for the App's life: one gateway per data directory
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<config::Holder> config_;
  std::unique_ptr<queue::Queue> queue_;
  std::unique_ptr<cloudsync::Syncer> syncer_;
  std::unique_ptr<localapi::Server> local_;
  std::unique_ptr<listeners::Manager> interfaces_;
  std::unique_ptr<control::Server> control_;
  bool closed_ = false;
};

// An exclusive lock on "<dir>/vantrel.lock", held by the returned descriptor until it is closed;
// "data directory ... is in use by another running bridge" while a gateway holds it.
[[nodiscard]] base::Result<int> LockDir(const std::string& dir);

// Brings "<dir>/vantrel.db" to the current schema; a directory without it stays untouched. Not
// beside a running gateway (refused like a second one), whose statements expect the schema it
// opened.
[[nodiscard]] base::Status Migrate(const std::string& dir);

}  // namespace vantrel::core
