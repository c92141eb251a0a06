// Test doubles of the control server's neighbours and a fixture that drives its handlers
// through the mounted entry without sockets (tests only).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>

#include "admin/control/server.hpp"
#include "inputs/localapi/test_request.hpp"
#include "store/kv.hpp"

namespace vantrel::control::testing {

// Fixed credentials placed in every BaseConfig. Tests expect their masked forms to keep the first
// and last four bytes, for example "nas_…stuv".
inline constexpr char kToken[] = "nas_0123456789abcdefghijklmnopqrstuv";
inline constexpr char kDSMToken[] = "dsm_0123456789abcdefghijklmnopqrstuv";
inline constexpr char kAPIKey[] = "live-key-12345678";

// The listener manager: records every Apply, fails on request, reports fixed records.
class FakeInterfaces : public Interfaces {
 public:
  // Records c before looking at failures, so a failed Apply still shows up in Applied(). Each call
  // consumes one queued outcome, and a nullopt outcome means success.
  base::Status Apply(const config::Config& c) override {
    std::lock_guard lock(mu);
    applied.push_back(c);
    if (!failures.empty()) {
      std::optional<base::Error> f = failures.front();
      failures.pop_front();
      if (f) {
        return base::Fail(*f);
      }
    }
    return {};
  }
  // Returns four records in the order the Interfaces contract names, with the enabled and running
  // flags taken from c. The exception is MQTT: its running flag is mqtt_connected, and its error
  // reads "no broker configured" when MQTT is enabled with an empty broker.
  std::vector<listeners::Status> Status(const config::Config& c) const override {
    return {{"rest", c.RESTEnabled, c.RESTPort, "[::]:3456", c.RESTEnabled, ""},
            {"get", c.GETEnabled, c.RESTPort, "[::]:3456", c.GETEnabled, ""},
            {"smtp", c.SMTPEnabled, c.SMTPPort, "", false, ""},
            {"mqtt", c.MQTT.Enabled, 0, "", mqtt_connected,
             c.MQTT.Enabled && c.MQTT.Broker.empty() ? "no broker configured" : mqtt_error}};
  }
  std::string RESTAddr() const override { return "[::]:3456"; }

  // Outcomes of the next Apply calls in order (nullopt: success); success when empty.
  void FailNext(std::initializer_list<std::optional<base::Error>> outcomes) {
    std::lock_guard lock(mu);
    failures.assign(outcomes.begin(), outcomes.end());
  }
  std::vector<config::Config> Applied() const {
    std::lock_guard lock(mu);
    return applied;
  }

  // Guards applied and failures, which Apply and the test reach from different threads.
  mutable std::mutex mu;
  std::vector<config::Config> applied;
  std::deque<std::optional<base::Error>> failures;
  bool mqtt_connected = false;
  std::string mqtt_error;  // while not connected
};

// The cloud: counts requests and answers with preset results. Account calls can be held until
// a condition holds (Hold), so tests can line up concurrent requests.
struct FakeCloudState {
  std::mutex mu;
  std::condition_variable cv;
  int account_calls = 0;
  int estimate_calls = 0;
  int clients_made = 0;
  // The preset answers start out as successes; tests replace them with errors or other records.
  base::Result<cloud::Account> account = cloud::Account{"pro", "live", 100, 40, "1.50", "", "", 0, 0};
  base::Result<cloud::Estimate> estimate = cloud::Estimate{"gsm7", 1, "0.075", true, ""};
  std::vector<cloud::SendRequest> estimates;
  // Set by both Account and Estimate, so a test can check the deadline a handler passed down.
  std::optional<base::Context::SteadyTime> last_deadline;
  std::function<bool()> hold;  // Account waits (at most 10 s) until this returns true

  int AccountCalls() {
    std::lock_guard lock(mu);
    return account_calls;
  }
};

class FakeCloud : public Cloud {
 public:
  explicit FakeCloud(std::shared_ptr<FakeCloudState> s) : s_(std::move(s)) {}
  // Counts the call and stores its deadline before waiting, so a test can see a held request
  // arrive. With hold set, wait_for rechecks hold on each notify of cv and gives up after 10 s.
  // The preset account is returned either way.
  base::Result<cloud::Account> Account(const base::Context& ctx) override {
    std::unique_lock lock(s_->mu);
    ++s_->account_calls;
    s_->last_deadline = ctx.Deadline();
    if (s_->hold) {
      s_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return s_->hold(); });
    }
    return s_->account;
  }
  base::Result<cloud::Estimate> Estimate(const base::Context& ctx,
                                         const cloud::SendRequest& req) override {
    std::lock_guard lock(s_->mu);
    ++s_->estimate_calls;
    s_->estimates.push_back(req);
    s_->last_deadline = ctx.Deadline();
    return s_->estimate;
  }

 private:
  std::shared_ptr<FakeCloudState> s_;
};

// Each client built increments clients_made and wakes cv, so a held Account re-evaluates hold. The
// counter also rises for a configuration that is not Configured, which gets nullptr just as
// CloudClients returns. The lock is released before notify_all.
inline CloudFn FakeClouds(std::shared_ptr<FakeCloudState> s) {
  return [s](const config::Config& c) -> std::unique_ptr<Cloud> {
    {
      std::lock_guard lock(s->mu);
      ++s->clients_made;
    }
    s->cv.notify_all();
    if (!c.Configured()) {
      return nullptr;
    }
    return std::make_unique<FakeCloud>(s);
  };
}

// The queue: records submissions and answers with a preset result.
class FakeSubmitter : public queue::Submitter {
 public:
  // Forwards with an empty note, so both entry points land in the same calls list.
  queue::SubmitResult Submit(const base::Context& ctx, std::string_view receiver,
                             std::string_view body, std::string_view source) override {
    return SubmitNote(ctx, receiver, body, source, "");
  }
  queue::SubmitResult SubmitNote(const base::Context&, std::string_view receiver,
                                 std::string_view body, std::string_view source,
                                 std::string_view) override {
    std::lock_guard lock(mu);
    calls.push_back({std::string(receiver), std::string(body), std::string(source)});
    return result;
  }
  struct Call {
    std::string receiver, body, source;
  };
  std::mutex mu;
  std::vector<Call> calls;
  queue::SubmitResult result;
};

// Only the three fixed secrets are set; every other field keeps its config::Config default.
inline config::Config BaseConfig() {
  config::Config c;
  c.APIKey = kAPIKey;
  c.LocalToken = kToken;
  c.DSMToken = kDSMToken;
  return c;
}

class ControlTest : public ::testing::Test {
 protected:
  // The directory name combines the process id and the test name, so concurrent test processes and
  // successive tests never share a database. The remove_all call first clears anything an aborted
  // earlier run left behind.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vantrel-control-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto s = store::Store::Open((dir_ / "vantrel.db").string(), {.durable = false});
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    store_ = std::move(*s);
    Rebuild(BaseConfig());
  }
  // The server was built over *store_ and *holder_, so it is destroyed before them.
  void TearDown() override {
    server_.reset();
    holder_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A fresh holder over kv_ with c, and a fresh server.
  void Rebuild(const config::Config& c) {
    // The old server is dropped before holder_ is replaced, because it was built over the old
    // holder. kv_ itself is kept across rebuilds.
    server_.reset();
    holder_ = std::make_unique<config::Holder>(kv_, c);
    // self_test_http_ is read at this point, so a fixture that wants its own HTTP client must set
    // it before ControlTest::SetUp calls Rebuild.
    server_ = std::make_unique<Server>(Options{.Queue = queue_,
                                               .Store = *store_,
                                               .Config = *holder_,
                                               .Interfaces = ifaces_,
                                               .Cloud = FakeClouds(cloud_),
                                               .Version = "1.2.3",
                                               .Env = {},
                                               .SelfTestHost = "127.0.0.1",
                                               .SelfTestHTTP = self_test_http_,
                                               .Now = clock_.Fn(),
                                               .Dial = {}});
    handler_ = server_->Handler();
  }

  // Sends method and target (relative to the mount) through the mounted entry.
  net::Response Do(std::string method, std::string target, std::string body = "",
                   std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
    // target is relative to the mount: "/selftest" is sent as kMountPrefix followed by
    // "/selftest".
    net::Request r = localapi::testing::MakeRequest(
        std::move(method), std::string(kMountPrefix) + target, headers, std::move(body));
    // A body over kMaxBody is flagged and emptied before the handler sees it. The self test cases
    // expect that to come back as 413 payload_too_large.
    r.body_too_large = r.body.size() > kMaxBody;
    if (r.body_too_large) {
      r.body.clear();
    }
    return handler_(r);
  }
  // Throws when the body is not JSON. Code additionally expects an {"error":{"code":...}} object.
  static Json Body(const net::Response& r) { return Json::parse(r.body); }
  static std::string Code(const net::Response& r) {
    return Body(r)["error"]["code"].get<std::string>();
  }

  std::filesystem::path dir_;
  std::unique_ptr<store::Store> store_;
  store::MemKV kv_;
  std::unique_ptr<config::Holder> holder_;
  FakeSubmitter queue_;
  FakeInterfaces ifaces_;
  // Shared with every FakeCloud the factory makes, so the counts and presets span all clients
  // built during one test.
  std::shared_ptr<FakeCloudState> cloud_ = std::make_shared<FakeCloudState>();
  base::FakeClock clock_{base::FromUnixMillis(1714564800000)};
  std::shared_ptr<net::HttpClient> self_test_http_;
  std::unique_ptr<Server> server_;
  net::Handler handler_;
};

}  // namespace vantrel::control::testing
