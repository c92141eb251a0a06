#include "base/time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace vantrel::base {

int64_t ToUnixMillis(Instant t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Instant FromUnixMillis(int64_t ms) { return Instant(std::chrono::milliseconds(ms)); }

namespace {
std::string Format(Instant t, bool local) {
  int64_t ms = ToUnixMillis(t);
  int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  int millis = static_cast<int>(ms - secs * 1000);
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (local) {
    localtime_r(&tt, &tm);
  } else {
    gmtime_r(&tt, &tm);
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  long off = local ? tm.tm_gmtoff : 0;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", sign, a / 3600, (a % 3600) / 60);
  }
  return out;
}
}  // namespace

std::string FormatUTCMillis(Instant t) { return Format(t, false); }
std::string FormatLocalMillis(Instant t) { return Format(t, true); }

}  // namespace vantrel::base
