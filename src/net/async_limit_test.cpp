#include "net/async_limit.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <vector>

#include "net/coro_warning.hpp"

namespace vantrel::net {
namespace {

namespace asio = boost::asio;

// Many coroutines on one thread share two slots: a waiter must not block the thread (the holders
// could never finish then), never more than two run, and the slots go out first come first served.
TEST(AsyncLimitTest, WaitersHoldNoThreadAndTakeTurnsInOrder) {
  asio::io_context io(1);
  AsyncLimit limit(2);
  int running = 0;
  int most = 0;
  std::vector<int> order;
  auto user = [&](int id) -> asio::awaitable<void> {
    AsyncLimit::Slot slot = co_await limit.Acquire();
    order.push_back(id);
    most = std::max(most, ++running);
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
    --running;
  };
  constexpr int kUsers = 50;
  for (int i = 0; i < kUsers; ++i) {
    asio::co_spawn(io, user(i), asio::detached);
  }
  io.run_for(std::chrono::seconds(20));
  ASSERT_EQ(order.size(), static_cast<size_t>(kUsers));
  EXPECT_EQ(most, 2);
  for (int i = 0; i < kUsers; ++i) {
    EXPECT_EQ(order[i], i);
  }
  EXPECT_EQ(limit.Waiting(), 0u);

  // Both slots are free again: two take them at once, a third waits.
  io.restart();
  std::vector<AsyncLimit::Slot> held;
  auto take = [&]() -> asio::awaitable<void> { held.push_back(co_await limit.Acquire()); };
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(io, take(), asio::detached);
  }
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(held.size(), 2u);
  EXPECT_EQ(limit.Waiting(), 1u);
  held.front().Reset();
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(held.size(), 3u);
}

}  // namespace
}  // namespace vantrel::net
