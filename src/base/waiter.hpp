// Blocks one thread until an operation that reports through a callback, from any thread, has
// delivered its value: the synchronous form of an asynchronous operation.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

namespace vantrel::base {

template <class T>
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // The callback to hand to the operation; it must be called once, before the Waiter goes.
  std::move_only_function<void(T)> Callback() {
    return [this](T v) {
      // Notified under the lock: Wait cannot return and destroy this before the call is done.
      std::lock_guard lock(mu_);
      value_.emplace(std::move(v));
      cv_.notify_one();
    };
  }
  T Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// Blocks one thread until a known number of operations, each reporting once from any thread, have
// all reported.
class CountWaiter {
 public:
  explicit CountWaiter(size_t n) : left_(n) {}
  CountWaiter(const CountWaiter&) = delete;
  CountWaiter& operator=(const CountWaiter&) = delete;

  // Called once per operation, before the CountWaiter goes.
  void Done() {
    std::lock_guard lock(mu_);  // as in Waiter: Wait cannot return while this runs
    if (--left_ == 0) {
      cv_.notify_one();
    }
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t left_;
};

}  // namespace vantrel::base
