// A periodic tick for the background loops. Ticks lie on a fixed grid that starts when the ticker
// is made; a tick that falls due while the owner is busy is held back (one at most) and further
// missed ticks are dropped. Not thread-safe: one loop owns one ticker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/context.hpp"

namespace vantrel::base {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  explicit Ticker(Clock::duration period, NowFn now = Clock::now);

  // Zero when a tick is due at `now` (it is then taken), else the time until the next one.
  Clock::duration Until(Clock::time_point now);
  // Waits for the next tick; false when ctx ended first.
  bool Wait(const base::Context& ctx);

 private:
  Clock::duration period_;
  NowFn now_;
  Clock::time_point start_;
  int64_t taken_ = 0;  // index of the last tick handed out; tick k falls at start_ + k * period_
};

}  // namespace vantrel::base
