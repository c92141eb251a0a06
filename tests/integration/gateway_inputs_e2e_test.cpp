// The real vantrel-bridge binary with its mail and MQTT inputs: swaks and a mosquitto broker
// started here talk to it, the cloud simulator receives what they send, and a saved
// configuration moves the listeners while the process runs.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <thread>

#include "cloudsim/sim.hpp"
#include "db_reader.hpp"
#include "gateway_harness.hpp"
#include "mqtt_peers.hpp"

namespace vantrel::testing {
namespace {

bool ExitedWith(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

bool Answers(int port) { return mqtttest::Accepts(port); }

int Swaks(int port, const std::string& to, const std::string& subject) {
  Process p({"/usr/bin/swaks", "--server", "127.0.0.1:" + std::to_string(port), "--from", "nas@home.lan",
             "--to", to, "--header", "Subject: " + subject, "--body", "details", "--timeout", "10"});
  auto st = p.Wait(20s);
  if (!st || !WIFEXITED(*st) || WEXITSTATUS(*st) != 0) {
    ADD_FAILURE() << "swaks: " << p.Output() << p.Errors();
  }
  return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
}

class GatewayInputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("vantrel-inputs-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    auto url = sim_.Start();
    ASSERT_TRUE(url) << url.error().Text();
    url_ = *url;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path Data() const { return root_ / "data"; }
  std::string DB() const { return (Data() / "vantrel.db").string(); }

  cloudsim::Sim sim_;
  std::string url_;
  fs::path root_;
};

TEST_F(GatewayInputsTest, MailAndMQTTReachTheCloud) {
  mqtttest::Broker broker;
  ASSERT_TRUE(broker.Start());
  const int smtp_port = FreePort();
  Gateway gw({.dir = Data(),
              .cloud_url = url_,
              .extra = {{"VANTREL_SMTP_ENABLED", "true"},
                        {"VANTREL_SMTP_PORT", std::to_string(smtp_port)},
                        {"VANTREL_MQTT_ENABLED", "true"},
                        {"VANTREL_MQTT_BROKER", broker.URL()}},
              .args = {}});
  ASSERT_TRUE(gw.WaitStarted()) << gw.Proc().Errors();
  EXPECT_TRUE(gw.Proc().WaitForErrors("msg=\"smtp started\"", 0ms));

  EXPECT_EQ(Swaks(smtp_port, "004915112345678@sms.local", "UPS on battery"), 0) << gw.Proc().Errors();
  ASSERT_TRUE(WaitSends(sim_, 1, 10s));

  // A request published before the subscription is in place is lost, so publish until one
  // arrives; each has a text of its own.
  ASSERT_TRUE(gw.Proc().WaitForErrors("msg=\"mqtt: connected\"", 20s)) << gw.Proc().Errors();
  bool arrived = false;
  for (int i = 0; i < 10 && !arrived; ++i) {
    mqtttest::Proc pub({"mosquitto_pub", "-p", std::to_string(broker.Port()), "-h", "127.0.0.1",
                        "-q", "1", "-t", "vantrel/send/004915112345678", "-m",
                        "washer done " + std::to_string(i)},
                       false);
    EXPECT_EQ(pub.Wait(), 0);
    arrived = WaitSends(sim_, 2, 1s);
  }
  ASSERT_TRUE(arrived) << gw.Proc().Errors();

  auto rows = Query(DB(), "SELECT source, receiver, body FROM messages ORDER BY local_id");
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"smtp", "+4915112345678", "UPS on battery\n\ndetails"}));
  EXPECT_EQ(rows[1][0], "mqtt");
  EXPECT_EQ(rows[1][1], "+4915112345678");
  EXPECT_TRUE(rows[1][2].starts_with("washer done ")) << rows[1][2];
  EXPECT_TRUE(ExitedWith(gw.Interrupt(), 0));
  EXPECT_NE(gw.Proc().Errors().find("msg=\"vantrel bridge stopped\""), std::string::npos);
}

// What a start's first status sync changes reaches MQTT subscribers: the loops wait for the
// broker connection, which comes up a few milliseconds after the inputs start.
TEST_F(GatewayInputsTest, FirstStatusSyncAfterAStartIsPublished) {
  {
    Gateway gw({.dir = Data(), .cloud_url = url_, .extra = {}, .args = {}});
    ASSERT_TRUE(gw.WaitStarted()) << gw.Proc().Errors();
    Reply r = SendSMS(gw, "+4915112345678", "delivered while the gateway was down");
    ASSERT_EQ(r.status, 202) << r.body;
    EXPECT_TRUE(ExitedWith(gw.Interrupt(), 0));
  }
  auto rows = Query(DB(), "SELECT cloud_id FROM messages");
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(sim_.SetStatus(rows[0][0], "delivered", ""));

  mqtttest::Broker broker;
  ASSERT_TRUE(broker.Start());
  mqtttest::Observer status(broker, {"vantrel/status/#"});
  ASSERT_TRUE(status.Ready());
  Gateway gw({.dir = Data(),
              .cloud_url = url_,
              .extra = {{"VANTREL_MQTT_ENABLED", "true"}, {"VANTREL_MQTT_BROKER", broker.URL()}},
              .args = {}});
  ASSERT_TRUE(gw.WaitStarted()) << gw.Proc().Errors();
  EXPECT_TRUE(status.WaitLine(R"(0 vantrel/status/1 {"id":1,"status":"delivered","error_code":""})", 10s))
      << ::testing::PrintToString(status.Matching("vantrel/status/")) << gw.Proc().Errors();
  EXPECT_TRUE(ExitedWith(gw.Interrupt(), 0));
}

// Ports bound by the environment cannot be changed in the interface, so this gateway keeps its
// ports in the stored configuration, written before it starts.
TEST_F(GatewayInputsTest, SavedPortsMoveTheListenersLive) {
  mqtttest::Broker broker;
  ASSERT_TRUE(broker.Start());
  const int rest_a = FreePort(), smtp_a = FreePort();
  Process::Env env = {{"VANTREL_REST_PORT", "\x01unset"}, {"VANTREL_ADMIN_PASSWORD", "admin pass 1"}};
  {
    // A first run creates the database with its stored configuration.
    Gateway first({.dir = Data(), .cloud_url = url_, .extra = env, .args = {}});
    ASSERT_TRUE(first.WaitStarted()) << first.Proc().Errors();
    ASSERT_TRUE(ExitedWith(first.Interrupt(), 0));
  }
  {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(DB().c_str(), &h), SQLITE_OK);
    std::string sql = "UPDATE kv SET value = json_set(value, '$.rest_port', " + std::to_string(rest_a) +
                      ", '$.smtp_port', " + std::to_string(smtp_a) +
                      ", '$.smtp_enabled', json('true'), '$.mqtt.enabled', json('true'), '$.mqtt.broker', '" +
                      broker.URL() + "') WHERE key = 'config'";
    EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
  }
  Gateway gw({.dir = Data(), .cloud_url = url_, .extra = env, .args = {}});
  ASSERT_TRUE(gw.WaitStarted()) << gw.Proc().Errors();
  auto rest = [](int port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  };
  ASSERT_EQ(Http("GET", rest(rest_a, "/api/health")).status, 200) << gw.Proc().Errors();
  ASSERT_TRUE(Answers(smtp_a));

  Reply login = Http("POST", gw.UI("/api/auth/login"), nlohmann::json{{"password", "admin pass 1"}}.dump());
  ASSERT_EQ(login.status, 200) << login.body;
  std::string cookie = login.headers.find("set-cookie")->second;
  std::vector<std::pair<std::string, std::string>> session = {
      {"Cookie", cookie.substr(0, cookie.find(';'))}, {"X-CSRF-Token", login.JSON()["csrf"]}};

  ASSERT_TRUE(gw.Proc().WaitForErrors("msg=\"mqtt: connected\"", 20s)) << gw.Proc().Errors();

  // A port already taken: 409 and nothing moves.
  mqtttest::Broker squatter;
  ASSERT_TRUE(squatter.Start());
  Reply busy = Http("PUT", gw.UI("/api/control/config"),
                    nlohmann::json{{"rest_port", squatter.Port()}}.dump(), session);
  EXPECT_EQ(busy.status, 409) << busy.body;
  EXPECT_EQ(busy.JSON()["error"]["code"], "port_in_use");
  EXPECT_EQ(Http("GET", rest(rest_a, "/api/health")).status, 200);

  // A mail whose message waits for a slow cloud when the port moves is still answered on the
  // old port; cut off, its sender would send it again.
  sim_.SetLatency(1500ms);
  Process in_flight({"/usr/bin/swaks", "--server", "127.0.0.1:" + std::to_string(smtp_a), "--from",
                     "nas@home.lan", "--to", "004915112345678@sms.local", "--header",
                     "Subject: in flight", "--body", "details", "--timeout", "20"});
  ASSERT_TRUE(WaitSends(sim_, 1, 10s));
  const int rest_b = FreePort(), smtp_b = FreePort();
  Reply moved = Http("PUT", gw.UI("/api/control/config"),
                     nlohmann::json{{"rest_port", rest_b}, {"smtp_port", smtp_b}}.dump(), session);
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_TRUE(ExitedWith(in_flight.Wait(20s), 0)) << in_flight.Output() << in_flight.Errors();
  sim_.SetLatency(0ms);
  EXPECT_EQ(Http("GET", rest(rest_b, "/api/health")).status, 200);
  EXPECT_EQ(Swaks(smtp_b, "004915112345678@sms.local", "moved"), 0) << gw.Proc().Errors();
  EXPECT_FALSE(Answers(smtp_a));
  // The old REST port drains its open requests (none here) and then stops.
  bool gone = false;
  for (int i = 0; i < 60 && !gone; ++i) {
    gone = !Answers(rest_a);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(WaitSends(sim_, 2, 10s));
  EXPECT_EQ(QueryOne(DB(), "SELECT count(*) FROM messages WHERE source = 'smtp'"), "2");

  // Saving without touching MQTT left its client alone; a new password restarts it.
  auto connects = [&] {
    std::string log = gw.Proc().Errors();
    size_t n = 0;
    for (size_t at = log.find("msg=\"mqtt: connected\""); at != std::string::npos;
         at = log.find("msg=\"mqtt: connected\"", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(connects(), 1u);
  Reply pass = Http("PUT", gw.UI("/api/control/config"),
                    nlohmann::json{{"mqtt", {{"pass", "new secret"}}}}.dump(), session);
  ASSERT_EQ(pass.status, 200) << pass.body;
  for (int i = 0; i < 200 && connects() < 2; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(connects(), 2u) << gw.Proc().Errors();

  Reply status = Http("GET", gw.UI("/api/control/status"), "", session);
  ASSERT_EQ(status.status, 200) << status.body;
  auto interfaces = status.JSON()["interfaces"];
  EXPECT_EQ(interfaces[0]["addr"], "[::]:" + std::to_string(rest_b));
  EXPECT_EQ(interfaces[2]["addr"], "[::]:" + std::to_string(smtp_b));
  EXPECT_EQ(interfaces[2]["running"], true);
  EXPECT_TRUE(ExitedWith(gw.Interrupt(), 0));
}

}  // namespace
}  // namespace vantrel::testing
