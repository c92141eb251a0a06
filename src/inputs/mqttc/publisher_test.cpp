/*
 * Tests the Publisher against a recording sink that can be held shut, as a stalled broker
 * connection would be. The tests check that ids arrive in order and in a few batches, that a stuck
 * sink neither blocks Add nor lets the backlog grow past max_pending, and that Stop hands over
 * what is pending and nothing afterwards.
 */
#include "inputs/mqttc/publisher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

namespace vantrel::mqttc {
namespace {

using namespace std::chrono_literals;

Status At(int64_t id) { return {.id = id, .status = "sent", .error_code = ""}; }

// A sink that records every status it gets and can be held, as a stalled broker connection.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  // While true, the sink blocks inside its call until Release, which keeps the publisher's thread
  // busy.
  bool hold = false;
  // Set while a batch is inside the sink, so a test can wait until the publisher's thread is stuck
  // there.
  bool inside = false;
  std::vector<int64_t> ids;
  int batches = 0;

  Publisher::Sink Fn() {
    return [this](const std::vector<Status>& batch) {
      std::unique_lock lock(mu);
      inside = true;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
      for (const auto& s : batch) {
        ids.push_back(s.id);
      }
      ++batches;
      inside = false;
      cv.notify_all();
    };
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  template <class P>
  bool Until(P pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, pred);
  }
};

TEST(PublisherTest, ChangesArriveInOrderAndInBatches) {
  Sink sink;
  Publisher p(sink.Fn(), {.max_pending = 1000, .linger = 20ms});
  for (int64_t i = 1; i <= 500; ++i) {
    ASSERT_TRUE(p.Add({.id = i, .status = "sent", .error_code = ""}));
  }
  ASSERT_TRUE(sink.Until([&] { return sink.ids.size() == 500; }));
  std::vector<int64_t> want(500);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(sink.ids, want);
  // With a 20 ms linger, the 500 quick Adds gather into a few batches instead of one sink call
  // each.
  EXPECT_LT(sink.batches, 10);  // one run of changes, not one wake-up per change
}

TEST(PublisherTest, StalledSinkNeverHoldsTheWriterAndTheBacklogIsBounded) {
  Sink sink;
  sink.hold = true;
  Publisher p(sink.Fn(), {.max_pending = 10, .linger = 1ms});
  ASSERT_TRUE(p.Add(At(1)));
  ASSERT_TRUE(sink.Until([&] { return sink.inside; }));
  int accepted = 0;
  for (int64_t i = 2; i < 100; ++i) {
    accepted += p.Add(At(i)) ? 1 : 0;  // returns at once although the sink is stuck
  }
  // Id 1 already left pending_ for the held sink, so ids 2 to 11 fill max_pending = 10 and the
  // remaining 88 are refused.
  EXPECT_EQ(accepted, 10);
  sink.Release();
  // The 1 held id plus the 10 accepted ones.
  ASSERT_TRUE(sink.Until([&] { return sink.ids.size() == 11; }));
}

TEST(PublisherTest, StopHandsOverWhatIsPendingAndNothingAfter) {
  Sink sink;
  sink.hold = true;
  Publisher p(sink.Fn(), {.max_pending = 100, .linger = 1ms});
  ASSERT_TRUE(p.Add(At(1)));
  ASSERT_TRUE(sink.Until([&] { return sink.inside; }));
  ASSERT_TRUE(p.Add(At(2)));  // pending while the sink is busy
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    sink.Release();
  });
  // Blocks until the releaser frees the sink; the thread then sees stopping_ and hands over id 2
  // without lingering.
  p.Stop();
  releaser.join();
  {
    std::lock_guard lock(sink.mu);
    EXPECT_EQ(sink.ids, (std::vector<int64_t>{1, 2}));
  }
  EXPECT_FALSE(p.Add(At(3)));
  // A second Stop returns at once; the sleep gives any late batch a chance to show up.
  p.Stop();
  std::this_thread::sleep_for(20ms);
  std::lock_guard lock(sink.mu);
  EXPECT_EQ(sink.ids.size(), 2u);
}

}  // namespace
}  // namespace vantrel::mqttc
