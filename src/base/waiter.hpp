// Blocks one thread until an operation that reports through a callback, from any thread, has
// delivered its value: the synchronous form of an asynchronous operation.
#pragma once

#include <condition_variable>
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

}  // namespace vantrel::base
