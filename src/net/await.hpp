// Glue between callback-style operations (the store's writer, the curl thread) and coroutines.
// AwaitCallback makes an operation that reports through a callback awaitable without holding
// a thread while it runs; RunSync runs a coroutine to its end for a caller that wants to block.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace vantrel::net {

// The completion an operation calls exactly once, from any thread.
template <class R>
using Done = std::move_only_function<void(R)>;

// start(done) begins the operation; the awaiting coroutine resumes on its own executor with the
// value passed to done. (Not a coroutine itself: the awaitable comes from async_initiate, which
// also spares g++ 12 a temporary passed by value into a coroutine.)
template <class R, class Start>
boost::asio::awaitable<R> AwaitCallback(Start start) {
  namespace asio = boost::asio;
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [](auto handler, Start start) {
        auto ex = asio::get_associated_executor(handler);
        start(Done<R>([h = std::move(handler), ex](R r) mutable {
          asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
        }));
      },
      asio::use_awaitable, std::move(start));
}

// Runs the coroutine make() returns on the calling thread until it ends, and gives its result
// (rethrowing what it threw). For synchronous callers of coroutine code; never on an I/O thread.
template <class F>
auto RunSync(F make) -> typename decltype(make())::value_type {
  namespace asio = boost::asio;
  using T = typename decltype(make())::value_type;
  asio::io_context io(1);
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(io, make(), [&](std::exception_ptr e, T v) {
    err = e;
    out.emplace(std::move(v));
  });
  io.run();
  if (err) {
    std::rethrow_exception(err);
  }
  return std::move(*out);
}

}  // namespace vantrel::net
