// A counting limit that coroutines wait for without holding a thread: Acquire suspends the
// awaiting coroutine until a slot is free and resumes it on its own executor, first come first
// served. Used where work that is costly in memory or CPU must run only a few at a time while
// many connections want it. Thread-safe; the limit must outlive every Slot and every waiter.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace vantrel::net {

class AsyncLimit {
 public:
  // Gives its slot back when destroyed.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(AsyncLimit* limit) : limit_(limit) {}
    Slot(Slot&& o) noexcept : limit_(std::exchange(o.limit_, nullptr)) {}
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        Reset();
        limit_ = std::exchange(o.limit_, nullptr);
      }
      return *this;
    }
    ~Slot() { Reset(); }
    void Reset() {
      if (limit_ != nullptr) {
        std::exchange(limit_, nullptr)->Release();
      }
    }

   private:
    AsyncLimit* limit_ = nullptr;
  };

  explicit AsyncLimit(size_t slots) : free_(slots) {}
  AsyncLimit(const AsyncLimit&) = delete;
  AsyncLimit& operator=(const AsyncLimit&) = delete;

  boost::asio::awaitable<Slot> Acquire();

  // Coroutines waiting for a slot now.
  size_t Waiting() const {
    std::lock_guard lock(mu_);
    return waiters_.size();
  }

 private:
  void Release() {
    std::move_only_function<void()> next;
    {
      std::lock_guard lock(mu_);
      if (waiters_.empty()) {
        ++free_;
        return;
      }
      next = std::move(waiters_.front());  // the slot passes straight on
      waiters_.pop_front();
    }
    next();
  }

  mutable std::mutex mu_;
  size_t free_;                                        // guarded by mu_
  std::deque<std::move_only_function<void()>> waiters_;  // guarded by mu_; each resumes one waiter
};

inline boost::asio::awaitable<AsyncLimit::Slot> AsyncLimit::Acquire() {
  namespace asio = boost::asio;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto resume = [h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); };
        std::unique_lock lock(mu_);
        if (free_ > 0) {
          --free_;
          lock.unlock();
          resume();
          return;
        }
        waiters_.emplace_back(std::move(resume));
      },
      asio::use_awaitable);
  co_return Slot(this);
}

}  // namespace vantrel::net
