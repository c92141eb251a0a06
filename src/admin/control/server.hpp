// The control API behind the web interface: configuration, tokens, status, messages, sending,
// estimates, environment and self test. Requests reach it only through the web-interface
// server's login session, CSRF check and environment locks; it authenticates nobody itself.
// Thread-safe: handlers run in parallel; configuration writes are serialised by cfg_mu_, the
// account cache has mu_ (taken after cfg_mu_). Options' references must outlive the Server, and
// the Server must outlive every server that serves its handlers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "admin/control/dial.hpp"
#include "admin/control/environment.hpp"
#include "admin/control/interfaces.hpp"
#include "admin/control/json_body.hpp"
#include "base/thread_annotations.hpp"
#include "base/time.hpp"
#include "config/holder.hpp"
#include "net/server.hpp"
#include "queue/submitter.hpp"
#include "store/store.hpp"

namespace vantrel::control {

// Where the web-interface server mounts the control API, and the body limit of that mount.
inline constexpr std::string_view kMountPrefix = "/api/control";
inline constexpr size_t kMaxBody = 65536;
// How long an account lookup (success or failure) is reused, and the limit of cloud requests.
inline constexpr std::chrono::seconds kAccountTTL{15};
inline constexpr std::chrono::seconds kCloudTimeout{8};

struct Options {
  queue::Submitter& Queue;
  store::Store& Store;
  config::Holder& Config;
  control::Interfaces& Interfaces;
  CloudFn Cloud;  // null: CloudClients() over the cloud client's shared HTTP client
  std::string Version;
  std::function<control::Environment()> Env = DetectEnvironment;
  std::string SelfTestHost = "127.0.0.1";  // what the self test connects to
  // The self test's HTTP client; the core passes CurlClient(rt, SelfTestClientOptions()), which
  // opens a fresh connection for every probe. null: each self test makes a client of its own.
  std::shared_ptr<net::HttpClient> SelfTestHTTP;
  // Seams for tests.
  base::NowFn Now = base::SystemNow;
  DialFn Dial = DialTCP;
};

// "cloud_unauthorized" for a cloud API error with HTTP 401, "cloud_error" for any other cloud
// API error, "cloud_unreachable" for everything else.
std::string_view CloudCode(const base::Error& err);

// The configuration as the web interface sees it: the API key and the MQTT password replaced by
// "api_key_set", "api_key_hint" (last 4 bytes of a key of at least 8) and "pass_set".
Json ConfigView(const config::Config& c);

class Server {
 public:
  explicit Server(Options o);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The entry the web-interface server mounts, behind its session guard and lock gate:
  //   router.Handle("/api/control/", Guard(Gate(control.Handler())),
  //                 {.max_body = control::kMaxBody});
  // It takes the request with its full path, strips kMountPrefix and dispatches to Routes(); a
  // path outside the prefix answers 404 not_found. The handlers block (store, cloud, self
  // test), so the mount must run on the worker pool, never run_inline.
  net::Handler Handler();

  // The route table, paths relative to the mount ("GET /status", "PUT /config", ...). A GET
  // route answers HEAD; any other method or path answers 404 not_found.
  std::shared_ptr<const net::Router> Routes();

 private:
  struct Flight;  // one account lookup in progress, shared by the requests waiting for it
  struct AccountResult {
    std::optional<cloud::Account> account;
    std::string code;  // "" after a successful lookup
  };

  // Shared steps of the handlers.
  static std::expected<Json, net::Response> Decode(const net::Request& r);
  static net::Response Mapped(const net::Request& r, const base::Error& err);
  static net::Response Internal(const net::Request& r, const base::Error& err);
  // The receiver in E.164 form, or the 422 answer with the receiver error's code.
  static std::expected<std::string, net::Response> Receiver(const net::Request& r,
                                                            std::string_view number);

  // Configuration and tokens (config_api.cpp).
  net::Response GetConfig(net::Request& r);
  net::Response PutConfig(net::Request& r);
  net::Response Rotate(net::Request& r);
  net::Response RotateDSM(net::Request& r);
  net::Response DSMHookTemplate(net::Request& r);
  // Secrets a configuration change dropped because they belong to the old peer.
  struct Cleared {
    bool api_key = false;
    bool mqtt_pass = false;
  };
  net::Response ApplyAndStore(net::Request& r, const config::Config& old_cfg,
                              const config::Config& new_cfg, Cleared cleared) REQUIRES(cfg_mu_);

  // Status, messages, sending, estimates (status_api.cpp).
  net::Response Status(net::Request& r);
  net::Response Messages(net::Request& r);
  net::Response Send(net::Request& r);
  net::Response Estimate(net::Request& r);
  AccountResult Account(const base::Context& ctx, const config::Config& c) EXCLUDES(mu_);
  // Hands a finished lookup to its waiters and, when cache holds, to the cache.
  void Publish(const std::shared_ptr<Flight>& flight, uint64_t gen, const AccountResult& result,
               bool cache) EXCLUDES(mu_);
  void ForgetAccount() EXCLUDES(mu_);

  // Environment and self test (server.cpp).
  net::Response GetEnvironment(net::Request& r);
  net::Response RunSelfTest(net::Request& r);

  Options o_;

  base::Mutex cfg_mu_;  // held for the whole of each configuration write

  base::Mutex mu_;
  std::condition_variable_any fetched_;      // a Flight finished
  std::string acc_fp_ GUARDED_BY(mu_);       // "" means no entry
  base::Instant acc_at_ GUARDED_BY(mu_);
  std::optional<cloud::Account> acc_ GUARDED_BY(mu_);
  std::string acc_code_ GUARDED_BY(mu_);
  uint64_t acc_gen_ GUARDED_BY(mu_) = 0;     // bumped by ForgetAccount
  std::shared_ptr<Flight> flight_ GUARDED_BY(mu_);
};

}  // namespace vantrel::control
