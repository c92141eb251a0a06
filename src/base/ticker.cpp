/*
 * Ticks on a grid anchored at construction; Wait sleeps on the context until Until reports a tick
 * due.
 */
#include "base/ticker.hpp"

#include <algorithm>

namespace vantrel::base {

// At least one clock tick, so the division in Until cannot divide by zero.
Ticker::Ticker(Clock::duration period, NowFn now)
    : period_(std::max(period, Clock::duration(1))), now_(std::move(now)), start_(now_()) {}

Ticker::Clock::duration Ticker::Until(Clock::time_point now) {
  // Index of the last grid tick at or before now: 50 s with a 15 s period gives 3.
  int64_t due = now <= start_ ? 0 : (now - start_) / period_;
  if (due > taken_) {
    taken_ = due;  // the held-back tick; any others missed meanwhile are dropped
    return Clock::duration::zero();
  }
  return start_ + (taken_ + 1) * period_ - now;
}

bool Ticker::Wait(const base::Context& ctx) {
  while (!ctx.Done()) {
    auto d = Until(now_());
    if (d == Clock::duration::zero()) {
      return true;
    }
    if (!ctx.SleepFor(d)) {
      return false;
    }
  }
  return false;
}

}  // namespace vantrel::base
