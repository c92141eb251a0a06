// cloudsim: a simulator of the cloud SMS service for tests, benchmarks and demos. It speaks the
// service's HTTP JSON API on loopback (bearer key, idempotent sends, message reads, a change log
// paged by cursor, account and estimate), moves messages through their statuses on a schedule,
// and injects faults switched at run time. A thin front relays each connection to the API server
// so that connection-level faults (refuse, drop, hang) are real. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "cloud/records.hpp"

namespace vantrel::net {
class Runtime;
}

namespace vantrel::cloudsim {

// Delays after acceptance at which a message becomes dispatched, sent and final.
struct Schedule {
  std::chrono::milliseconds dispatched{100};
  std::chrono::milliseconds sent{200};
  std::chrono::milliseconds final{400};
  std::string final_status = "delivered";  // or "failed", "expired"
  std::string final_error_code;            // for "failed"/"expired"; "" gives "undeliverable"
};

enum class FaultKind {
  kNone,
  kRefuse,         // the listener is closed: connections are refused
  kStatus,         // answer `status`, with the JSON error body unless !error_body
  kHang,           // read the request, never answer, keep the connection open
  kDrop,           // read the request, close the connection without answering
  kInvalidCursor,  // listing changes answers 400 "invalid_cursor"
  kHTML,           // answer `status` with an HTML page
  kNonJSON,        // answer 200 with a body that is not JSON
};
std::string_view FaultKindName(FaultKind k);
std::optional<FaultKind> ParseFaultKind(std::string_view name);

struct Fault {
  FaultKind kind = FaultKind::kNone;
  std::string route;  // "" for every API route, else "send", "get", "list", "account", "estimate"
  int status = 503;
  bool error_body = true;
  std::string code = "unavailable";
  std::string message = "simulated failure";
  int times = 0;       // 0: until cleared; n: only the next n matching requests
  bool apply = false;  // the request takes effect first (e.g. the message is created), then the
                       // fault answers: the "maybe sent" cases
};

struct Options {
  std::string addr = "127.0.0.1:0";  // where the API listens
  std::string api_key = "sim-key";
  std::string mode = "test";  // the account's and messages' "mode"
  Schedule schedule;
  base::NowFn now = base::SystemNow;
  int64_t price_micros = 75000;  // per part: 0.075
  int64_t included_total = 100;
  int64_t daily_limit = 1000000;
  std::chrono::milliseconds latency{0};  // added to every API answer
  std::optional<Fault> fault;            // active from the start
  // Serves on this runtime (which must outlive the Sim); null: on a small one of its own.
  net::Runtime* runtime = nullptr;
};

// Routes by name: "send", "get", "list", "account", "estimate", "other".
struct Stats {
  std::map<std::string, int64_t> requests;       // API requests per route (faulted ones too)
  std::map<std::string, int64_t> key_requests;   // send requests per idempotency key
  int64_t messages = 0;                          // messages created
  int64_t unauthorized = 0;                      // requests refused with 401
  int64_t Requests(const std::string& route) const;
  int64_t IdempotencyKeys() const { return static_cast<int64_t>(key_requests.size()); }
};

class Sim {
 public:
  explicit Sim(Options options = {});
  ~Sim();  // stops
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  // Binds and serves; gives the base URL, e.g. "http://127.0.0.1:41234".
  [[nodiscard]] base::Result<std::string> Start();
  void Stop();
  std::string BaseURL() const;
  // The API server itself, bypassing the front: its "/_sim/" admin routes stay reachable
  // whatever fault is active.
  std::string AdminURL() const;

  // Replaces the active fault (kRefuse closes the listener, any other kind reopens it on the
  // same port). Fails when the port cannot be bound again.
  [[nodiscard]] base::Status SetFault(Fault fault);
  [[nodiscard]] base::Status ClearFault() { return SetFault(Fault{}); }
  void SetLatency(std::chrono::milliseconds latency);

  Stats GetStats() const;
  void ResetStats();
  // The message's current state, or nullopt for an unknown id.
  std::optional<cloud::Message> Find(const std::string& id) const;
  // Moves a message to a status now (e.g. "failed" with a code), ending its schedule.
  [[nodiscard]] base::Status SetStatus(const std::string& id, const std::string& status,
                                       const std::string& error_code);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::cloudsim
