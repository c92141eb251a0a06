/*
 * Implements Context derivation and sleeping. Cancellation flows through std::stop_source objects
 * joined by stop_callbacks, deadlines only shrink as they are derived, and SleepFor waits on a
 * condition variable that wakes on the stop token or at the earlier of its end and the deadline.
 */
#include "base/context.hpp"

#include <thread>

namespace vantrel::base {

Error CanceledError() { return Error(kCanceled, "context canceled"); }
Error DeadlineError() { return Error(kDeadlineExceeded, "context deadline exceeded"); }

// src is declared before from_parent, so it is destroyed after the callback is deregistered; the
// raw pointer the callback holds therefore stays valid. The parent link keeps the ancestors'
// callbacks registered, so a cancellation anywhere up the chain still reaches this child.
struct Context::Link {
  std::shared_ptr<std::stop_source> src;
  std::optional<std::stop_callback<std::function<void()>>> from_parent;
  std::shared_ptr<Link> parent;  // keeps the whole chain alive
};

std::pair<Context, CancelSource> Context::WithCancel() const {
  auto src = std::make_shared<std::stop_source>();
  auto link = std::make_shared<Link>();
  link->src = src;
  link->parent = link_;
  // A Background or WithoutCancel parent cannot be stopped, so no callback is registered.
  if (token_.stop_possible()) {
    // The callback runs at once when the parent is already cancelled.
    link->from_parent.emplace(token_, std::function<void()>([s = src.get()] { s->request_stop(); }));
  }
  Context child = *this;
  child.token_ = src->get_token();
  child.link_ = std::move(link);
  CancelSource cs;
  cs.src_ = std::move(src);
  return {std::move(child), std::move(cs)};
}

Context Context::WithTimeout(std::chrono::steady_clock::duration timeout) const {
  return WithDeadline(std::chrono::steady_clock::now() + timeout);
}

Context Context::WithDeadline(SteadyTime deadline) const {
  Context child = *this;
  // The earlier deadline always wins; a parent with 1 ms left keeps 1 ms under WithTimeout(1h).
  if (!child.deadline_ || deadline < *child.deadline_) {
    child.deadline_ = deadline;
  }
  return child;
}

Context Context::WithoutCancel() const {
  // A default Context has an empty stop token and no deadline, so only the hook is carried over.
  Context child;
  child.hook_ = hook_;
  return child;
}

Context Context::WithHook(Hook hook) const {
  Context child = *this;
  child.hook_ = std::make_shared<const Hook>(std::move(hook));
  return child;
}

std::optional<Error> Context::Err() const {
  if (Cancelled()) {
    return CanceledError();
  }
  if (Expired()) {
    return DeadlineError();
  }
  return std::nullopt;
}

bool Context::SleepFor(std::chrono::steady_clock::duration d) const {
  auto until = std::chrono::steady_clock::now() + d;
  bool capped = false;
  if (deadline_ && *deadline_ < until) {
    until = *deadline_;
    capped = true;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is always false, so the wait ends only on a stop request or at until.
  bool stopped = cv.wait_until(lock, token_, until, [] { return false; });
  (void)stopped;
  // A sleep cut short by the deadline also reports false, even though it was not cancelled.
  return !token_.stop_requested() && !capped;
}

}  // namespace vantrel::base
