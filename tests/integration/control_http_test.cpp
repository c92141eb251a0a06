// The control API over real loopback HTTP, mounted the way the web-interface server mounts it,
// with the real local API, queue and store behind the REST port and the cloud simulator as the
// cloud. The listener manager is stood in for by a fixed report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "admin/control/selftest.hpp"
#include "admin/control/server.hpp"
#include "cloudsim/sim.hpp"
#include "config/holder.hpp"
#include "inputs/localapi/server.hpp"
#include "net/curl_client.hpp"
#include "net/server.hpp"
#include "queue/queue.hpp"
#include "store/store.hpp"

namespace vantrel::control {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A manual clock handed to the control server as its Now, so time moves only when a test calls
// Advance; the atomic lets request threads read it while the test thread advances it.
class Clock {
 public:
  base::Instant Now() const { return base::FromUnixMillis(ms_.load()); }
  void Advance(std::chrono::milliseconds d) { ms_ += d.count(); }

 private:
  // A fixed starting count in Unix milliseconds, so every run starts from the same instant.
  std::atomic<int64_t> ms_{1714564800000};
};

// Stands in for the listener manager: Apply accepts any config and changes nothing, and Status
// reports the REST and GET entries as running exactly when SetREST last gave a non-empty address.
class StandInInterfaces : public Interfaces {
 public:
  base::Status Apply(const config::Config&) override { return {}; }
  // Four entries in the order rest, get, smtp, mqtt, with the enabled flags and ports read from
  // the passed config; rest and get share one address and error, so one SetREST call changes both.
  std::vector<listeners::Status> Status(const config::Config& c) const override {
    std::lock_guard lock(mu_);
    return {{"rest", c.RESTEnabled, c.RESTPort, addr_, !addr_.empty(), err_},
            {"get", c.GETEnabled, c.RESTPort, addr_, !addr_.empty(), err_},
            {"smtp", c.SMTPEnabled, c.SMTPPort, "", false, ""},
            {"mqtt", c.MQTT.Enabled, 0, "", false, ""}};
  }
  // The address last given to SetREST, empty once a test marks the REST server as not listening.
  std::string RESTAddr() const override {
    std::lock_guard lock(mu_);
    return addr_;
  }
  // The REST server's address, or none and the error that kept it from listening.
  void SetREST(std::string addr, std::string err) {
    std::lock_guard lock(mu_);
    addr_ = std::move(addr);
    err_ = std::move(err);
  }

 private:
  // Guards addr_ and err_, which the test thread writes through SetREST while server worker
  // threads read them; mutable so the const methods can lock it.
  mutable std::mutex mu_;
  std::string addr_;
  std::string err_;
};

// Builds a fresh stack per test: store, simulator, config holder, queue, local API on one loopback
// port and the control API on a second; Call talks to the second.
class ControlHTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs and separate tests off one database;
    // remove_all clears what a crashed earlier run left behind.
    dir_ = std::filesystem::temp_directory_path() /
           ("vantrel-control-http-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto st = store::Store::Open((dir_ / "vantrel.db").string(), {.durable = false});
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    store_ = std::move(*st);

    cloudsim::Options so;
    so.latency = 300ms;  // long enough for every status request to find the lookup running
    sim_ = std::make_unique<cloudsim::Sim>(so);
    auto url = sim_->Start();
    ASSERT_TRUE(url.has_value()) << url.error().Text();

    // Fresh local and DSM tokens for each test, so the masking test can search every response for
    // their exact text.
    config::Config c;
    c.CloudURL = *url;
    c.APIKey = "sim-key";
    c.LocalToken = config::NewLocalToken();
    c.DSMToken = config::NewDSMToken();
    c.DSMEnabled = true;
    c.DSMReceiver = "+491701234567";
    holder_ = std::make_unique<config::Holder>(*store_, c);

    net::ClientOptions co;
    co.use_env_proxy = false;
    // One client serves the queue's cloud calls and the test's own Call and RESTProbe requests;
    // the environment proxy is off so loopback requests go straight to the servers.
    client_ = std::make_shared<net::CurlClient>(rt_, co);
    queue::Options qo;
    qo.http = client_;
    queue_ = queue::Queue::New(*store_, *holder_, "it", qo);
    // Turns a numeric message id into its decimal text, e.g. 42 into "42".
    api_ = std::make_unique<localapi::Server>(*queue_, *store_, *holder_,
                                              [](int64_t id) { return std::to_string(id); });
    // Port 0 lets the kernel pick a free port; the real address is read back below.
    auto rest = net::Server::Listen(rt_, "127.0.0.1:0", api_->Handler());
    ASSERT_TRUE(rest.has_value()) << rest.error().Text();
    rest_ = std::move(*rest);
    rest_port_ = std::stoi(rest_->Addr().substr(rest_->Addr().rfind(':') + 1));
    ifaces_.SetREST(rest_->Addr(), "");
    // The stored config gets the port actually bound, so status and self-test requests aim at the
    // listening server.
    Configure([&](config::Config& cfg) { cfg.RESTPort = rest_port_; });

    control_ = std::make_unique<Server>(Options{.Queue = *queue_,
                                                .Store = *store_,
                                                .Config = *holder_,
                                                .Interfaces = ifaces_,
                                                .Cloud = CloudClients(client_),
                                                .Version = "it",
                                                .Env = {},
                                                .SelfTestHost = "127.0.0.1",
                                                .SelfTestHTTP = std::make_shared<net::CurlClient>(
                                                    rt_, SelfTestClientOptions()),
                                                .Now = [this] { return clock_.Now(); },
                                                .Dial = {}});
    // The body limit is set on the mount, which BodyLimitsHoldThroughTheMount checks from outside.
    auto web = std::make_shared<net::Router>();
    web->Handle("/api/control/", control_->Handler(), {.max_body = kMaxBody});
    auto ui = net::Server::Listen(rt_, "127.0.0.1:0", web);
    ASSERT_TRUE(ui.has_value()) << ui.error().Text();
    ui_ = std::move(*ui);
  }
  // Both servers stop before anything they serve is destroyed, then objects go in an order where
  // each is reset before what it was built on; the store is closed before its directory is
  // deleted.
  void TearDown() override {
    // A test may already have shut down and reset rest_, so null pointers are skipped.
    for (auto* s : {&ui_, &rest_}) {
      if (*s) {
        (*s)->Shutdown(1s);
      }
    }
    ui_.reset();
    rest_.reset();
    control_.reset();
    api_.reset();
    queue_.reset();
    client_.reset();
    sim_.reset();
    holder_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Read, change and write back the whole config; a failed Set fails the test, though the ASSERT
  // returns only from this helper.
  void Configure(const std::function<void(config::Config&)>& change) {
    config::Config c = holder_->Get();
    change(c);
    ASSERT_TRUE(holder_->Set(base::Context::Background(), c).has_value());
  }
  // On a transport failure the failure is recorded and a default-constructed response is returned,
  // so callers can still read status and body.
  net::ClientResponse Call(const std::string& method, const std::string& path,
                           const std::string& body = "", const std::string& base = "") {
    net::ClientRequest req;
    req.method = method;
    req.url = (base.empty() ? "http://" + ui_->Addr() : base) + path;
    req.body = body;
    if (!body.empty()) {
      req.headers.emplace_back("Content-Type", "application/json");
    }
    auto r = client_->Do(base::Context::Background(), req);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r.value_or(net::ClientResponse{});
  }
  // The input is placed in the JSON text as it stands, so only plain names such as "rest" give
  // {"input":"rest"}; a non-JSON answer makes parse throw.
  nlohmann::json SelfTest(const std::string& input) {
    net::ClientResponse r = Call("POST", "/api/control/selftest", R"({"input":")" + input + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    return nlohmann::json::parse(r.body);
  }
  // The REST probe body with a bearer token, straight to the REST port.
  int RESTProbe(const std::string& token) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = "http://" + rest_->Addr() + "/api/sms/send";
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
    req.body = R"({"receiver":"","body":""})";
    auto r = client_->Do(base::Context::Background(), req);
    return r ? r->status : 0;
  }

  // Declared first, so it goes last; enough workers for every concurrent request of a test.
  net::Runtime rt_{[] {
    net::RuntimeOptions o = net::RuntimeOptions::Small();
    o.max_workers = 32;
    return o;
  }()};
  std::filesystem::path dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<cloudsim::Sim> sim_;
  std::unique_ptr<config::Holder> holder_;
  std::shared_ptr<net::CurlClient> client_;
  std::unique_ptr<queue::Queue> queue_;
  std::unique_ptr<localapi::Server> api_;
  std::unique_ptr<net::Server> rest_;
  // Kept after rest_ is reset, so the masking test can bind the same port to another socket.
  int rest_port_ = 0;
  StandInInterfaces ifaces_;
  Clock clock_;
  std::unique_ptr<Server> control_;
  std::unique_ptr<net::Server> ui_;
};

// Twenty requests arrive within the simulator's 300 ms latency and must share one account lookup;
// the manual clock then tests the fifteen-second window.
TEST_F(ControlHTTPTest, StatusAsksTheCloudOncePerFifteenSecondsUnderConcurrentRequests) {
  constexpr int kRequests = 20;
  std::vector<std::thread> threads;
  std::vector<net::ClientResponse> answers(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] { answers[i] = Call("GET", "/api/control/status"); });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (const auto& a : answers) {
    ASSERT_EQ(a.status, 200) << a.body;
    auto j = nlohmann::json::parse(a.body);
    EXPECT_EQ(j["cloud"]["connected"], true);
    EXPECT_EQ(j["account"]["mode"], "test") << a.body;
  }
  // One account request for all twenty, so callers that came while a lookup ran waited for its
  // result.
  EXPECT_EQ(sim_->GetStats().Requests("account"), 1);

  // At 14 s the cached answer still serves; one more second reaches 15 s and the next status asks
  // again, raising the count to 2.
  clock_.Advance(14s);
  Call("GET", "/api/control/status");
  EXPECT_EQ(sim_->GetStats().Requests("account"), 1);
  clock_.Advance(1s);
  Call("GET", "/api/control/status");
  EXPECT_EQ(sim_->GetStats().Requests("account"), 2);
}

// Each input's self-test must pass without either secret appearing anywhere in its JSON, then the
// allowlist, stopped-server and taken-port cases follow.
TEST_F(ControlHTTPTest, SelfTestOfTheRESTPortWithSecretsMasked) {
  std::string token = holder_->Get().LocalToken;
  std::string dsm = holder_->Get().DSMToken;
  for (const char* input : {"rest", "get", "dsm", "webhook"}) {
    auto j = SelfTest(input);
    EXPECT_EQ(j["ok"], true) << input << ": " << j.dump();
    EXPECT_THAT(j.dump(), Not(HasSubstr(token))) << input;
    EXPECT_THAT(j.dump(), Not(HasSubstr(dsm))) << input;
  }
  auto rest = SelfTest("rest");
  // The token appears only as its first four and last four characters around a separator, e.g.
  // "abcd" and "wxyz" for a token starting and ending with those.
  EXPECT_THAT(rest["request"].get<std::string>(),
              HasSubstr("Authorization: Bearer " + token.substr(0, 4) + "\xE2\x80\xA6" +
                        token.substr(token.size() - 4)));
  // invalid_receiver shows the probe got past authentication and was refused only for its empty
  // receiver, which is why no message reaches the cloud.
  EXPECT_THAT(rest["response"].get<std::string>(), HasSubstr("invalid_receiver"));
  EXPECT_EQ(sim_->GetStats().messages, 0);  // the probes never send

  Configure([](config::Config& c) {
    c.AuthMode = "ip_allowlist";
    c.AllowCIDRs = {"192.168.1.0/24"};
  });
  auto blocked = SelfTest("rest");
  EXPECT_EQ(blocked["code"], "blocked");
  EXPECT_EQ(blocked["http_status"], 403);
  EXPECT_THAT(blocked["response"].get<std::string>(), HasSubstr(R"("code":"forbidden")"));

  rest_->Shutdown(1s);
  rest_.reset();
  auto down = SelfTest("rest");
  EXPECT_EQ(down["code"], "not_running");
  EXPECT_FALSE(down["response"].get<std::string>().empty());

  // Another program took the port before the gateway could: it is not handed the tokens.
  int other = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(rest_port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int on = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(other, 8), 0);
  const std::string busy = "rest: port " + std::to_string(rest_port_) + " is not available: in use";
  ifaces_.SetREST("", busy);
  for (const char* input : {"rest", "get", "dsm", "webhook"}) {
    auto j = SelfTest(input);
    EXPECT_EQ(j["code"], "not_running") << input;
    EXPECT_EQ(j["response"], busy) << input;
  }
  // accept failing with EAGAIN on the non-blocking socket means no connection was queued, so no
  // probe carrying a token reached the other program.
  EXPECT_LT(::accept(other, nullptr, nullptr), 0);  // nobody connected
  EXPECT_EQ(errno, EAGAIN);
  ::close(other);
}

// 422 before rotation shows the old token was accepted; right after rotation it gets 401 and the
// new token 422.
TEST_F(ControlHTTPTest, RotationRefusesTheOldTokenAtOnce) {
  std::string old_token = holder_->Get().LocalToken;
  ASSERT_EQ(RESTProbe(old_token), 422);
  net::ClientResponse r = Call("POST", "/api/control/token/rotate");
  ASSERT_EQ(r.status, 200);
  std::string new_token = nlohmann::json::parse(r.body)["local_token"];
  EXPECT_EQ(RESTProbe(old_token), 401);
  EXPECT_EQ(RESTProbe(new_token), 422);
}

TEST_F(ControlHTTPTest, BodyLimitsHoldThroughTheMount) {
  // 65537 bytes must exceed the mount's limit and be refused with 413.
  net::ClientResponse r = Call("PUT", "/api/control/config", std::string(65537, ' '));
  EXPECT_EQ(r.status, 413);
  EXPECT_THAT(r.body, HasSubstr("payload_too_large"));
  // 40000 bytes of nested brackets, twenty thousand levels deep; the nesting alone must be refused
  // with 400.
  r = Call("PUT", "/api/control/config", std::string(20000, '[') + std::string(20000, ']'));
  EXPECT_EQ(r.status, 400);
  r = Call("PUT", "/api/control/config", R"({"queue_mode":"off"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(holder_->Get().QueueMode, "off");
  EXPECT_EQ(Call("GET", "/api/control/send").status, 404);
}

}  // namespace
}  // namespace vantrel::control
