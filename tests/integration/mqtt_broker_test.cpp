// The MQTT input against a real mosquitto broker on loopback, in front of the real queue and
// store with the cloud simulator as the cloud. Devices and observers are mosquitto_pub and
// mosquitto_sub processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.hpp"
#include "cloudsim/sim.hpp"
#include "cloudsync/syncer.hpp"
#include "config/holder.hpp"
#include "inputs/localapi/server.hpp"
#include "inputs/mqttc/client.hpp"
#include "mqtt_peers.hpp"
#include "net/curl_client.hpp"
#include "net/runtime.hpp"
#include "net/server.hpp"
#include "queue/queue.hpp"
#include "store/store.hpp"

namespace vantrel::mqtttest {
namespace {

using ::testing::HasSubstr;

// Builds the exact line the Observer prints for a status publication, with a leading 0 where
// Retained reports 1 for a retained message; for example, StatusLine(7, "queued") gives `0
// home/sms/status/7 {"id":7,"status":"queued","error_code":""}`.
std::string StatusLine(int64_t id, const std::string& status) {
  return "0 home/sms/status/" + std::to_string(id) + " {\"id\":" + std::to_string(id) +
         ",\"status\":\"" + status + "\",\"error_code\":\"\"}";
}

// Polls pred every 20 ms and returns true as soon as it holds. It returns false only when pred is
// still false on a check made after the deadline. Pred runs at least once, even with a zero limit.
template <class P>
bool Eventually(P pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Counts captured log lines that contain text. A line with text twice still counts once, so the
// tests' "== 1" checks mean exactly one logged line.
int Count(const log::Capture& cap, std::string_view text) {
  int n = 0;
  for (const auto& l : cap.Lines()) {
    n += l.find(text) != std::string::npos ? 1 : 0;
  }
  return n;
}

// Gives each test its own temporary database, cloud simulator, config holder and queue. Clients
// started through StartClient are owned here, so TearDown can stop them before what they use goes
// away.
class MqttBrokerTest : public ::testing::Test {
 protected:
  // Order matters: the holder and the queue keep references to the store, and the simulator's URL
  // becomes CloudURL, so both must exist before the config and queue are built.
  void SetUp() override {
    dir_ = TempDir("gw");
    auto st = store::Store::Open((dir_ / "vantrel.db").string());
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    store_ = std::move(*st);
    auto url = sim_.Start();
    ASSERT_TRUE(url.has_value()) << url.error().Text();
    config::Config c;
    c.CloudURL = *url;
    c.APIKey = "sim-key";
    c.LocalToken = token_;
    holder_ = std::make_unique<config::Holder>(*store_, c);
    net::ClientOptions co;
    // Keeps proxy settings from the environment out of the queue's requests to the simulator on
    // loopback.
    co.use_env_proxy = false;
    queue::Options qo;
    qo.http = std::make_shared<net::CurlClient>(rt_, co);
    // FifthConcurrentRequestWaitsThenIsDropped relies on this: against a hanging cloud, each
    // submission holds its slot for these 3 s.
    qo.submit_timeout = 3s;
    queue_ = queue::Queue::New(*store_, *holder_, "inst", qo);
  }
  // Teardown runs in reverse order of use. Clients go first because they hold the queue. The queue
  // goes before the simulator it calls, and before the holder and store it references. The
  // directory is removed last.
  void TearDown() override {
    clients_.clear();
    queue_.reset();
    sim_.Stop();
    holder_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }

  // A non-empty url overrides the broker's own URL, so tests can try the mqtt, ssl and mqtts
  // schemes. The tests expect topics under home/sms/ from the prefix "/home/sms/", just as from
  // "home/sms" elsewhere.
  mqttc::Client& StartClient(const Broker& b, mqttc::Options o = {}, std::string user = "",
                             std::string pass = "", std::string url = "") {
    config::MQTTConfig s;
    s.Enabled = true;
    s.Broker = url.empty() ? b.URL() : url;
    s.User = std::move(user);
    s.Pass = std::move(pass);
    s.TopicPrefix = "/home/sms/";
    // The queue serves as both the submitter and the subscription source. The client is stored
    // before Start, so even a failing test stops it in TearDown.
    clients_.push_back(mqttc::Client::New(*queue_, *queue_, s, rt_, o));
    clients_.back()->Start();
    return *clients_.back();
  }
  // Lists every stored message, with a limit of 20000 that is above the 10000 of the flood test. A
  // failed search counts as a test failure and yields an empty list.
  std::vector<store::Message> Stored() {
    auto r = store_->Search(base::Context::Background(), "", {}, 20000, 0);
    EXPECT_TRUE(r.has_value());
    return r ? r->messages : std::vector<store::Message>{};
  }

  // Members are destroyed in reverse order, so the runtime outlives the clients, the queue and its
  // curl client, which all run on it.
  net::Runtime rt_{net::RuntimeOptions::Small()};  // declared first: goes last
  fs::path dir_;
  std::unique_ptr<store::Store> store_;
  cloudsim::Sim sim_;
  // The same token goes into the config and into the Authorization header of the REST test.
  std::string token_ = config::NewLocalToken();
  std::unique_ptr<config::Holder> holder_;
  std::unique_ptr<queue::Queue> queue_;
  std::vector<std::unique_ptr<mqttc::Client>> clients_;
};

// Two valid requests (JSON, and a number in the topic) and three bad ones are sent. Each bad one
// must give exactly one WARN line and nothing stored.
TEST_F(MqttBrokerTest, SendsByJSONAndByTopicNumberAndRefusesBadNumbers) {
  Broker b;
  ASSERT_TRUE(b.Start());
  Observer obs(b, {"home/sms/#"});
  ASSERT_TRUE(obs.Ready());
  log::Capture cap;
  // mqtt:// names the same plain TCP connection as tcp://.
  const std::string url = "mqtt://127.0.0.1:" + std::to_string(b.Port());
  auto& cl = StartClient(b, {}, "", "", url);
  ASSERT_TRUE(obs.WaitLine("0 home/sms/availability online"));
  EXPECT_TRUE(cl.Connected());
  // The log names the broker by the URL as given, scheme included.
  EXPECT_EQ(Count(cap, "level=INFO msg=\"mqtt: connected\" broker=" + url), 1) << cap.All();

  ASSERT_TRUE(Publish(b, "home/sms/send", R"({"receiver":"+491712345678","body":"per JSON"})"));
  ASSERT_TRUE(Publish(b, "home/sms/send/00491712345678", "per Nummer"));
  // 491712345678 has neither +, 00 nor a leading 0, so it is rejected as ambiguous rather than
  // guessed.
  ASSERT_TRUE(Publish(b, "home/sms/send/491712345678", "ambiguous"));
  ASSERT_TRUE(Publish(b, "home/sms/send/0171 2345678", "blank"));
  ASSERT_TRUE(Publish(b, "home/sms/send", "{not json"));
  // Waits for exactly three warnings: ambiguous, blank in the number, and bad JSON.
  ASSERT_TRUE(Eventually([&] { return Count(cap, "level=WARN") == 3; })) << cap.All();
  EXPECT_EQ(Count(cap,
                  "msg=\"mqtt: number in topic rejected (use 00<country>\u2026 or 0\u2026)\" "
                  "topic=home/sms/send/491712345678 err=\"receiver: ambiguous_receiver\""),
            1)
      << cap.All();
  EXPECT_EQ(Count(cap, "topic=\"home/sms/send/0171 2345678\" err=\"receiver: invalid_receiver\""),
            1)
      << cap.All();
  EXPECT_EQ(Count(cap, "msg=\"mqtt: invalid JSON payload\" topic=home/sms/send"), 1);

  // Both +491712345678 and 00491712345678 are stored as the same receiver, +491712345678.
  ASSERT_TRUE(Eventually([&] { return Stored().size() == 2; }));
  for (const auto& m : Stored()) {
    SCOPED_TRACE(m.Body);
    EXPECT_EQ(m.Source, "mqtt");
    EXPECT_EQ(m.Receiver, "+491712345678");
    EXPECT_THAT(m.Body, ::testing::AnyOf("per JSON", "per Nummer"));
    // Waiting for "queued" first ensures both statuses have arrived; ElementsAre then also fixes
    // their order.
    ASSERT_TRUE(obs.WaitLine(StatusLine(m.LocalID, "queued")));
    auto lines = obs.Matching("home/sms/status/" + std::to_string(m.LocalID));
    EXPECT_THAT(lines, ::testing::ElementsAre(StatusLine(m.LocalID, "queued_local"),
                                              StatusLine(m.LocalID, "queued")));
  }
}

// A retained request sitting on the broker before the client subscribes must never be sent,
// neither at first nor after a resubscribe.
TEST_F(MqttBrokerTest, RetainedRequestIsIgnoredAlsoAfterABrokerRestart) {
  Broker b;
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(Publish(b, "home/sms/send", R"({"receiver":"+491712345678","body":"old"})", true));
  log::Capture cap;
  auto& cl = StartClient(b);
  ASSERT_TRUE(Eventually([&] { return Count(cap, "mqtt: ignoring retained message") == 1; }));
  EXPECT_EQ(Count(cap, "msg=\"mqtt: ignoring retained message\" topic=home/sms/send"), 1);
  // The client announces itself with a retained "online" on the availability topic.
  EXPECT_EQ(Retained(b, "home/sms/availability"), "1 online");

  // Cleared, so that only a publication after the restart can bring "online" back.
  ASSERT_TRUE(Publish(b, "home/sms/availability", "", true));
  // With the broker gone, the client must see the loss and report itself disconnected.
  b.Stop();
  ASSERT_TRUE(Eventually([&] { return Count(cap, "msg=\"mqtt: connection lost\"") == 1; }));
  EXPECT_FALSE(cl.Connected());
  ASSERT_TRUE(b.Start());
  // Reconnection may take longer than the default 20 s, so the limit is doubled.
  ASSERT_TRUE(Eventually([&] { return Count(cap, "mqtt: connected") == 2; }, 40s)) << cap.All();
  ASSERT_TRUE(Eventually([&] { return Retained(b, "home/sms/availability") == "1 online"; }));
  // On resubscribing, the broker hands over the retained request again, and it is ignored a second
  // time.
  ASSERT_TRUE(Eventually([&] { return Count(cap, "mqtt: ignoring retained message") == 2; }));

  // Subscribed again: a fresh request goes through, the retained one never did.
  ASSERT_TRUE(Publish(b, "home/sms/send/01712345678", "new"));
  ASSERT_TRUE(Eventually([&] { return Stored().size() == 1; }));
  EXPECT_EQ(Stored()[0].Body, "new");
  EXPECT_EQ(Count(cap, "subscribe failed"), 0);
}

// Stop must leave a retained "offline" before it returns, since it is checked without waiting.
// After Stop, status changes must not be published.
TEST_F(MqttBrokerTest, StopAnnouncesOfflineAndPublishesNothingAfter) {
  Broker b;
  ASSERT_TRUE(b.Start());
  Observer obs(b, {"home/sms/status/#"});
  ASSERT_TRUE(obs.Ready());
  auto& cl = StartClient(b);
  ASSERT_TRUE(Eventually([&] { return cl.Connected(); }));
  ASSERT_TRUE(Eventually([&] { return Retained(b, "home/sms/availability") == "1 online"; }));
  auto before = queue_->Submit(base::Context::Background(), "+491712345678", "before", "rest");
  ASSERT_TRUE(obs.WaitLine(StatusLine(before.message.LocalID, "queued")));

  cl.Stop();
  EXPECT_FALSE(cl.Connected());
  EXPECT_EQ(Retained(b, "home/sms/availability"), "1 offline");
  auto after = queue_->Submit(base::Context::Background(), "+491712345678", "after", "rest");
  ASSERT_FALSE(after.error.has_value());
  // Gives a late status publication time to show up before the observer is checked for its
  // absence.
  std::this_thread::sleep_for(500ms);
  EXPECT_THAT(obs.Matching("home/sms/status/" + std::to_string(after.message.LocalID)),
              ::testing::IsEmpty());
}

// The child never calls Stop. Only the broker can publish "offline" here, by releasing the
// client's last will after the connection dies.
TEST_F(MqttBrokerTest, KilledProcessLeavesItsLastWill) {
  Broker b;
  ASSERT_TRUE(b.Start());
  Proc child({MQTT_KILL_CHILD, b.URL()}, true);
  // One byte is held back, so buf stays null-terminated for the string compare.
  char buf[64] = {};
  ASSERT_GT(::read(child.Out(), buf, sizeof buf - 1), 0);
  ASSERT_EQ(std::string(buf), "connected\n");
  ASSERT_TRUE(Eventually([&] { return Retained(b, "home/sms/availability") == "1 online"; }));
  child.Kill(SIGKILL);
  ASSERT_TRUE(Eventually([&] { return Retained(b, "home/sms/availability") == "1 offline"; }));
}

// With the cloud's send route hanging, four submissions hold all slots. The fifth waits slot_wait
// (300 ms) for one, then is dropped.
TEST_F(MqttBrokerTest, FifthConcurrentRequestWaitsThenIsDropped) {
  cloudsim::Fault hang;
  hang.kind = cloudsim::FaultKind::kHang;
  hang.route = "send";
  ASSERT_TRUE(sim_.SetFault(hang).has_value());
  Broker b;
  ASSERT_TRUE(b.Start());
  log::Capture cap;
  auto& cl = StartClient(b, {.slot_wait = 300ms});
  ASSERT_TRUE(Eventually([&] { return cl.Connected(); }));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Publish(b, "home/sms/send/01712345678", "hanging " + std::to_string(i)));
  }
  // Four submissions hang on the cloud for the queue's 3 s; the fifth gives up after 300 ms.
  ASSERT_TRUE(Eventually([&] { return Count(cap, "too many concurrent submits") == 1; }))
      << cap.All();
  EXPECT_EQ(Count(cap, "level=WARN msg=\"mqtt: too many concurrent submits, dropping message\""),
            1);
  ASSERT_TRUE(Eventually([&] { return Stored().size() == 4; }));
  cl.Stop();
  // Checked after Stop: the dropped request never reaches the store later.
  EXPECT_EQ(Stored().size(), 4u);
}

// The ACL lets gw read requests and write availability and statuses only; dev may do anything.
TEST_F(MqttBrokerTest, UserAndPasswordAgainstAPasswordFile) {
  Accounts acc;
  acc.users = {{"gw", "gw-secret"}, {"dev", "dev-secret"}};
  acc.acl =
      "user gw\ntopic read home/sms/send/#\ntopic write home/sms/availability\n"
      "topic write home/sms/status/#\n\nuser dev\ntopic readwrite #\n";
  Broker b(acc);
  ASSERT_TRUE(b.Start());
  auto dev = Auth("dev", "dev-secret");
  log::Capture cap;
  // A wrong password and no credentials at all must each be refused: two connect failures.
  auto& wrong = StartClient(b, {}, "gw", "not-the-secret");
  auto& anonymous = StartClient(b);
  ASSERT_TRUE(Eventually([&] { return Count(cap, "mqtt: connect failed") == 2; })) << cap.All();
  EXPECT_THAT(cap.All(), HasSubstr("err=\"connection refused: not authorized\""));
  EXPECT_FALSE(wrong.Connected());
  EXPECT_FALSE(anonymous.Connected());
  EXPECT_EQ(wrong.ConnectError(), "connection refused: not authorized");
  // The rejected password must not appear in any log line.
  EXPECT_THAT(cap.All(), ::testing::Not(HasSubstr("not-the-secret")));

  auto& cl = StartClient(b, {}, "gw", "gw-secret");
  ASSERT_TRUE(Eventually([&] { return cl.Connected(); }));
  EXPECT_EQ(cl.ConnectError(), "");
  // Read as dev, because the ACL lets gw only write this topic.
  EXPECT_EQ(Retained(b, "home/sms/availability", dev), "1 online");
  // A national number (leading 0) in the JSON receiver field is accepted, like the one in the
  // topic.
  ASSERT_TRUE(
      Publish(b, "home/sms/send", R"({"receiver":"01712345678","body":"json"})", false, dev));
  ASSERT_TRUE(Publish(b, "home/sms/send/01712345678", "number", false, dev));
  ASSERT_TRUE(Eventually([&] { return Stored().size() == 2; }));
  EXPECT_EQ(Count(cap, "subscribe failed"), 0);
}

// The broker refuses only the exact send topic. The wildcard subscription must still be granted
// and keep working.
TEST_F(MqttBrokerTest, RefusedSubscriptionIsLoggedAndTheOtherStands) {
  RefusingBroker b("home/sms/send");
  log::Capture cap;
  config::MQTTConfig s;
  s.Broker = b.URL();
  s.TopicPrefix = "home/sms";
  clients_.push_back(mqttc::Client::New(*queue_, *queue_, s, rt_));
  clients_.back()->Start();
  ASSERT_TRUE(b.WaitSubscriptions(2));
  // The client subscribes to the exact topic first and to the one-level wildcard second.
  EXPECT_THAT(b.Subscriptions(),
              ::testing::ElementsAre("home/sms/send refused", "home/sms/send/+ granted"));
  ASSERT_TRUE(Eventually([&] { return Count(cap, "mqtt: subscribe failed") == 1; })) << cap.All();
  EXPECT_EQ(Count(cap,
                  "level=WARN msg=\"mqtt: subscribe failed\" topic=home/sms/send "
                  "err=\"subscription refused by the broker\""),
            1)
      << cap.All();
  b.Send("home/sms/send/01712345678", "still subscribed");
  ASSERT_TRUE(Eventually([&] { return Stored().size() == 1; }));
  EXPECT_EQ(Stored()[0].Body, "still subscribed");
  // Clients stop here, before the local broker is destroyed at the end of the test.
  clients_.clear();
}

// A message submitted over the REST API still gets each status published on MQTT: queued_local and
// queued at once, then delivered after a cloud sync.
TEST_F(MqttBrokerTest, MessageSentOverRESTPublishesEachStatus) {
  Broker b;
  ASSERT_TRUE(b.Start());
  Observer obs(b, {"home/sms/status/#"});
  ASSERT_TRUE(obs.Ready());
  auto& cl = StartClient(b);
  ASSERT_TRUE(Eventually([&] { return cl.Connected(); }));
  localapi::Server api(*queue_, *store_, *holder_,
                       [q = queue_.get()](int64_t id) { return q->IdempotencyKey(id); });
  // Port 0 lets the system pick a free port; Addr reports it.
  auto srv = net::Server::Listen(rt_, "127.0.0.1:0", api.Handler());
  ASSERT_TRUE(srv.has_value()) << srv.error().Text();

  Proc curl({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
             "Authorization: Bearer " + token_, "-H", "Content-Type: application/json", "--data",
             R"({"receiver":"+491712345678","body":"via REST"})",
             "http://" + (*srv)->Addr() + "/api/sms/send"},
            true);
  char code[8] = {};
  // -w "%{http_code}" writes only the three-digit HTTP status to stdout.
  ASSERT_EQ(::read(curl.Out(), code, 3), 3);
  EXPECT_EQ(std::string(code), "202");
  ASSERT_TRUE(Eventually([&] { return Stored().size() == 1; }));
  int64_t id = Stored()[0].LocalID;
  ASSERT_TRUE(obs.WaitLine(StatusLine(id, "queued")));

  cloudsync::Syncer sync(cloudsync::Options{.kv = *store_,
                                            .store = *store_,
                                            .config = *holder_,
                                            .queue = *queue_,
                                            .interval = 30s,
                                            .page_size = 500,
                                            .max_pages = 20});
  // Each poll runs one sync and then checks the stored status. A failed sync is reported without
  // ending the polling.
  ASSERT_TRUE(Eventually([&] {
    EXPECT_TRUE(sync.SyncOnce(base::Context::Background()).has_value());
    return store_->Get(base::Context::Background(), id)->Status == "delivered";
  }));
  ASSERT_TRUE(obs.WaitLine(StatusLine(id, "delivered")));
  auto lines = obs.Matching("home/sms/status/" + std::to_string(id));
  // Other statuses may come between queued and delivered, so only the first two lines and the last
  // one are fixed.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], StatusLine(id, "queued_local"));
  EXPECT_EQ(lines[1], StatusLine(id, "queued"));
  EXPECT_EQ(lines.back(), StatusLine(id, "delivered"));
  (*srv)->Shutdown(1s);
}

// A burst of status changes (a page of the status sync) larger than the library's send buffer
// is published whole: what does not fit waits for the buffer to drain.
TEST_F(MqttBrokerTest, BurstBeyondTheSendBufferIsPublishedWhole) {
  Broker b;
  ASSERT_TRUE(b.Start());
  Observer obs(b, {"home/sms/status/#"});
  ASSERT_TRUE(obs.Ready());
  // With a buffer of 2, almost all of the 200 publications must wait for it to drain rather than
  // be lost.
  auto& cl = StartClient(b, {.max_buffered = 2});
  ASSERT_TRUE(Eventually([&] { return cl.Connected(); }));
  const base::Context ctx = base::Context::Background();
  constexpr int kN = 200;
  std::vector<int64_t> ids;
  std::vector<cloud::Message> page;
  for (int i = 0; i < kN; ++i) {
    store::Message m;
    m.CloudID = "burst-" + std::to_string(i);
    m.Receiver = "+491712345678";
    m.Body = "burst";
    m.Source = "rest";
    m.Status = "queued";
    m.Segments = 1;
    m.Encoding = "gsm7";
    m.CreatedAt = m.UpdatedAt = queue_->Now();
    ASSERT_TRUE(store_->Insert(ctx, m).has_value());
    ids.push_back(m.LocalID);
    cloud::Message& c = page.emplace_back();
    c.id = m.CloudID;
    c.status = "delivered";
  }
  // Marking the whole page delivered in one call produces the burst of 200 status notifications at
  // once.
  auto applied = queue_->ApplyCloudPage(ctx, page, queue_->Now());
  ASSERT_TRUE(applied.has_value()) << applied.error().Text();
  auto delivered = [&](const std::vector<std::string>& lines) {
    return std::ranges::count_if(lines, [](const std::string& l) {
      return l.find(R"("status":"delivered")") != std::string::npos;
    });
  };
  // Waits until at least kN delivered lines have arrived; the loop then checks that each id has
  // its own.
  ASSERT_TRUE(obs.WaitFor([&](const auto& lines) { return delivered(lines) >= kN; }));
  auto lines = obs.Lines();
  for (int64_t id : ids) {
    EXPECT_THAT(lines, ::testing::Contains(StatusLine(id, "delivered")));
  }
}

// Every one of 10000 requests must end either stored or dropped with its own "too many concurrent
// submits" line, and the client must stay connected.
TEST_F(MqttBrokerTest, FloodIsEitherSubmittedOrDroppedWithItsLine) {
  Broker b;
  ASSERT_TRUE(b.Start());
  log::Capture cap;
  auto& cl = StartClient(b);
  ASSERT_TRUE(Eventually([&] { return cl.Connected(); }));
  constexpr int kFlood = 10000;
  {
    std::ofstream lines(b.Dir() / "flood.txt");
    for (int i = 0; i < kFlood; ++i) {
      lines << "flood " << i << "\n";
    }
  }
  // -l makes mosquitto_pub send each line of standard input as one QoS 1 message, and the file fed
  // to Proc supplies the 10000 lines.
  Proc pub({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(b.Port()), "-q", "1", "-t",
            "home/sms/send/01712345678", "-l"},
           false, "", (b.Dir() / "flood.txt").string());
  ASSERT_EQ(pub.Wait(), 0);
  auto handled = [&] {
    return Stored().size() + static_cast<size_t>(Count(cap, "too many concurrent submits"));
  };
  ASSERT_TRUE(Eventually([&] { return handled() == kFlood; }, 120s)) << handled();
  EXPECT_TRUE(cl.Connected());
  // The only warnings allowed are the drop warnings.
  EXPECT_EQ(Count(cap, "level=WARN"), Count(cap, "too many concurrent submits"));
}

// Stopping the client mid-stream may drop requests, but each request the client acknowledged must
// be either stored or counted in a drop log line.
TEST_F(MqttBrokerTest, StopUnderAStreamLosesNoRequestTheBrokerHandedOver) {
  // The broker's log shows every request our client acknowledged.
  Broker b({}, "log_type all\nlog_dest stderr");
  ASSERT_TRUE(b.Start());
  log::Capture cap;
  auto& cl = StartClient(b);
  ASSERT_TRUE(Eventually([&] { return cl.Connected(); }));
  // The client id is taken while connected; the broker log names acknowledgements by it.
  const std::string id = cl.ClientID();
  {
    std::ofstream lines(b.Dir() / "stream.txt");
    for (int i = 0; i < 3000; ++i) {
      lines << "stream " << i << "\n";
    }
  }
  Proc pub({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(b.Port()), "-q", "1", "-t",
            "home/sms/send/01712345678", "-l"},
           false, "", (b.Dir() / "stream.txt").string());
  ASSERT_TRUE(Eventually([&] { return Stored().size() >= 100; }));
  // Stop comes before the publisher and broker go, so requests are still arriving when it runs.
  cl.Stop();  // while requests still come in
  pub.Kill(SIGTERM);
  b.Stop();

  // Read only after the broker has stopped, so the log holds every PUBACK.
  std::ifstream log(b.Dir() / "broker.log");
  size_t acked = 0;
  for (std::string line; std::getline(log, line);) {
    acked += line.find("Received PUBACK from " + id) != std::string::npos ? 1 : 0;
  }
  size_t dropped = 0;
  for (const auto& l : cap.Lines()) {
    // 33 is the length of the search text. For a line ending `dropping waiting messages"
    // count=12`, stoul reads 12 and stops at the first non-digit.
    if (auto at = l.find("dropping waiting messages\" count="); at != std::string::npos) {
      dropped += std::stoul(l.substr(at + 33));
    }
  }
  // Stored messages, concurrency drops and drops at Stop must add up to exactly the number
  // acknowledged: none more and none lost.
  const size_t handled = Stored().size() + static_cast<size_t>(Count(cap, "too many concurrent")) + dropped;
  EXPECT_GE(acked, 100u);
  EXPECT_EQ(handled, acked) << "stored " << Stored().size() << ", dropped " << dropped;
}

// True only when the command exits with status 0.
bool Run(const std::vector<std::string>& argv) { return Proc(argv, false).Wait() == 0; }

// An EC P-256 key written without a passphrase (-nodes), so the broker can load it unattended.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};

// A self-signed certificate valid for 2 days, marked as a CA so that it can sign broker
// certificates.
bool MakeCA(const fs::path& dir) {
  std::vector<std::string> argv = {"openssl", "req", "-x509"};
  argv.insert(argv.end(), kNewKey.begin(), kNewKey.end());
  argv.insert(argv.end(), {"-keyout", (dir / "ca.key").string(), "-out", (dir / "ca.pem").string(),
                           "-days", "2", "-subj", "/CN=vantrel test CA", "-addext",
                           "basicConstraints=critical,CA:TRUE"});
  return Run(argv);
}

// A broker certificate (srv.pem, srv.key in dir) from the CA in ca for the subjectAltName san.
bool MakeCert(const fs::path& ca, const fs::path& dir, const std::string& san) {
  // The file holds the subjectAltName extension added when the CA signs the request.
  std::ofstream(dir / "ext.cnf") << "subjectAltName=" << san << "\n";
  std::vector<std::string> req = {"openssl", "req"};
  req.insert(req.end(), kNewKey.begin(), kNewKey.end());
  req.insert(req.end(), {"-keyout", (dir / "srv.key").string(), "-out", (dir / "srv.csr").string(),
                         "-subj", "/CN=broker"});
  // Signs the request with the CA. -CAcreateserial creates the serial file the signing needs.
  return Run(req) && Run({"openssl", "x509", "-req", "-in", (dir / "srv.csr").string(), "-CA",
                          (ca / "ca.pem").string(), "-CAkey", (ca / "ca.key").string(),
                          "-CAcreateserial", "-out", (dir / "srv.pem").string(), "-days", "2",
                          "-extfile", (dir / "ext.cnf").string()});
}

// A certificate from a trusted CA is accepted only if its name matches the host. The same broker
// is refused once the client trusts a different CA.
TEST_F(MqttBrokerTest, TLSChecksTheCertificateAndTheBrokerName) {
  fs::path ca = TempDir("tls-ca"), other = TempDir("tls-other");
  fs::path right = TempDir("tls-right"), wrong = TempDir("tls-wrong");
  ASSERT_TRUE(MakeCA(ca) && MakeCA(other));
  ASSERT_TRUE(MakeCert(ca, right, "IP:127.0.0.1"));
  ASSERT_TRUE(MakeCert(ca, wrong, "DNS:broker.invalid"));
  auto tls = [](const fs::path& d) {
    return "certfile " + (d / "srv.pem").string() + "\nkeyfile " + (d / "srv.key").string() + "\n";
  };
  Broker good({}, tls(right)), misnamed({}, tls(wrong));
  ASSERT_TRUE(good.Start());
  ASSERT_TRUE(misnamed.Start());
  auto url = [](const Broker& b, const std::string& scheme) {
    return scheme + "://127.0.0.1:" + std::to_string(b.Port());
  };

  log::Capture cap;
  // The system trust store, as OpenSSL finds it, holds the test CA.
  ::setenv("SSL_CERT_FILE", (ca / "ca.pem").c_str(), 1);
  // Both ssl and mqtts name TLS connections, and both must connect.
  auto& ssl = StartClient(good, {}, "", "", url(good, "ssl"));
  auto& mqtts = StartClient(good, {}, "", "", url(good, "mqtts"));
  auto& name = StartClient(misnamed, {}, "", "", url(misnamed, "ssl"));
  ASSERT_TRUE(Eventually([&] { return ssl.Connected() && mqtts.Connected(); })) << cap.All();
  // Exactly one failure: the broker whose certificate names another host.
  ASSERT_TRUE(Eventually([&] { return Count(cap, "mqtt: connect failed") == 1; })) << cap.All();
  EXPECT_FALSE(name.Connected());
  ::setenv("SSL_CERT_FILE", (other / "ca.pem").c_str(), 1);  // another CA only
  auto& untrusted = StartClient(good, {}, "", "", url(good, "ssl"));
  // The second failure is this client, whose trust store lacks the signing CA.
  ASSERT_TRUE(Eventually([&] { return Count(cap, "mqtt: connect failed") == 2; })) << cap.All();
  EXPECT_FALSE(untrusted.Connected());
  ::unsetenv("SSL_CERT_FILE");
  // Clients stop before the local brokers are destroyed and before the certificate directories are
  // removed.
  clients_.clear();
  for (const auto& d : {ca, other, right, wrong}) {
    fs::remove_all(d);
  }
}

}  // namespace
}  // namespace vantrel::mqtttest
