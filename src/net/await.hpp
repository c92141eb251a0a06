// Glue between callback-style operations (the store's writer, the curl thread) and coroutines.
// AwaitResume makes an operation that reports through a callback awaitable without holding a
// thread while it runs, and lets the completion choose the thread the coroutine goes on on;
// RunSync runs a coroutine to its end for a caller that wants to block.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace vantrel::net {

// While positive on a thread, Resume::Here resumes Home instead. Raised inside AwaitResume's
// initiation (an operation that finished at once must not resume its coroutine inside its own
// suspension) and by HomeOnly.
inline thread_local int tl_home_only = 0;

// Runs f with every Resume::Here it calls on this thread turned into Resume::Home.
template <class F>
void HomeOnly(F&& f) {
  ++tl_home_only;
  struct Leave {
    ~Leave() { --tl_home_only; }
  } leave;
  std::forward<F>(f)();
}

// The completion of an operation awaited with AwaitResume; call one of its members once, from any
// thread. Home resumes the coroutine on its own executor. Here resumes it
// on the calling thread and spares a thread switch: the coroutine's code then runs there until
// it next suspends, so use Here only where that code touches nothing bound to the executor (a
// connection's socket), and bring the coroutine back with ResumeHome.
template <class R>
class Resume {
 public:
  template <class Handler, class Executor>
  Resume(Handler h, Executor ex) : handler_(std::move(h)), ex_(std::move(ex)) {}

  void Home(R r) {
    boost::asio::post(ex_, [h = std::move(handler_), r = std::move(r)]() mutable {
      h(std::move(r));
    });
  }
  void Here(R r) {
    if (tl_home_only > 0) {
      Home(std::move(r));
      return;
    }
    std::move_only_function<void(R)> h = std::move(handler_);
    h(std::move(r));
  }

 private:
  std::move_only_function<void(R)> handler_;
  boost::asio::any_io_executor ex_;
};

// start(resume) begins the operation; the awaiting coroutine goes on with the value passed to
// resume's Home or Here. (Not a coroutine itself: the awaitable comes from async_initiate, which
// also spares g++ 12 a temporary passed by value into a coroutine.)
template <class R, class Start>
boost::asio::awaitable<R> AwaitResume(Start start) {
  namespace asio = boost::asio;
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [](auto handler, Start start) {
        auto ex = asio::get_associated_executor(handler);
        HomeOnly([&] { start(Resume<R>(std::move(handler), std::move(ex))); });
      },
      asio::use_awaitable, std::move(start));
}

// Brings a coroutine that went on elsewhere (Resume::Here) back to its own executor; one already
// there goes on at once.
inline boost::asio::awaitable<void> ResumeHome() {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  if (const auto* io = ex.target<asio::io_context::executor_type>();
      io != nullptr && io->running_in_this_thread()) {
    co_return;
  }
  co_await asio::post(ex, asio::use_awaitable);
}

// The executor of RunSync's own io_context. Asio's post releases the context's lock before it
// wakes the waiting run(), so run() may return, and the context be destroyed, while the thread
// that posted the last completion is still inside post(). Posts from other threads hold `mu` to
// their end, and RunSync takes `mu` once before the context goes away.
template <class Inner>
class GuardedExecutor {
 public:
  GuardedExecutor(Inner inner, std::mutex& mu) noexcept : inner_(std::move(inner)), mu_(&mu) {}

  // Properties are those of the inner executor; what require and prefer give stays guarded.
  template <class P>
  auto query(const P& p) const noexcept
      -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }
  template <class P>
  auto require(const P& p) const -> GuardedExecutor<
      std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {boost::asio::require(inner_, p), *mu_};
  }
  template <class P>
  auto prefer(const P& p) const -> GuardedExecutor<
      std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return {boost::asio::prefer(inner_, p), *mu_};
  }

  template <class Fn>
  void execute(Fn&& f) const {
    if (inner_.running_in_this_thread()) {
      boost::asio::execution::execute(inner_, std::forward<Fn>(f));  // may run inline: no lock
      return;
    }
    std::lock_guard lock(*mu_);
    boost::asio::execution::execute(inner_, std::forward<Fn>(f));
  }

  friend bool operator==(const GuardedExecutor& a, const GuardedExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }

 private:
  Inner inner_;
  std::mutex* mu_;
};

// Runs the coroutine make() returns on the calling thread until it ends, and gives its result
// (rethrowing what it threw). For synchronous callers of coroutine code; never on an I/O thread.
template <class F>
auto RunSync(F make) -> typename decltype(make())::value_type {
  namespace asio = boost::asio;
  using T = typename decltype(make())::value_type;
  std::mutex posting;  // outlives io: see GuardedExecutor
  asio::io_context io(1);
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(GuardedExecutor(io.get_executor(), posting), make(),
                 [&](std::exception_ptr e, T v) {
                   err = e;
                   out.emplace(std::move(v));
                 });
  io.run();
  { std::lock_guard wait_for_posters(posting); }
  if (err) {
    std::rethrow_exception(err);
  }
  return std::move(*out);
}

}  // namespace vantrel::net
