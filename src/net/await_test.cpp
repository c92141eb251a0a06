#include "net/await.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <atomic>
#include <future>
#include <thread>

namespace vantrel::net {
namespace {

namespace asio = boost::asio;

// An io_context on a thread of its own, as an I/O thread of the runtime.
struct Home {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Home() {
    work.reset();
    thread.join();
  }
};

// Where a coroutine awaiting an operation goes on: the thread seen right after the co_await and
// after ResumeHome.
struct Seen {
  std::thread::id after_await;
  std::thread::id after_home;
  int value = 0;
};

std::atomic<bool> resumed{false};  // set by AwaitOnce's coroutine right after its co_await

template <class Start>
Seen AwaitOnce(Home& home, Start start) {
  resumed = false;
  std::promise<Seen> out;
  asio::co_spawn(home.io, [&]() -> asio::awaitable<void> {
    Seen s;
    s.value = co_await AwaitResume<int>(start);
    resumed = true;
    s.after_await = std::this_thread::get_id();
    co_await ResumeHome();
    s.after_home = std::this_thread::get_id();
    out.set_value(s);
  }, asio::detached);
  return out.get_future().get();
}

TEST(AwaitResumeTest, ResumesWhereTheCompletionSaysAndComesHome) {
  Home home;
  const auto home_id = home.thread.get_id();

  // Here from another thread: the coroutine goes on on that thread, ResumeHome brings it back.
  std::thread::id other_id;
  std::thread other;
  Seen here = AwaitOnce(home, [&](Resume<int> r) {
    other = std::thread([&other_id, r = std::move(r)]() mutable {
      other_id = std::this_thread::get_id();
      r.Here(1);
    });
  });
  other.join();
  EXPECT_EQ(here.value, 1);
  EXPECT_EQ(here.after_await, other_id);
  EXPECT_EQ(here.after_home, home_id);

  // Home from another thread: back on the executor at once.
  Seen posted = AwaitOnce(home, [&](Resume<int> r) {
    other = std::thread([r = std::move(r)]() mutable { r.Home(2); });
  });
  other.join();
  EXPECT_EQ(posted.value, 2);
  EXPECT_EQ(posted.after_await, home_id);

  // Here called while the operation starts (it finished at once) must not resume the coroutine
  // inside its own suspension: it is posted instead.
  bool resumed_inside = true;
  Seen at_once = AwaitOnce(home, [&](Resume<int> r) {
    r.Here(3);
    resumed_inside = resumed.load();
  });
  EXPECT_FALSE(resumed_inside);
  EXPECT_EQ(at_once.value, 3);
  EXPECT_EQ(at_once.after_await, home_id);

  // HomeOnly turns Here into Home for what runs inside it.
  Seen home_only = AwaitOnce(home, [&](Resume<int> r) {
    other = std::thread([r = std::move(r)]() mutable { HomeOnly([&] { r.Here(4); }); });
  });
  other.join();
  EXPECT_EQ(home_only.value, 4);
  EXPECT_EQ(home_only.after_await, home_id);

  // Already home: ResumeHome goes on at once, ahead of work queued before it.
  std::atomic<bool> queued_ran{false};
  std::promise<bool> went_on_first;
  asio::co_spawn(home.io, [&]() -> asio::awaitable<void> {
    asio::post(home.io, [&] { queued_ran = true; });
    co_await ResumeHome();
    went_on_first.set_value(!queued_ran.load());
  }, asio::detached);
  EXPECT_TRUE(went_on_first.get_future().get());
}

// The thread that completes a RunSync coroutine may still be inside its post when run() returns;
// the context must not go away under it. (Shows under ThreadSanitizer as a race with the
// context's destruction.)
TEST(RunSyncTest, ContextOutlivesTheThreadThatCompletesIt) {
  Home other;
  for (int i = 0; i < 20; ++i) {
    int v = RunSync([&]() -> asio::awaitable<int> {
      co_return co_await AwaitResume<int>([&](Resume<int> r) {
        asio::post(other.io, [r = std::move(r), i]() mutable { r.Home(i); });
      });
    });
    EXPECT_EQ(v, i);
  }
}

}  // namespace
}  // namespace vantrel::net
