/*
 * Exercises the listener manager on real loopback sockets: each test builds a Manager with New,
 * starts or re-applies configurations, and checks REST replies with plain HTTP GETs. The SMTP and
 * MQTT starters built by New hand out fakes that report into the fixture, through smtp_open_ and
 * mqtt_starts_, so the counts show when inputs are started, replaced or closed. Ports come from
 * FreePort, or are held busy by an Occupied socket so that binds by the manager fail.
 */
#include "inputs/listeners/manager.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/log.hpp"
#include "net/curl_client.hpp"

namespace vantrel::listeners {
namespace {

using namespace std::chrono_literals;

// A listening socket on every interface that the manager cannot have.
class Occupied {
 public:
  Occupied() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
    // With IPV6_V6ONLY off the socket is dual-stack, so it also blocks IPv4 binds to the port,
    // such as the SMTP bind on 127.0.0.1.
    int off = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    // The port stays 0 from the value-initialisation, so the kernel picks a free one, which
    // getsockname reads back below.
    a.sin6_addr = in6addr_any;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
  }
  ~Occupied() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The socket closes when o is destroyed on return, so the port was free when chosen but nothing
// holds it afterwards.
int FreePort() {
  Occupied o;
  return o.Port();
}

// Returns the HTTP status, or 0 when the request fails (for example, connection refused), which
// the tests use to see that a port no longer serves; reuse_connections is off so each call makes a
// new connection to the port.
int Get(const std::string& url) {
  static net::CurlClient client({.timeout = 10s, .max_body = 1 << 16, .use_env_proxy = false,
                                 .reuse_connections = false});
  auto r = client.Do(base::Context::Background(), {.method = "GET", .url = url, .headers = {}, .body = {}});
  return r ? r->status : 0;
}
// An IPv4 loopback URL, which reaches the manager's dual-stack "[::]" listener.
std::string Local(int port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// Counts live inputs: construction adds one and Close takes one away, closing the listener so its
// port is freed again.
struct FakeSMTP final : SMTPInput {
  explicit FakeSMTP(net::Listener l, std::atomic<int>& open) : l_(std::move(l)), open_(open) { ++open_; }
  void Close(std::chrono::milliseconds) override {
    l_.Close();
    --open_;
  }
  net::Listener l_;
  std::atomic<int>& open_;
};

struct FakeMQTT final : MQTTInput {
  explicit FakeMQTT(std::vector<config::MQTTConfig>& starts, const config::MQTTConfig& c)
      : refused_(c.Broker.ends_with(":1")), waiting_(c.Broker.ends_with(":2")) {
    starts.push_back(c);
  }
  // A broker at port 1 refuses: the status shows why; one at port 2 has not answered yet.
  bool Connected() const override { return !refused_ && !waiting_; }
  std::string ConnectError() const override { return refused_ ? "TCP/TLS connect failure" : ""; }
  void Stop() override {}
  bool refused_ = false;
  bool waiting_ = false;
};

class ManagerTest : public ::testing::Test {
 protected:
  // Registers a health route answered inline and a slow route that sets slow_started_ before
  // sleeping 1.5 s, so a test can act while that request is in flight.
  ManagerTest() : rt_(net::RuntimeOptions::Small()) {
    auto router = std::make_shared<net::Router>();
    router->Handle("GET /api/health", [](net::Request&) { return net::Response::Text(200, "ok"); },
                   {.max_body = 0, .run_inline = true});
    router->Handle("GET /slow", [this](net::Request&) {
      slow_started_ = true;
      std::this_thread::sleep_for(1500ms);
      return net::Response::Text(200, "slow");
    });
    router_ = router;
  }
  ~ManagerTest() override { rt_.Stop(); }

  std::unique_ptr<Manager> New(std::string rest_addr = "") {
    return std::make_unique<Manager>(Options{
        .runtime = rt_,
        .handler = router_,
        .rest_addr = std::move(rest_addr),
        .host = "127.0.0.1",
        .smtp = [this](net::Listener l, std::function<void(const base::Error&)>) {
          return std::make_unique<FakeSMTP>(std::move(l), smtp_open_);
        },
        .mqtt = [this](const config::MQTTConfig& c) { return std::make_unique<FakeMQTT>(mqtt_starts_, c); },
    });
  }
  // SMTP is off by default, so tests that never switch it on do not bind port 2525.
  config::Config Cfg(int rest, int smtp = 2525, bool smtp_on = false) {
    config::Config c;
    c.RESTPort = rest;
    c.SMTPPort = smtp;
    c.SMTPEnabled = smtp_on;
    return c;
  }

  net::Runtime rt_;
  std::shared_ptr<const net::Router> router_;
  std::atomic<bool> slow_started_{false};
  std::atomic<int> smtp_open_{0};
  std::vector<config::MQTTConfig> mqtt_starts_;
};

TEST_F(ManagerTest, RESTPortMovesLiveWhileASlowRequestFinishesOnTheOldOne) {
  log::Capture logs;
  auto m = New();
  int a = FreePort(), b = FreePort();
  ASSERT_TRUE(m->Start(Cfg(a)));
  EXPECT_EQ(Get(Local(a, "/api/health")), 200);
  EXPECT_EQ(m->RESTAddr(), "[::]:" + std::to_string(a));

  std::atomic<int> slow{0};
  std::thread t([&] { slow = Get(Local(a, "/slow")); });
  // Waits until the slow handler runs, so the Apply below happens with a request in flight on port
  // a.
  while (!slow_started_) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(m->Apply(Cfg(b)));
  EXPECT_EQ(Get(Local(b, "/api/health")), 200);  // while the old one still drains
  t.join();
  EXPECT_EQ(slow, 200);
  EXPECT_EQ(m->RESTAddr(), "[::]:" + std::to_string(b));
  // Once drained the old port refuses connections.
  int old = 200;
  // Polls for up to 100 × 50 ms = 5 s until port a refuses connections (Get gives 0) once the old
  // server has drained.
  for (int i = 0; i < 100 && old != 0; ++i) {
    std::this_thread::sleep_for(50ms);
    old = Get(Local(a, "/api/health"));
  }
  EXPECT_EQ(old, 0);
  EXPECT_NE(logs.All().find("msg=\"rest started\" addr=[::]:" + std::to_string(b)), std::string::npos);
  m->Close();
}

TEST_F(ManagerTest, BusyPortAtApplyChangesNothing) {
  auto m = New();
  int a = FreePort();
  ASSERT_TRUE(m->Start(Cfg(a, FreePort(), true)));
  Occupied busy, busy2;
  // Both ports are busy, so both binds would fail; only the REST error, tried first, is returned.
  auto st = m->Apply(Cfg(busy.Port(), busy2.Port(), true));
  ASSERT_FALSE(st);
  // Only the REST failure is returned when both ports are busy.
  EXPECT_EQ(st.error().Text(), "rest: port " + std::to_string(busy.Port()) +
                                   " is not available: listen tcp :" + std::to_string(busy.Port()) +
                                   ": bind: Address already in use");
  // The refused Apply left the old REST server and the one SMTP input running.
  EXPECT_EQ(Get(Local(a, "/api/health")), 200);
  EXPECT_EQ(smtp_open_, 1);
  // With REST unchanged and only the SMTP port busy the Apply is still refused, and the SMTP input
  // is not replaced, so the count stays 1.
  auto only_smtp = m->Apply(Cfg(a, busy2.Port(), true));
  ASSERT_FALSE(only_smtp);
  EXPECT_TRUE(only_smtp.error().Text().starts_with("smtp: port " + std::to_string(busy2.Port())));
  EXPECT_EQ(smtp_open_, 1);
  m->Close();
  // Close closes the SMTP input, bringing the count back to 0.
  EXPECT_EQ(smtp_open_, 0);
}

TEST_F(ManagerTest, BusyPortsAtStartAreJoinedAndShownInStatus) {
  log::Capture logs;
  auto m = New();
  Occupied busy, busy2;
  config::Config c = Cfg(busy.Port(), busy2.Port(), true);
  auto st = m->Start(c);
  ASSERT_FALSE(st);
  std::string rest_err = "rest: port " + std::to_string(busy.Port()) + " is not available: listen tcp :" +
                         std::to_string(busy.Port()) + ": bind: Address already in use";
  std::string smtp_err = "smtp: port " + std::to_string(busy2.Port()) +
                         " is not available: listen tcp 127.0.0.1:" + std::to_string(busy2.Port()) +
                         ": bind: Address already in use";
  // At Start both failures are kept and joined by a line feed, the REST one first.
  EXPECT_EQ(st.error().Text(), rest_err + "\n" + smtp_err);
  auto s = m->Status(c);
  ASSERT_EQ(s.size(), 4u);
  // Status order is rest, get, smtp, mqtt; a failed bind shows the wanted port, no address, not
  // running, and the error.
  EXPECT_EQ(s[0], (Status{"rest", true, busy.Port(), "", false, rest_err}));
  EXPECT_EQ(s[2], (Status{"smtp", true, busy2.Port(), "", false, smtp_err}));
  EXPECT_EQ(m->RESTAddr(), "");
  EXPECT_NE(logs.All().find("level=ERROR msg=\"rest: listen failed\" addr=:" + std::to_string(busy.Port())),
            std::string::npos);
  EXPECT_NE(logs.All().find("level=ERROR msg=\"smtp: listen failed\""), std::string::npos);

  // A save that leaves the ports alone is not refused for them; they are tried again and their
  // errors stay in the status. A changed port that is busy still refuses the save.
  config::Config other = c;
  // Only a non-port setting changes, so both unchanged ports are retried and their failures do not
  // refuse the Apply.
  other.QueueHours = 48;
  ASSERT_TRUE(m->Apply(other));
  EXPECT_EQ(m->Status(other)[0], (Status{"rest", true, busy.Port(), "", false, rest_err}));
  EXPECT_EQ(m->Status(other)[2], (Status{"smtp", true, busy2.Port(), "", false, smtp_err}));
  Occupied busy3;
  auto moved = m->Apply(Cfg(busy3.Port(), busy2.Port(), true));
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().Text().starts_with("rest: port " + std::to_string(busy3.Port()))) << moved.error().Text();

  // A later Apply binds what is free now.
  int a = FreePort();
  // Both ports are free now, so the Apply binds them and starts the one SMTP input.
  ASSERT_TRUE(m->Apply(Cfg(a, FreePort(), true)));
  EXPECT_EQ(Get(Local(a, "/api/health")), 200);
  EXPECT_EQ(smtp_open_, 1);
}

TEST_F(ManagerTest, SMTPSwitchedOffAndOnAgain) {
  auto m = New();
  int a = FreePort(), s = FreePort();
  ASSERT_TRUE(m->Start(Cfg(a, s, true)));
  EXPECT_EQ(smtp_open_, 1);
  EXPECT_EQ(m->Status(Cfg(a, s, true))[2].Addr, "127.0.0.1:" + std::to_string(s));
  ASSERT_TRUE(m->Apply(Cfg(a, s, false)));
  EXPECT_EQ(smtp_open_, 0);
  // Switched off, SMTP still reports its configured port but no address, not running and no error.
  EXPECT_EQ(m->Status(Cfg(a, s, false))[2], (Status{"smtp", false, s, "", false, ""}));
  ASSERT_TRUE(m->Apply(Cfg(a, s, true)));
  EXPECT_EQ(smtp_open_, 1);
  // An unchanged configuration keeps the running input.
  ASSERT_TRUE(m->Apply(Cfg(a, s, true)));
  EXPECT_EQ(smtp_open_, 1);
}

TEST_F(ManagerTest, MQTTRestartsOnlyWhenItsSettingsChange) {
  auto m = New();
  config::Config c = Cfg(FreePort());
  // Enabled with an empty broker starts no client; the status gives the reason instead.
  c.MQTT = {.Enabled = true, .Broker = "", .User = "u", .Pass = "p", .TopicPrefix = "vantrel"};
  ASSERT_TRUE(m->Start(c));
  EXPECT_TRUE(mqtt_starts_.empty());
  EXPECT_EQ(m->Status(c)[3], (Status{"mqtt", true, 0, "", false, "no broker configured"}));
  EXPECT_FALSE(m->MQTTConnecting());

  c.MQTT.Broker = "tcp://127.0.0.1:1883";
  ASSERT_TRUE(m->Apply(c));
  ASSERT_EQ(mqtt_starts_.size(), 1u);
  EXPECT_TRUE(m->Status(c)[3].Running);
  EXPECT_FALSE(m->MQTTConnecting());
  // Changing a setting outside MQTT keeps the running client, so no second start is recorded.
  c.QueueHours = 48;  // not an MQTT setting
  ASSERT_TRUE(m->Apply(c));
  EXPECT_EQ(mqtt_starts_.size(), 1u);
  // A changed MQTT setting restarts the client with the new settings.
  c.MQTT.Pass = "q";
  ASSERT_TRUE(m->Apply(c));
  ASSERT_EQ(mqtt_starts_.size(), 2u);
  EXPECT_EQ(mqtt_starts_[1].Pass, "q");
  // A client that cannot connect reports why, for the status page.
  c.MQTT.Broker = "tcp://127.0.0.1:1";
  ASSERT_TRUE(m->Apply(c));
  EXPECT_EQ(m->Status(c)[3], (Status{"mqtt", true, 0, "", false, "TCP/TLS connect failure"}));
  EXPECT_FALSE(m->MQTTConnecting());  // the start-up need not wait for it any longer
  // A broker ending in ":2" never answers in the fake, so the manager still counts it as
  // connecting.
  c.MQTT.Broker = "tcp://127.0.0.1:2";
  ASSERT_TRUE(m->Apply(c));
  EXPECT_TRUE(m->MQTTConnecting());
  c.MQTT.Enabled = false;
  ASSERT_TRUE(m->Apply(c));
  EXPECT_FALSE(m->Status(c)[3].Running);
}

TEST_F(ManagerTest, RESTPortServesWhateverTheSwitchesSay) {
  auto m = New();
  config::Config c = Cfg(FreePort());
  // Switching the REST input off does not stop the port: the local API is still served.
  c.RESTEnabled = false;
  ASSERT_TRUE(m->Start(c));
  EXPECT_EQ(Get(Local(c.RESTPort, "/api/health")), 200);
  auto s = m->Status(c);
  EXPECT_FALSE(s[0].Running);
  // Entry 1 ("get") runs on the same listener and shows its address, while entry 0 follows the
  // switch.
  EXPECT_TRUE(s[1].Running);
  EXPECT_EQ(s[1].Addr, "[::]:" + std::to_string(c.RESTPort));
}

TEST_F(ManagerTest, FixedRESTAddressDoesNotFollowThePort) {
  // Port 0 in the fixed address lets the kernel pick a port; later Applies with another RESTPort
  // must keep that address.
  auto m = New("127.0.0.1:0");
  ASSERT_TRUE(m->Start(Cfg(FreePort())));
  std::string addr = m->RESTAddr();
  ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
  ASSERT_TRUE(m->Apply(Cfg(FreePort())));
  EXPECT_EQ(m->RESTAddr(), addr);
}

}  // namespace
}  // namespace vantrel::listeners
