// Context carries cancellation, a deadline and an optional "request headers written" hook down a
// call chain. It is a small immutable value: deriving returns a new Context and never changes the
// parent. Cancelling a parent cancels every context derived from it (except WithoutCancel ones).
// Safe to copy and to use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/error.hpp"

namespace vantrel::base {

inline constexpr ErrorKind kCanceled{"context canceled"};
inline constexpr ErrorKind kDeadlineExceeded{"context deadline exceeded"};
Error CanceledError();
Error DeadlineError();

class CancelSource;

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using Hook = std::function<void()>;

  // A context that is never cancelled and has no deadline.
  static Context Background() { return Context(); }

  // A child that is cancelled when the parent is or when the returned source is cancelled.
  std::pair<Context, CancelSource> WithCancel() const;
  // A child whose deadline is the earlier of the parent's and now + timeout.
  Context WithTimeout(std::chrono::steady_clock::duration timeout) const;
  Context WithDeadline(SteadyTime deadline) const;
  // Same hook, but no cancellation and no deadline: for writes that must survive shutdown.
  Context WithoutCancel() const;
  // A child that carries the given hook (replacing any hook of the parent).
  Context WithHook(Hook hook) const;

  // Cancelled, or past the deadline.
  bool Done() const { return Cancelled() || Expired(); }
  bool Cancelled() const { return token_.stop_requested(); }
  bool Expired() const { return deadline_ && std::chrono::steady_clock::now() >= *deadline_; }
  // CanceledError(), DeadlineError() or nothing. Cancellation wins when both hold.
  std::optional<Error> Err() const;

  std::optional<SteadyTime> Deadline() const { return deadline_; }
  std::stop_token Token() const { return token_; }
  const Hook* HeadersWrittenHook() const { return hook_ ? hook_.get() : nullptr; }

  // Sleeps for d or until the context is done. Returns false when it ended early.
  bool SleepFor(std::chrono::steady_clock::duration d) const;

 private:
  struct Link;  // keeps the parent-to-child cancellation link alive
  std::stop_token token_;
  std::optional<SteadyTime> deadline_;
  std::shared_ptr<const Hook> hook_;
  std::shared_ptr<Link> link_;

  friend class CancelSource;
};

// Cancels the context it was created with. Copies share the same cancellation.
class CancelSource {
 public:
  CancelSource() = default;
  void Cancel() const {
    if (src_) {
      src_->request_stop();
    }
  }

 private:
  friend class Context;
  std::shared_ptr<std::stop_source> src_;
};

}  // namespace vantrel::base
