#include "inputs/mqttc/handoff.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace vantrel::mqttc {
namespace {

using namespace std::chrono_literals;

// Tasks that keep their slot until the gate opens, as a submission keeps it until answered;
// records which started and how many were dropped.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<int> started;
  std::deque<HandOff::Slot> held;
  int dropped = 0;

  HandOff::Task Holding(int id) {
    return [this, id](HandOff::Slot slot) {
      std::lock_guard lock(mu);
      started.push_back(id);
      cv.notify_all();
      if (!open) {
        held.push_back(std::move(slot));
      }
    };  // an open gate gives the slot back here, after the lock
  }
  // Gives every held slot back, outside the lock: that starts the tasks waiting for them.
  void Open() {
    std::deque<HandOff::Slot> release;
    {
      std::lock_guard lock(mu);
      open = true;
      release.swap(held);
    }
  }
  void Drop() {
    std::lock_guard lock(mu);
    ++dropped;
    cv.notify_all();
  }
  size_t Started() {
    std::lock_guard lock(mu);
    return started.size();
  }
  // Waits (bounded, so a lost task fails instead of hanging) until pred holds.
  template <class P>
  bool Until(P pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, pred);
  }
};

TEST(HandOffTest, FourHoldSlotsAndWaitingTasksFollowInOrder) {
  Gate g;
  HandOff h({.slots = 4, .wait = 30s, .max_waiting = 8}, [&] { g.Drop(); });
  for (int i = 0; i < 7; ++i) {
    h.Offer(g.Holding(i));
  }
  EXPECT_EQ(g.started, (std::vector<int>{0, 1, 2, 3}));  // started on the offering thread
  g.Open();
  EXPECT_EQ(g.started, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(g.dropped, 0);
  h.Stop();
}

TEST(HandOffTest, FifthIsDroppedWhenNoSlotFreesInTime) {
  Gate g;
  HandOff h({.slots = 4, .wait = 100ms, .max_waiting = 8}, [&] { g.Drop(); });
  for (int i = 0; i < 5; ++i) {
    h.Offer(g.Holding(i));
  }
  ASSERT_TRUE(g.Until([&] { return g.dropped == 1; }));
  g.Open();
  h.Stop();
  EXPECT_EQ(g.Started(), 4u);
}

// The wait of a later task still ends on time after the one before it got a slot.
TEST(HandOffTest, LaterWaitEndsAfterAnEarlierOneGotASlot) {
  Gate g;
  HandOff h({.slots = 1, .wait = 300ms, .max_waiting = 8}, [&] { g.Drop(); });
  for (int i = 0; i < 3; ++i) {
    h.Offer(g.Holding(i));
  }
  {
    HandOff::Slot first;
    {
      std::lock_guard lock(g.mu);
      first = std::move(g.held.front());
      g.held.pop_front();
    }
  }  // given back here: task 1 starts and keeps the slot
  ASSERT_TRUE(g.Until([&] { return g.dropped == 1; }));
  EXPECT_EQ(g.started, (std::vector<int>{0, 1}));
  g.Open();
  h.Stop();
}

TEST(HandOffTest, FloodBeyondTheWaitingBoundIsDroppedAtOnce) {
  Gate g;
  HandOff h({.slots = 4, .wait = 30s, .max_waiting = 10}, [&] { g.Drop(); });
  for (int i = 0; i < 10000; ++i) {
    h.Offer(g.Holding(i));
  }
  EXPECT_EQ(g.Started(), 4u);
  EXPECT_EQ(g.dropped, 10000 - 4 - 10);
  g.Open();
  EXPECT_EQ(g.Started(), 14u);
}

TEST(HandOffTest, StopDropsWaitingTasksAndWaitsForEverySlot) {
  Gate g;
  HandOff h({.slots = 4, .wait = 30s, .max_waiting = 8}, [&] { g.Drop(); });
  for (int i = 0; i < 6; ++i) {
    h.Offer(g.Holding(i));
  }
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    g.Open();
  });
  size_t dropped = h.Stop();
  {
    std::lock_guard lock(g.mu);
    EXPECT_TRUE(g.open);  // Stop returned only after the slots came back
    EXPECT_EQ(g.started.size() + dropped, 6u);
  }
  opener.join();
  h.Offer(g.Holding(99));  // after Stop: neither run nor counted as a drop
  EXPECT_EQ(g.Started(), 6 - dropped);
  EXPECT_EQ(g.dropped, 0);
}

TEST(HandOffTest, SlotLetGoWithoutRunningIsGivenBack) {
  int ran = 0;
  HandOff h({.slots = 2, .wait = 30s, .max_waiting = 8}, [] {});
  for (int i = 0; i < 6; ++i) {
    // A task whose work fails to start or throws: the slot goes with it.
    h.Offer([&](HandOff::Slot slot) {
      ++ran;
      HandOff::Slot gone = std::move(slot);
    });
  }
  EXPECT_EQ(ran, 6);
  EXPECT_EQ(h.Stop(), 0u);  // would wait forever for a slot never given back
}

}  // namespace
}  // namespace vantrel::mqttc
