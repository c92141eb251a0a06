/*
 * Formats log records into single key=value lines and hands each to the process-wide sink, or to
 * standard error when none is set. Write checks the minimum level on an atomic without locking,
 * formats the line outside the lock, and holds the mutex only around the sink call, so each
 * thread's whole line goes out before another's. Value turns attribute types into text,
 * FormatValue decides when text must be quoted, and Capture installs a sink that appends to a
 * shared string.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "base/utf8.hpp"

namespace vantrel::log {

namespace {

struct Logger {
  std::mutex mu;
  Sink sink;  // guarded by mu
  std::atomic<Level> min{Level::kInfo};
};

Logger& Global() {
  static Logger* logger = new Logger();  // never destroyed: threads may log during exit
  return *logger;
}

std::string_view LevelText(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  // Reached only for a value outside the four enumerators.
  return "INFO";
}

bool NeedsQuoting(std::string_view v) {
  if (v.empty()) {
    return true;
  }
  size_t i = 0;
  while (i < v.size()) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c < 0x80) {
      // c < 0x21 also covers space, tab and every other ASCII control; bytes at 0x80 and above are
      // decoded as UTF-8 below.
      if (c == ' ' || c == '=' || c == '"' || c < 0x21 || c == 0x7f) {
        return true;
      }
      ++i;
      continue;
    }
    auto [cp, len] = base::DecodeUTF8(v.substr(i));
    if (cp == base::kInvalidRune || !base::IsPrintable(cp)) {
      return true;
    }
    i += len;
  }
  return false;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) {
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Value::Value(double v) {
  // Whole numbers under 1e15 print without a fraction, 3.0 as "3"; others, like 2.5, use fmt's
  // shortest form.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
    text_ = std::to_string(static_cast<long long>(v));
  } else {
    text_ = fmt::format("{}", v);
  }
}

Value::Value(const std::vector<std::string>& list) {
  text_ = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) {
      text_ += ' ';
    }
    text_ += list[i];
  }
  text_ += "]";
}

std::string Value::FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) {
    return "0s";
  }
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-ns) : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rest = v % unit;
    if (rest != 0) {
      // Adding unit keeps the fraction's leading zeros: 1005 ns with unit 1000 prints "1005", then
      // "005", giving "1.005"; trailing zeros are dropped next.
      std::string f = std::to_string(unit + rest).substr(1);
      while (!f.empty() && f.back() == '0') {
        f.pop_back();
      }
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) {
    return sign + std::to_string(u) + "ns";
  }
  if (u < 1000000) {
    return sign + frac(u, 1000) + "µs";
  }
  if (u < 1000000000) {
    return sign + frac(u, 1000000) + "ms";
  }
  // From one second on, minutes and hours are split off: 90.5 s gives "1m30.5s", 3661 s gives
  // "1h1m1s", and with hours the minutes print even when zero, 3600 s as "1h0m0s".
  uint64_t secs_ns = u % 60000000000ULL;
  uint64_t mins = u / 60000000000ULL;
  std::string out = sign;
  if (mins >= 60) {
    out += std::to_string(mins / 60) + "h";
    mins %= 60;
    out += std::to_string(mins) + "m";
  } else if (mins > 0) {
    out += std::to_string(mins) + "m";
  }
  out += frac(secs_ns, 1000000000) + "s";
  return out;
}

std::string FormatValue(std::string_view v) {
  return NeedsQuoting(v) ? base::Quote(v) : std::string(v);
}

std::string FormatLine(base::Instant t, Level level, std::string_view msg,
                       std::initializer_list<Attr> attrs) {
  std::string line;
  line.reserve(96 + msg.size());
  line += "time=";
  line += base::FormatLocalMillis(t);
  line += " level=";
  line += LevelText(level);
  line += " msg=";
  line += FormatValue(msg);
  // Keys go through the same quoting rule as values.
  for (const Attr& a : attrs) {
    line += ' ';
    line += FormatValue(a.key);
    line += '=';
    line += FormatValue(a.value.Text());
  }
  line += '\n';
  return line;
}

void SetSink(Sink sink) {
  Logger& g = Global();
  std::lock_guard lock(g.mu);
  g.sink = std::move(sink);
}

void SetMinLevel(Level level) { Global().min.store(level); }

void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  Logger& g = Global();
  if (level < g.min.load(std::memory_order_relaxed)) {
    return;
  }
  // The line is built before the lock is taken, so threads format in parallel.
  std::string line = FormatLine(base::SystemNow(), level, msg, attrs);
  std::lock_guard lock(g.mu);
  if (g.sink) {
    g.sink(line);
  } else {
    WriteAll(STDERR_FILENO, line);
  }
}

struct Capture::State {
  mutable std::mutex mu;
  std::string text;
};

Capture::Capture() : state_(std::make_shared<State>()) {
  // The sink holds its own reference to the state and replaces whatever sink was set before.
  SetSink([s = state_](std::string_view line) {
    std::lock_guard lock(s->mu);
    s->text += line;
  });
}

// Puts standard error back, not whichever sink was set before this Capture.
Capture::~Capture() { SetSink(nullptr); }

std::string Capture::All() const {
  std::lock_guard lock(state_->mu);
  return state_->text;
}

std::vector<std::string> Capture::Lines() const {
  std::vector<std::string> out;
  std::string all = All();
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    out.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace vantrel::log
