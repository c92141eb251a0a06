// Clients started and stopped again and again against a real broker while requests pour in and
// statuses are announced from other threads. Run under ASan: after Stop returns nothing of the
// client may run, submit or touch freed memory.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <random>

#include "base/log.hpp"
#include "inputs/mqttc/client.hpp"
#include "mqtt_peers.hpp"

namespace vantrel::mqtttest {
namespace {

// Counts submissions, and those that arrive while no client should be running.
class CountingQueue : public queue::Subscribable, public queue::AsyncSubmitter {
 public:
  // A submission that takes a while without holding a thread, as the real one awaits the cloud.
  boost::asio::awaitable<queue::SubmitResult> SubmitAsync(const base::Context&, const std::string&,
                                                          const std::string&, const std::string&,
                                                          const std::string&) override {
    if (!running) {
      ++late;
    }
    ++submitted;
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                std::chrono::microseconds(200));
    co_await t.async_wait(boost::asio::use_awaitable);
    if (!running) {
      ++late;  // the client must not let go of its slot before this returns
    }
    co_return queue::SubmitResult{};
  }
  queue::SubmitResult Submit(const base::Context&, std::string_view, std::string_view,
                             std::string_view) override {
    if (!running) {
      ++late;
    }
    ++submitted;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return {};
  }
  queue::SubmitResult SubmitNote(const base::Context& c, std::string_view r, std::string_view b,
                                 std::string_view s, std::string_view) override {
    return Submit(c, r, b, s);
  }
  std::function<void()> Subscribe(queue::Subscriber cb) override {
    std::lock_guard lock(mu);
    int n = next++;
    subs[n] = std::make_shared<queue::Subscriber>(std::move(cb));
    return [this, n] {
      std::lock_guard lock(mu);
      subs.erase(n);
    };
  }
  // Tells every subscriber outside the lock, as the queue does: a callback may still run just
  // after its subscription ended.
  void Notify(const store::Message& m) {
    std::vector<std::shared_ptr<queue::Subscriber>> copy;
    {
      std::lock_guard lock(mu);
      for (auto& [n, cb] : subs) {
        copy.push_back(cb);
      }
    }
    for (auto& cb : copy) {
      (*cb)(m);
    }
  }

  std::atomic<bool> running{false};
  std::atomic<int> submitted{0};
  std::atomic<int> late{0};
  std::mutex mu;
  std::map<int, std::shared_ptr<queue::Subscriber>> subs;
  int next = 0;
};

TEST(MqttLifetimeTest, StartStopUnderTrafficLeavesNothingRunning) {
  log::SetSink([](std::string_view) {});  // floods log a line per dropped request
  Broker b;
  ASSERT_TRUE(b.Start());
  CountingQueue q;
  net::Runtime rt(net::RuntimeOptions::Small());
  std::atomic<bool> done{false};

  std::thread notifier([&] {
    store::Message m;
    m.Status = "queued";
    while (!done) {
      ++m.LocalID;
      q.Notify(m);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  {
    std::ofstream lines(b.Dir() / "burst.txt");
    for (int i = 0; i < 500; ++i) {
      lines << "burst " << i << "\n";
    }
  }
  std::thread publisher([&] {
    while (!done) {
      Proc pub({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(b.Port()), "-q", "1", "-t",
                "home/sms/send/01712345678", "-l"},
               false, "", (b.Dir() / "burst.txt").string());
      pub.Wait();
    }
  });

  std::mt19937 rng(std::random_device{}());
  config::MQTTConfig s;
  s.Enabled = true;
  s.Broker = b.URL();
  s.TopicPrefix = "home/sms";
  int connected = 0;
  for (int round = 0; round < 25; ++round) {
    q.running = true;
    auto client = mqttc::Client::New(q, q, s, rt);
    client->Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    connected += client->Connected() ? 1 : 0;
    client->Stop();
    q.running = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client.reset();
  }
  done = true;
  publisher.join();
  notifier.join();
  EXPECT_GT(connected, 0);
  EXPECT_GT(q.submitted.load(), 0);
  EXPECT_EQ(q.late.load(), 0);
  log::SetSink(nullptr);
}

}  // namespace
}  // namespace vantrel::mqtttest
