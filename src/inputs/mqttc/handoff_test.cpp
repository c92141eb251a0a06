#include "inputs/mqttc/handoff.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace vantrel::mqttc {
namespace {

using namespace std::chrono_literals;

// Tasks that block until opened; counts how many started and how many were dropped.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int started = 0;
  int finished = 0;
  int dropped = 0;
  std::vector<int> order;

  HandOff::Task Blocking(int id) {
    return [this, id] {
      std::unique_lock lock(mu);
      ++started;
      order.push_back(id);
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      ++finished;
      cv.notify_all();
    };
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void Drop() {
    std::lock_guard lock(mu);
    ++dropped;
    cv.notify_all();
  }
  // Waits (bounded, so a lost task fails instead of hanging) until pred holds.
  template <class P>
  bool Until(P pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, pred);
  }
};

TEST(HandOffTest, FourRunAtOnceAndWaitingTasksFollowInOrder) {
  net::WorkerPool pool(16, 1s);
  Gate g;
  HandOff h(pool, {.slots = 4, .wait = 30s, .max_waiting = 8}, [&] { g.Drop(); });
  for (int i = 0; i < 7; ++i) {
    h.Offer(g.Blocking(i));
  }
  ASSERT_TRUE(g.Until([&] { return g.started == 4; }));
  // The pool has threads to spare: only the slots hold the other three back.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(g.started, 4);
  g.Open();
  ASSERT_TRUE(g.Until([&] { return g.finished == 7; }));
  EXPECT_EQ(std::vector<int>(g.order.begin() + 4, g.order.end()), (std::vector<int>{4, 5, 6}));
  EXPECT_EQ(g.dropped, 0);
}

TEST(HandOffTest, FifthIsDroppedWhenNoSlotFreesInTime) {
  net::WorkerPool pool(16, 1s);
  Gate g;
  HandOff h(pool, {.slots = 4, .wait = 100ms, .max_waiting = 8}, [&] { g.Drop(); });
  for (int i = 0; i < 5; ++i) {
    h.Offer(g.Blocking(i));
  }
  ASSERT_TRUE(g.Until([&] { return g.dropped == 1; }));
  g.Open();
  ASSERT_TRUE(g.Until([&] { return g.finished == 4; }));
  h.Stop();
  EXPECT_EQ(g.started, 4);
}

TEST(HandOffTest, FloodBeyondTheWaitingBoundIsDroppedAtOnce) {
  net::WorkerPool pool(16, 1s);
  Gate g;
  HandOff h(pool, {.slots = 4, .wait = 30s, .max_waiting = 10}, [&] { g.Drop(); });
  for (int i = 0; i < 10000; ++i) {
    h.Offer(g.Blocking(i));
  }
  ASSERT_TRUE(g.Until([&] { return g.started == 4; }));
  EXPECT_EQ(g.dropped, 10000 - 4 - 10);
  g.Open();
  ASSERT_TRUE(g.Until([&] { return g.finished == 14; }));
}

TEST(HandOffTest, StopDropsWaitingTasksAndWaitsForRunningOnes) {
  net::WorkerPool pool(16, 1s);
  Gate g;
  HandOff h(pool, {.slots = 4, .wait = 30s, .max_waiting = 8}, [&] { g.Drop(); });
  for (int i = 0; i < 6; ++i) {
    h.Offer(g.Blocking(i));
  }
  ASSERT_TRUE(g.Until([&] { return g.started == 4; }));
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    g.Open();
  });
  size_t dropped = h.Stop();
  int started = 0;
  {
    std::lock_guard lock(g.mu);
    started = g.started;
    EXPECT_EQ(g.finished, started);  // Stop returned only after the running ones
  }
  // The two waiting ones were dropped, unless the gate opened first and slots took them.
  EXPECT_EQ(static_cast<size_t>(started) + dropped, 6u);
  opener.join();
  h.Offer(g.Blocking(99));  // after Stop: neither run nor counted as a drop
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(g.started, started);
  EXPECT_EQ(g.dropped, 0);
}

TEST(HandOffTest, TasksAPoolDropsUnrunGiveTheirSlotsBack) {
  net::WorkerPool pool(16, 1s);
  pool.Stop();
  Gate g;
  HandOff h(pool, {.slots = 4, .wait = 30s, .max_waiting = 8}, [&] { g.Drop(); });
  for (int i = 0; i < 4; ++i) {
    h.Offer(g.Blocking(i));
  }
  h.Stop();  // would wait forever for slots that were never given back
  EXPECT_EQ(g.started, 0);
}

}  // namespace
}  // namespace vantrel::mqttc
