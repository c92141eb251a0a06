// The process-wide runtime: a few I/O threads that run every socket (each thread its own
// io_context, so a connection never needs a strand), one growing worker pool for blocking work,
// and one libcurl thread for outbound HTTP. It is created once at start-up and passed to every
// server, accept loop and client; tools and tests make a small one.
// Stop() (or the destructor) shuts down servers still serving, waits for running worker tasks,
// then ends the I/O and curl threads. Thread-safe; never call Stop() from a runtime thread.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "net/worker_pool.hpp"

namespace vantrel::net {

class CurlLoop;  // the shared libcurl thread (curl_client.cpp)

struct RuntimeOptions {
  size_t io_threads = 2;
  size_t max_workers = 256;
  std::chrono::milliseconds worker_idle_exit{30000};  // an idle worker thread ends after this

  // For tools and tests: one I/O thread, at most 16 workers.
  static RuntimeOptions Small();
};

inline RuntimeOptions RuntimeOptions::Small() {
  RuntimeOptions o;
  o.io_threads = 1;
  o.max_workers = 16;
  return o;
}

class Runtime {
 public:
  using Executor = boost::asio::io_context::executor_type;

  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();  // Stop()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const RuntimeOptions& Options() const { return options_; }
  // The first I/O thread's context (acceptors, timers).
  boost::asio::io_context& Io() { return *ios_.front(); }
  // An I/O thread's executor, each in turn: what a new connection runs on.
  Executor GetExecutor();
  WorkerPool& Workers() { return *workers_; }
  // The curl thread that every CurlClient made with this runtime shares.
  std::shared_ptr<CurlLoop> Curl() const { return curl_; }

  // Runs fn() on a worker thread; the awaiting coroutine resumes on its own executor with fn's
  // result, or with fn's exception rethrown. For handler bodies that block (store, cloud, Argon2).
  // fn is moved into the task; R must be default-constructible.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> OnWorker(F fn);

  // Shuts down every server still registered (no grace), waits for running worker tasks (logging
  // what it waits for), drops tasks not yet started, then joins the I/O and curl threads.
  // Idempotent.
  void Stop();
  bool Stopped() const;

  // Threads the runtime runs now: I/O, live workers and the curl thread.
  size_t Threads() const;

  // For servers built on the runtime: stop() is called by Stop() unless removed first.
  uint64_t AddStopper(std::function<void()> stop);
  void RemoveStopper(uint64_t id);

 private:
  struct Stoppers;
  RuntimeOptions options_;
  std::vector<std::unique_ptr<boost::asio::io_context>> ios_;
  std::unique_ptr<WorkerPool> workers_;
  std::shared_ptr<CurlLoop> curl_;
  std::unique_ptr<Stoppers> stoppers_;
  struct ThreadSet;
  std::unique_ptr<ThreadSet> threads_;
};

// Not a coroutine itself: the awaitable comes straight from async_initiate, so a hand-off costs
// no coroutine frame of its own.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Runtime::OnWorker(F fn) {
  using R = std::invoke_result_t<F&>;
  namespace asio = boost::asio;
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [this](auto handler, F fn) {
          auto ex = asio::get_associated_executor(handler);
          workers_->Submit([fn = std::move(fn), h = std::move(handler), ex]() mutable {
            std::exception_ptr err;
            try {
              fn();
            } catch (...) {
              err = std::current_exception();
            }
            asio::post(ex, [h = std::move(h), err]() mutable { h(err); });
          });
        },
        asio::use_awaitable, std::move(fn));
  } else {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
        [this](auto handler, F fn) {
          auto ex = asio::get_associated_executor(handler);
          workers_->Submit([fn = std::move(fn), h = std::move(handler), ex]() mutable {
            std::exception_ptr err;
            R r{};
            try {
              r = fn();
            } catch (...) {
              err = std::current_exception();
            }
            asio::post(ex, [h = std::move(h), err, r = std::move(r)]() mutable { h(err, std::move(r)); });
          });
        },
        asio::use_awaitable, std::move(fn));
  }
}

}  // namespace vantrel::net
