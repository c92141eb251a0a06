/*
 * Checks that OnWorker runs work on another thread and resumes the coroutine on its I/O thread,
 * that it handles void work and rethrows exceptions, and that Stop ends every thread and may be
 * called twice.
 */
#include "net/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <stdexcept>
#include <thread>

namespace vantrel::net {
namespace {

namespace asio = boost::asio;

TEST(RuntimeTest, OnWorkerRunsOffTheIOThreadAndResumesOnIt) {
  Runtime rt(RuntimeOptions::Small());
  auto run = [&]() -> asio::awaitable<std::string> {
    auto io = std::this_thread::get_id();
    auto worker = co_await rt.OnWorker([] { return std::this_thread::get_id(); });
    std::string out = worker != io ? "off" : "on";
    out += std::this_thread::get_id() == io ? ",back" : ",elsewhere";
    co_await rt.OnWorker([] {});  // void work
    try {
      co_await rt.OnWorker([]() -> int { throw std::runtime_error("kaput"); });
    } catch (const std::runtime_error& e) {
      out += std::string(",") + e.what();
    }
    co_return out;
  };
  // Small() has one I/O thread, so this executor's thread is the one the coroutine must come back
  // to; use_future lets the test thread wait for the result.
  auto f = asio::co_spawn(rt.GetExecutor(), run(), asio::use_future);
  EXPECT_EQ(f.get(), "off,back,kaput");
  EXPECT_GE(rt.Threads(), 2u);  // one I/O thread, at least one worker (curl starts on first use)
  rt.Stop();
  EXPECT_EQ(rt.Threads(), 0u);
  rt.Stop();  // idempotent
}

}  // namespace
}  // namespace vantrel::net
