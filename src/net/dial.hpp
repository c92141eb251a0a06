// Outbound TCP with deadlines, for probes such as the self test's SMTP greeting check. Calls
// block the calling thread (a worker or a tool, never an I/O thread) until they finish, the
// timeout passes or the context ends. A TcpConn is not thread-safe; it closes when destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vantrel::net {

// "host:port" or "[v6]:port" into host and port; false when it is neither.
bool SplitHostPort(const std::string& addr, std::string& host, std::string& port);

class TcpConn {
 public:
  TcpConn(TcpConn&&) noexcept;
  TcpConn& operator=(TcpConn&&) noexcept;
  ~TcpConn();

  // Reads what arrives, at most max bytes, waiting at most timeout (and never past ctx's
  // deadline). "" means the peer closed the connection. Errors as for Dial.
  [[nodiscard]] base::Result<std::string> ReadSome(const base::Context& ctx, size_t max,
                                                   std::chrono::milliseconds timeout);
  // Writes all of data within timeout (and ctx's deadline).
  [[nodiscard]] base::Status WriteAll(const base::Context& ctx, std::string_view data,
                                      std::chrono::milliseconds timeout);
  // Remote and local address, "ip:port" or "[v6]:port".
  std::string Peer() const;
  std::string Local() const;
  void Close();

 private:
  friend base::Result<TcpConn> Dial(const base::Context&, const std::string&, std::chrono::milliseconds);
  struct Impl;
  explicit TcpConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Connects to addr ("host:port" or "[v6]:port"; a name tries each of its addresses) within
// timeout and ctx's deadline. Errors read "dial tcp <addr>: <reason>"; a passed timeout or
// deadline has the identity base::kDeadlineExceeded, cancellation base::kCanceled.
[[nodiscard]] base::Result<TcpConn> Dial(const base::Context& ctx, const std::string& addr,
                                         std::chrono::milliseconds timeout);

}  // namespace vantrel::net
