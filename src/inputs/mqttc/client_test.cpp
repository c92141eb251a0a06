/*
 * Tests the MQTT client without a broker, against a fake queue that records every submission and
 * can hold it until released. Requests are fed straight into OnMessage, and each test checks the
 * recorded calls, the captured log lines or the connection state. Holding submissions in the fake
 * lets the tests fill the 4 submission slots and watch requests wait, get dropped, and Stop wait
 * for them. Connecting is only tried against a closed loopback port or against broker addresses
 * the client refuses, so no test ever connects.
 */
#include "inputs/mqttc/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "queue/errors.hpp"

namespace vantrel::mqttc {
namespace {

using namespace std::chrono_literals;

// The queue as the client sees it. Submissions are recorded and can be held until released; an
// asynchronous one waits for that on a worker, as the real one awaits the store and the cloud.
class FakeQueue : public queue::Subscribable, public queue::AsyncSubmitter {
 public:
  // rt_ is only used by SubmitAsync to run the blocking Submit on a runtime worker, so the runtime
  // must outlive the fake.
  explicit FakeQueue(net::Runtime& rt) : rt_(rt) {}
  // One recorded submission: deadline and cancellable tell whether the context carried a deadline
  // and a stop token that can be signalled.
  struct Call {
    std::string receiver, body, source;
    bool deadline = false;
    bool cancellable = false;
  };

  // Records the call and counts it in inside before blocking, so a test waiting on inside sees a
  // held submission. It notifies both before and after the wait so that predicates on calls or
  // inside get rechecked. throws and result only take effect after release.
  queue::SubmitResult Submit(const base::Context& ctx, std::string_view receiver,
                             std::string_view body, std::string_view source) override {
    std::unique_lock lock(mu);
    calls.push_back({std::string(receiver), std::string(body), std::string(source),
                     ctx.Deadline().has_value(), ctx.Token().stop_possible()});
    ++inside;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    --inside;
    cv.notify_all();
    if (throws) {
      throw std::runtime_error("broken queue");
    }
    return result;
  }
  // Runs the blocking Submit on a runtime worker, so a held submission ties up a worker thread
  // rather than the thread that awaits it.
  boost::asio::awaitable<queue::SubmitResult> SubmitAsync(const base::Context& ctx,
                                                          const std::string& receiver,
                                                          const std::string& body,
                                                          const std::string& source,
                                                          const std::string&) override {
    auto submit = [&] { return Submit(ctx, receiver, body, source); };
    queue::SubmitResult r = co_await rt_.OnWorker(std::move(submit));
    co_return r;
  }
  // Drops the last argument and records the call like Submit.
  queue::SubmitResult SubmitNote(const base::Context& ctx, std::string_view receiver,
                                 std::string_view body, std::string_view source,
                                 std::string_view) override {
    return Submit(ctx, receiver, body, source);
  }
  // Stores each callback under a new key, and the returned function erases only that key under mu,
  // so subs.size() counts the subscriptions still open.
  std::function<void()> Subscribe(queue::Subscriber cb) override {
    std::lock_guard lock(mu);
    int n = next++;
    subs[n] = std::move(cb);
    return [this, n] {
      std::lock_guard lock(mu);
      subs.erase(n);
    };
  }

  // Clears hold for the current submissions and for all later ones; nothing sets it again.
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  // Waits up to 20 s under mu, rechecking pred on each notify. It returns false on timeout, so
  // ASSERT_TRUE fails instead of the test hanging.
  template <class P>
  bool Until(P pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, pred);
  }
  size_t Calls() {
    std::lock_guard lock(mu);
    return calls.size();
  }

  // Public and guarded by mu. Tests read calls directly only once Stop has returned or Until has
  // seen the state.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;
  std::map<int, queue::Subscriber> subs;
  int next = 0;
  int inside = 0;
  bool hold = false;
  bool throws = false;
  queue::SubmitResult result;

 private:
  net::Runtime& rt_;
};

// The default broker is port 1 on loopback, and tests that never call Start never connect. The
// slashes around the prefix are not part of the topics: requests use "home/sms/…", and Prefix() is
// expected to give "home/sms".
config::MQTTConfig Settings(std::string broker = "tcp://127.0.0.1:1") {
  config::MQTTConfig s;
  s.Enabled = true;
  s.Broker = std::move(broker);
  s.TopicPrefix = "/home/sms/";
  return s;
}

// Counts lines that contain msg, not occurrences, so a line that holds msg twice counts once.
int Count(const log::Capture& cap, std::string_view msg) {
  int n = 0;
  for (const auto& l : cap.Lines()) {
    n += l.find(msg) != std::string::npos ? 1 : 0;
  }
  return n;
}

// Builds n topic levels, e.g. Levels(3) is "1/1/1/", a string of 2n characters.
std::string Levels(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += "1/";
  }
  return s;
}

class MqttClientTest : public ::testing::Test {
 protected:
  // q_ is declared after rt_, so it is built after the runtime and destroyed before it, as its
  // reference requires.
  net::Runtime rt_{net::RuntimeOptions::Small()};
  FakeQueue q_{rt_};
};

// Each case gets a fresh client and log capture. The nesting cases differ in size: 40,000 bytes
// reach the JSON parser and are rejected there, while 200,000 bytes are rejected for size before
// parsing.
TEST_F(MqttClientTest, RequestsReachTheQueueOrAreRefusedWithTheirLogLine) {
  struct Case {
    std::string name;
    Received in;
    std::string receiver, body;  // the submission, or none when the log line is set
    std::string line;
  };
  // clang-format off
  Case cases[] = {
      {"json", {"home/sms/send", R"({"receiver":"+491712345678","body":"Hi","x":[1]})"},
       "+491712345678", "Hi", ""},
      {"json keys any case", {"home/sms/send", R"({"Receiver":"0171","BODY":"b"})"},
       "0171", "b", ""},
      {"json without body", {"home/sms/send", R"({"receiver":"+491712345678"})"},
       "+491712345678", "", ""},
      {"number topic, body untrimmed", {"home/sms/send/00491712345678", " Hallo \n"},
       "+491712345678", " Hallo \n", ""},
      {"national number", {"home/sms/send/01712345678", "x"}, "+491712345678", "x", ""},
      {"invalid utf-8 passed on", {"home/sms/send/01712345678", "a\xff"},
       "+491712345678", "a\xff", ""},
      {"not json", {"home/sms/send", "hello"}, "", "", "mqtt: invalid JSON payload"},
      {"trailing bytes", {"home/sms/send", R"({"receiver":"1","body":"b"} x)"}, "", "",
       "mqtt: invalid JSON payload"},
      {"wrong type", {"home/sms/send", R"({"receiver":491712345678,"body":"b"})"}, "", "",
       "mqtt: invalid JSON payload"},
      {"deep nesting", {"home/sms/send", std::string(20000, '[') + std::string(20000, ']')},
       "", "", "mqtt: invalid JSON payload"},
      {"deeper nesting", {"home/sms/send", std::string(100000, '[') + std::string(100000, ']')},
       "", "", "mqtt: payload too large, dropping message"},
      {"ambiguous number", {"home/sms/send/491712345678", "x"}, "", "",
       "mqtt: number in topic rejected (use 00<country>\u2026 or 0\u2026)"},
      {"blank in number", {"home/sms/send/0171 2345678", "x"}, "", "",
       "err=\"receiver: invalid_receiver\""},
      {"empty number", {"home/sms/send/", "x"}, "", "", "mqtt: number in topic rejected"},
      {"10,000 levels", {"home/sms/send/" + Levels(10000), "x"}, "", "",
       "mqtt: number in topic rejected"},
      {"retained", {"home/sms/send", R"({"receiver":"+491712345678","body":"b"})", true}, "", "",
       "mqtt: ignoring retained message"},
      {"too large", {"home/sms/send/01712345678", std::string(65537, 'a')}, "", "",
       "mqtt: payload too large, dropping message"},
  };
  // clang-format on
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture cap;
    auto cl = Client::New(q_, q_, Settings(), rt_);
    size_t before = q_.Calls();
    cl->OnMessage(c.in);
    cl->Stop();  // waits for the submission
    if (c.line.empty()) {
      // calls accumulates across cases, so the count is checked against before plus exactly one.
      ASSERT_EQ(q_.Calls(), before + 1);
      const auto& call = q_.calls.back();
      EXPECT_EQ(call.receiver, c.receiver);
      EXPECT_EQ(call.body, c.body);
      EXPECT_EQ(call.source, "mqtt");
      // Submissions carry a deadline but no stop token that can be signalled, so Stop cannot
      // cancel one that is already running.
      EXPECT_TRUE(call.deadline);
      EXPECT_FALSE(call.cancellable);
      EXPECT_EQ(cap.Lines().size(), 0u) << cap.All();
    } else {
      EXPECT_EQ(q_.Calls(), before);
      EXPECT_EQ(Count(cap, c.line), 1) << cap.All();
    }
  }
}

// Topics that only share a prefix with the send topic, or that are the client's own status and
// availability topics, give neither a submission nor a log line.
TEST_F(MqttClientTest, OtherTopicsAreDroppedSilently) {
  log::Capture cap;
  auto cl = Client::New(q_, q_, Settings(), rt_);
  for (std::string topic :
       {"home/sms/sendx", "home/sms/status/1", "other/send", "home/sms", "home/sms/availability"}) {
    cl->OnMessage({topic, R"({"receiver":"+491712345678","body":"b"})"});
  }
  cl->Stop();
  EXPECT_EQ(q_.Calls(), 0u);
  EXPECT_EQ(cap.All(), "");
}

TEST_F(MqttClientTest, QueueRefusalIsLoggedAsSubmitFailed) {
  q_.result.error = queue::MakeValidationError("body_empty");
  log::Capture cap;
  auto cl = Client::New(q_, q_, Settings(), rt_);
  cl->OnMessage({"home/sms/send", R"({"receiver":"+491712345678"})"});
  cl->Stop();
  ASSERT_EQ(Count(cap, "mqtt: submit failed"), 1) << cap.All();
  // The queue's error text must appear in the failure line.
  EXPECT_NE(cap.All().find(q_.result.error->Text()), std::string::npos) << cap.All();
}

TEST_F(MqttClientTest, FailingSubmissionsGiveTheirSlotsBack) {
  // Every submission throws after it is recorded. Unless each throw frees its slot, only 4 of the
  // 9 requests would ever reach the queue.
  q_.throws = true;
  log::Capture cap;
  auto cl = Client::New(q_, q_, Settings(), rt_);
  for (int i = 0; i < 9; ++i) {
    cl->OnMessage({"home/sms/send/01712345678", "m"});
  }
  // Two rounds beyond the 4 slots: each failure let the next waiting request in.
  ASSERT_TRUE(q_.Until([&] { return q_.calls.size() == 9; }));
  cl->Stop();
  EXPECT_EQ(Count(cap, "mqtt: submit failed"), 9) << cap.All();
  EXPECT_EQ(Count(cap, "too many concurrent submits"), 0);
}

TEST_F(MqttClientTest, FifthConcurrentRequestWaitsThenIsDropped) {
  q_.hold = true;
  log::Capture cap;
  // With all 4 slots held, the fifth request waits 200 ms for a slot and is then dropped. The loop
  // below polls for that line for up to about 5 s.
  auto cl = Client::New(q_, q_, Settings(), rt_, {.slot_wait = 200ms});
  for (int i = 0; i < 5; ++i) {
    cl->OnMessage({"home/sms/send/01712345678", "m" + std::to_string(i)});
  }
  ASSERT_TRUE(q_.Until([&] { return q_.inside == 4; }));
  for (int i = 0; i < 1000 && Count(cap, "too many concurrent submits") == 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(Count(cap, "mqtt: too many concurrent submits, dropping message"), 1);
  q_.Release();
  cl->Stop();
  // The dropped fifth request never reaches the queue, even after Release.
  EXPECT_EQ(q_.Calls(), 4u);
}

TEST_F(MqttClientTest, WaitingRequestGetsTheSlotThatFrees) {
  q_.hold = true;
  // Uses the default 30 s slot wait. The fifth request gets the slot freed by Release, and body
  // "m4" shows that the waiting one ran last. The destructor stops the client.
  auto cl = Client::New(q_, q_, Settings(), rt_);
  for (int i = 0; i < 5; ++i) {
    cl->OnMessage({"home/sms/send/01712345678", "m" + std::to_string(i)});
  }
  ASSERT_TRUE(q_.Until([&] { return q_.inside == 4; }));
  q_.Release();
  ASSERT_TRUE(q_.Until([&] { return q_.calls.size() == 5 && q_.inside == 0; }));
  EXPECT_EQ(q_.calls.back().body, "m4");
}

TEST_F(MqttClientTest, FloodIsBoundedAndEveryDropIsLogged) {
  q_.hold = true;
  log::Capture cap;
  // All 4 slots stay held while 10,000 requests arrive, so nearly all of them must be dropped at
  // once instead of queueing without bound.
  auto cl = Client::New(q_, q_, Settings(), rt_);
  for (int i = 0; i < 10000; ++i) {
    cl->OnMessage({"home/sms/send/01712345678", "flood"});
  }
  ASSERT_TRUE(q_.Until([&] { return q_.inside == 4; }));
  // Counted while all 4 are held. The later equality shows that no request was dropped after this
  // point and that every waiting one ran.
  int dropped = Count(cap, "mqtt: too many concurrent submits");
  q_.Release();
  // 4 running and a bounded number waiting; the rest dropped at once, each with its line.
  EXPECT_GT(dropped, 9000);
  EXPECT_TRUE(q_.Until([&] { return q_.calls.size() + dropped == 10000u && q_.inside == 0; }));
  cl->Stop();
  // No "stopped" line means nothing was still waiting when Stop ran.
  EXPECT_EQ(Count(cap, "mqtt: stopped"), 0);
}

// A loopback port with nothing listening.
int ClosedPort() {
  // Binding port 0 lets the kernel choose a free port, which is read back before the socket
  // closes, so nothing is listening on it when the client connects.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST_F(MqttClientTest, UnreachableBrokerKeepsTryingUntilStopped) {
  log::Capture cap;
  auto cl = Client::New(q_, q_, Settings("tcp://127.0.0.1:" + std::to_string(ClosedPort())), rt_,
                        {.retry = 20ms});
  EXPECT_EQ(cl->Prefix(), "home/sms");
  EXPECT_EQ(cl->ClientID(), "");
  cl->Start();
  EXPECT_TRUE(std::regex_match(cl->ClientID(), std::regex("vantrel-[0-9a-f]{8}")))
      << cl->ClientID();
  // Start opens exactly one queue subscription.
  EXPECT_EQ(q_.subs.size(), 1u);
  // Statuses while disconnected are dropped, from any thread, also while Stop runs.
  std::atomic<bool> done{false};
  // Calls the subscribers under q_.mu, which Stop's unsubscribe also takes, so statuses keep
  // arriving right up until the subscription ends.
  std::thread notifier([&] {
    store::Message m;
    m.LocalID = 1;
    while (!done) {
      std::lock_guard lock(q_.mu);
      for (auto& [n, cb] : q_.subs) {
        cb(m);
      }
    }
  });
  for (int i = 0; i < 400 && Count(cap, "mqtt: connect failed") == 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(100ms);  // several more attempts, each logged only once
  EXPECT_FALSE(cl->Connected());
  EXPECT_EQ(cl->ConnectError(), "TCP/TLS connect failure");
  cl->Stop();
  done = true;
  notifier.join();
  EXPECT_FALSE(cl->Connected());
  EXPECT_EQ(q_.subs.size(), 0u);
  // Many failed attempts still give a single "connect failed" line.
  EXPECT_EQ(Count(cap, "mqtt: connect failed"), 1) << cap.All();
  EXPECT_THAT(cap.All(), ::testing::HasSubstr("err=\"TCP/TLS connect failure\""));
  // A second client gets its own ID at Start.
  auto other = Client::New(q_, q_, Settings(), rt_);
  other->Start();
  EXPECT_NE(other->ClientID(), cl->ClientID());
}

TEST_F(MqttClientTest, UnusableBrokerAddressIsLoggedNotFatal) {
  // Neither scheme is accepted. Start logs one error and records the reason without throwing or
  // retrying.
  for (std::string broker : {"http://127.0.0.1:1883", "unix:///tmp/x"}) {
    log::Capture cap;
    auto cl = Client::New(q_, q_, Settings(broker), rt_);
    cl->Start();
    EXPECT_FALSE(cl->Connected());
    EXPECT_EQ(Count(cap, "level=ERROR msg=\"mqtt: broker address not usable\""), 1) << cap.All();
    EXPECT_EQ(cl->ConnectError(),
              "broker address not usable (use tcp://, mqtt://, ssl:// or mqtts://)");
    cl->Stop();
  }
}

TEST_F(MqttClientTest, StopWaitsForRunningSubmissionsAndNothingRunsAfter) {
  // 8 requests: 4 held in their slots and 4 waiting. The releaser frees the held ones 100 ms
  // later, while Stop is waiting for them.
  q_.hold = true;
  auto cl = Client::New(q_, q_, Settings(), rt_);
  for (int i = 0; i < 8; ++i) {
    cl->OnMessage({"home/sms/send/01712345678", "m"});
  }
  ASSERT_TRUE(q_.Until([&] { return q_.inside == 4; }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    q_.Release();
  });
  log::Capture cap;
  cl->Stop();
  {
    std::lock_guard lock(q_.mu);
    // Stop has returned only after every running submission has left the queue.
    EXPECT_EQ(q_.inside, 0);
  }
  // Each request either ran or was dropped by Stop, which says how many.
  std::smatch dropped;
  std::string all = cap.All();
  size_t n =
      std::regex_search(all, dropped,
                        std::regex("mqtt: stopped, dropping waiting messages\" count=(\\d+)"))
          ? std::stoul(dropped[1])
          : 0;
  EXPECT_EQ(q_.Calls() + n, 8u) << all;
  size_t calls = q_.Calls();
  // Destroys the client and builds a new one. No further calls arriving afterwards shows that no
  // waiting request ran after Stop.
  cl.reset();
  cl = Client::New(q_, q_, Settings(), rt_);  // reuses the freed memory, if anything were left
  std::this_thread::sleep_for(50ms);
  releaser.join();
  EXPECT_EQ(q_.Calls(), calls);
}

}  // namespace
}  // namespace vantrel::mqttc
