#include "base/time.hpp"

#include <ctime>

namespace vantrel::base {

int64_t ToUnixMillis(Instant t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Instant FromUnixMillis(int64_t ms) { return Instant(std::chrono::milliseconds(ms)); }

namespace {

// v in decimal with at least width characters, zero-padded after the sign (as "{:0<width>}").
// Timestamps are formatted for every message answered and every log line: this spares the
// general formatter's parsing of a format string.
void AppendPadded(std::string& out, long v, int width) {
  char digits[24];
  unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) {
    out += '-';
    --width;
  }
  out.append(width > n ? static_cast<size_t>(width - n) : 0, '0');
  while (n > 0) {
    out += digits[--n];
  }
}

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
  std::string out;
  out.reserve(32);  // 2024-05-01T14:00:00.000+02:00
  AppendPadded(out, tm.tm_year + 1900L, 4);
  out += '-';
  AppendPadded(out, tm.tm_mon + 1, 2);
  out += '-';
  AppendPadded(out, tm.tm_mday, 2);
  out += 'T';
  AppendPadded(out, tm.tm_hour, 2);
  out += ':';
  AppendPadded(out, tm.tm_min, 2);
  out += ':';
  AppendPadded(out, tm.tm_sec, 2);
  out += '.';
  AppendPadded(out, millis, 3);
  long off = local ? tm.tm_gmtoff : 0;
  if (off == 0) {
    out += 'Z';
  } else {
    long a = off < 0 ? -off : off;
    out += off < 0 ? '-' : '+';
    AppendPadded(out, a / 3600, 2);
    out += ':';
    AppendPadded(out, (a % 3600) / 60, 2);
  }
  return out;
}

}  // namespace

std::string FormatUTCMillis(Instant t) { return Format(t, false); }
std::string FormatLocalMillis(Instant t) { return Format(t, true); }

}  // namespace vantrel::base
