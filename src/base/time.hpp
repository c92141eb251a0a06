// Instants, the clock seam and the time formats used in logs and JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace vantrel::base {

using Instant = std::chrono::system_clock::time_point;

// The clock seam: components take a NowFn so tests can move time without sleeping.
using NowFn = std::function<Instant()>;
inline Instant SystemNow() { return std::chrono::system_clock::now(); }

// Whole milliseconds since the Unix epoch, truncated towards the past.
int64_t ToUnixMillis(Instant t);
Instant FromUnixMillis(int64_t ms);

// 2024-05-01T12:00:00.000Z (UTC, milliseconds truncated).
std::string FormatUTCMillis(Instant t);
// Local time with milliseconds and numeric offset, "Z" for UTC: 2024-05-01T14:00:00.000+02:00.
std::string FormatLocalMillis(Instant t);

// A fake clock for tests: starts at a fixed instant and moves only when told.
class FakeClock {
 public:
  explicit FakeClock(Instant start) : now_(start) {}
  Instant Now() const { return now_; }
  void Advance(std::chrono::system_clock::duration d) { now_ += d; }
  void Set(Instant t) { now_ = t; }
  NowFn Fn() {
    return [this] { return now_; };
  }

 private:
  Instant now_;
};

}  // namespace vantrel::base
