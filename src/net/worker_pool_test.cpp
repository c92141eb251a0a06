#include "net/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vantrel::net {
namespace {

using namespace std::chrono_literals;

// Counts finished tasks; Wait gives up after a bound so a lost task fails instead of hanging.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void Add() {
    std::lock_guard lock(mu);
    ++n;
    cv.notify_all();
  }
  bool Wait(int want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return n >= want; });
  }
};

template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(WorkerPoolTest, NoTaskIsLostAcrossBurstsAndPauses) {
  // Bursts from several threads, with pauses that let threads go from running to watching the
  // queue to sleeping, cover every path a task can be taken by.
  WorkerPool pool(4, 1s);
  Counter done;
  constexpr int kThreads = 4, kBursts = 30, kPerBurst = 25;
  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&, t] {
      for (int b = 0; b < kBursts; ++b) {
        for (int i = 0; i < kPerBurst; ++i) {
          pool.Submit([&] { done.Add(); });
        }
        std::this_thread::sleep_for(std::chrono::microseconds((b * 37 + t * 11) % 300));
      }
    });
  }
  for (auto& s : submitters) {
    s.join();
  }
  ASSERT_TRUE(done.Wait(kThreads * kBursts * kPerBurst));
  EXPECT_LE(pool.Threads(), 4u);
}

TEST(WorkerPoolTest, GrowsToCapQueuesBeyondAndShrinksWhenIdle) {
  WorkerPool pool(3, 20ms);
  std::mutex gate;
  std::unique_lock hold(gate);
  Counter done;
  for (int i = 0; i < 5; ++i) {
    pool.Submit([&] {
      std::lock_guard pass(gate);
      done.Add();
    });
  }
  ASSERT_TRUE(Eventually([&] { return pool.Busy() == 3; }));
  EXPECT_EQ(pool.Threads(), 3u);
  hold.unlock();
  ASSERT_TRUE(done.Wait(5));
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 0; }));
  // A pool that shrank to nothing starts threads again.
  pool.Submit([&] { done.Add(); });
  EXPECT_TRUE(done.Wait(6));
}

TEST(WorkerPoolTest, StopDropsQueuedTasksAndWaitsForRunningOnes) {
  auto pool = std::make_unique<WorkerPool>(1, 1s);
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> ran_queued{false};
  pool->Submit([&] {
    started = true;
    while (!release) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  pool->Submit([&] { ran_queued = true; });
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release = true;
  });
  pool->Stop();
  EXPECT_TRUE(finished);  // Stop returned only after the running task ended
  EXPECT_FALSE(ran_queued);
  EXPECT_EQ(pool->Threads(), 0u);
  pool->Submit([&] { ran_queued = true; });  // dropped after Stop
  pool.reset();
  releaser.join();
  EXPECT_FALSE(ran_queued);
}

}  // namespace
}  // namespace vantrel::net
