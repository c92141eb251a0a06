// The process-wide structured logger. Every record is one text line:
//   time=2024-05-01T12:00:00.000+02:00 level=INFO msg="rest started" addr=[::]:3456
// written with a single call to the sink, so lines from many threads never interleave.
// Records below the minimum level (info) are dropped. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace vantrel::log {

enum class Level { kDebug, kInfo, kWarn, kError };

// One attribute value, already rendered to its text form; the quoting rule is applied when the
// line is written.
class Value {
 public:
  Value(std::string_view s) : text_(s) {}  // NOLINT: implicit by design
  Value(const char* s) : text_(s) {}       // NOLINT
  Value(const std::string& s) : text_(s) {}  // NOLINT
  Value(bool b) : text_(b ? "true" : "false") {}  // NOLINT
  Value(int v) : text_(std::to_string(v)) {}      // NOLINT
  Value(long v) : text_(std::to_string(v)) {}     // NOLINT
  Value(long long v) : text_(std::to_string(v)) {}  // NOLINT
  Value(unsigned v) : text_(std::to_string(v)) {}   // NOLINT
  Value(unsigned long v) : text_(std::to_string(v)) {}  // NOLINT
  Value(unsigned long long v) : text_(std::to_string(v)) {}  // NOLINT
  Value(double v);                                           // NOLINT
  Value(const base::Error& e) : text_(e.Text()) {}           // NOLINT
  Value(const std::vector<std::string>& list);               // NOLINT
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT
      : text_(FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}

  const std::string& Text() const { return text_; }
  static std::string FormatDuration(std::chrono::nanoseconds d);  // Go style: 1m30s, 250ms

 private:
  std::string text_;
};

struct Attr {
  std::string_view key;
  Value value;
};

// The whole line, including the closing line feed.
using Sink = std::function<void(std::string_view line)>;

// Replaces the process-wide sink (the default writes to standard error). Pass nullptr to go back
// to standard error.
void SetSink(Sink sink);
void SetMinLevel(Level level);

void Write(Level level, std::string_view msg, std::initializer_list<Attr> attrs);
inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::kDebug, msg, attrs);
}
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::kInfo, msg, attrs);
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::kWarn, msg, attrs);
}
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Write(Level::kError, msg, attrs);
}

// The line for one record, exposed for tests.
std::string FormatLine(base::Instant t, Level level, std::string_view msg,
                       std::initializer_list<Attr> attrs);
// The value as written: bare, or quoted with escapes when it is empty or holds white space,
// "=", a double quote, or a control or non-printable character.
std::string FormatValue(std::string_view v);

// Captures log lines for the lifetime of the object (tests).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> Lines() const;
  std::string All() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vantrel::log
