// The listener manager owns the network inputs: the HTTP server on the REST port (always served),
// the SMTP input and the MQTT client. It starts them from the configuration, moves them to a
// changed one without a restart (new ports are bound before old ones are given up) and reports
// their state. One mutex guards all of its state; replaced REST servers drain on background
// threads that Close waits for, so nothing the manager started outlives it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "admin/control/interfaces.hpp"
#include "base/thread_annotations.hpp"
#include "config/config.hpp"
#include "net/listener.hpp"
#include "net/runtime.hpp"
#include "inputs/listeners/status.hpp"
#include "net/server.hpp"

namespace vantrel::listeners {

// A running SMTP input serving its listener. Close stops it and waits for its sessions.
class SMTPInput {
 public:
  virtual ~SMTPInput() = default;
  // Running exchanges may finish until grace ends; idle sessions end at once.
  virtual void Close(std::chrono::milliseconds grace) = 0;
};
// Builds a fresh SMTP input (with an empty duplicate table) and serves the listener on it;
// on_end is told, on an I/O thread, when serving ends by itself.
using SMTPStarter = std::function<std::unique_ptr<SMTPInput>(
    net::Listener listener, std::function<void(const base::Error&)> on_end)>;

// A started MQTT client. Stop disconnects it and waits for its work.
class MQTTInput {
 public:
  virtual ~MQTTInput() = default;
  virtual bool Connected() const = 0;
  // While not connected, why the last attempt to connect failed; "" otherwise.
  virtual std::string ConnectError() const = 0;
  virtual void Stop() = 0;
};
using MQTTStarter = std::function<std::unique_ptr<MQTTInput>(const config::MQTTConfig& settings)>;

struct Options {
  net::Runtime& runtime;
  std::shared_ptr<const net::Router> handler;  // the local API, shared by old and new servers
  std::string rest_addr;  // fixed REST address; empty: every interface at rest_port
  std::string host;       // host part of the SMTP address; empty: every interface
  SMTPStarter smtp;  // none: the SMTP switch has no effect (tests of the REST port alone)
  MQTTStarter mqtt;
};

class Manager final : public control::Interfaces {
 public:
  explicit Manager(Options opts);
  ~Manager();  // Close()
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // First application at start-up: every input that can start does; bind failures are logged,
  // kept for Status and returned joined by a line feed.
  [[nodiscard]] base::Status Start(const config::Config& c) EXCLUDES(mu_);
  // Moves to a changed configuration, all-or-nothing for the ports: on a bind failure (the
  // REST one first) nothing changes and the error is returned. A port that could not be bound
  // before and is wanted unchanged is tried again; failing again it is no error of the Apply.
  // A replaced or switched-off SMTP server's mail in flight gets up to 5 s to be answered, which
  // Apply waits for.
  [[nodiscard]] base::Status Apply(const config::Config& c) override EXCLUDES(mu_);
  // rest, get, smtp and mqtt, with the switches taken from c.
  std::vector<listeners::Status> Status(const config::Config& c) const override EXCLUDES(mu_);
  // The address the REST listener got, e.g. "[::]:3456"; empty when it is not served.
  std::string RESTAddr() const override EXCLUDES(mu_);
  // True while an MQTT client runs that has neither connected nor failed to connect yet.
  bool MQTTConnecting() const EXCLUDES(mu_);
  // Stops every input (REST drains for up to 5 s) and waits for drains still running.
  void Close() EXCLUDES(mu_);

 private:
  base::Status ApplyLocked(const config::Config& c, bool at_start) REQUIRES(mu_);
  void ServeREST(net::Listener l, const std::string& want) REQUIRES(mu_);
  void ServeSMTP(net::Listener l, const std::string& want) REQUIRES(mu_);
  void CloseSMTP() REQUIRES(mu_);
  // Runs fn on a thread of its own that Close joins; callable from I/O threads.
  void Background(std::function<void()> fn) EXCLUDES(bg_mu_);
  void Drain(std::unique_ptr<net::Server> srv);
  std::string WantREST(const config::Config& c) const;
  std::string WantSMTP(const config::Config& c) const;

  const Options o_;

  mutable base::Mutex mu_;
  std::unique_ptr<net::Server> rest_ GUARDED_BY(mu_);
  uint64_t rest_gen_ GUARDED_BY(mu_) = 0;  // which server a serve-end report belongs to
  std::string rest_addr_ GUARDED_BY(mu_);
  std::string rest_real_ GUARDED_BY(mu_);
  std::string rest_err_ GUARDED_BY(mu_);
  std::string rest_failed_ GUARDED_BY(mu_);  // the address whose bind failed last
  std::unique_ptr<SMTPInput> smtp_ GUARDED_BY(mu_);
  std::string smtp_addr_ GUARDED_BY(mu_);
  std::string smtp_real_ GUARDED_BY(mu_);
  std::string smtp_err_ GUARDED_BY(mu_);
  std::unique_ptr<MQTTInput> mqtt_ GUARDED_BY(mu_);
  config::MQTTConfig mqtt_cfg_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  base::Mutex bg_mu_;  // held only to add, reap or take tasks, never while one is waited for
  std::list<Task> tasks_ GUARDED_BY(bg_mu_);
};

}  // namespace vantrel::listeners
