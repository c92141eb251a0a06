// The TCP seam of the SMTP self test: connect within a deadline, read one line, write a few
// bytes. DialTCP is the real one (net::Dial: blocking, every wait bounded by a deadline); tests
// may pass their own. A Conn is used by one thread at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vantrel::control {

class Conn {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  virtual ~Conn() = default;  // closes the connection

  struct Line {
    std::string text;       // what was read, the line feed included when complete
    bool complete = false;  // false: the peer closed, the read failed or the deadline passed
  };
  // Reads up to and including the first line feed, at most max bytes (a full buffer counts as
  // a complete line).
  virtual Line ReadLine(Deadline deadline, size_t max) = 0;
  [[nodiscard]] virtual base::Status Write(std::string_view data, Deadline deadline) = 0;
};

// Connects to host (a name or IP literal, without brackets) and port by ctx's deadline.
using DialFn = std::function<base::Result<std::unique_ptr<Conn>>(
    const base::Context& ctx, const std::string& host, int port)>;

// The real dialer. Failures read like "dial tcp 127.0.0.1:2525: connection refused".
base::Result<std::unique_ptr<Conn>> DialTCP(const base::Context& ctx, const std::string& host,
                                            int port);

}  // namespace vantrel::control
