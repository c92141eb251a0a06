// What the SMTP server asks of the application: a Backend that opens a Session when a client
// says EHLO/HELO, and the Session's operations in protocol order, one at a time per connection.
// NewSession and Logout run on the worker pool; Mail, Rcpt and Reset run on the connection's
// I/O thread and must be quick checks that never block, and Data is awaited there. A Backend is
// shared by all connections and must be thread-safe. A refusal is an error made with
// smtp::Refusal (its reply is sent as it is).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/page_buffer.hpp"

namespace vantrel::net {
class Runtime;
}

namespace vantrel::net::smtp {

struct ConnInfo {
  std::string peer;   // "ip:port" or "[v6]:port"
  std::string hello;  // the name the client gave
};

class Session {
 public:
  virtual ~Session() = default;
  virtual base::Status Mail(std::string_view from) = 0;  // "" for the null reverse path
  virtual base::Status Rcpt(std::string_view to) = 0;
  // The whole message, dot-unstuffed, within the size limit; the session takes it and may drop
  // it as soon as it has read what it needs. It must stay valid until the result; its CPU work
  // belongs on rt's worker pool, its waits are awaited. Reset follows.
  virtual boost::asio::awaitable<base::Status> Data(base::PageBuffer& message, Runtime& rt) = 0;
  virtual void Reset() = 0;   // after every DATA and on RSET; must not block
  virtual void Logout() = 0;  // the connection ended
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Called at every EHLO/HELO; a refusal leaves the connection without a session.
  virtual base::Result<std::unique_ptr<Session>> NewSession(const ConnInfo& conn) = 0;
  // Whether a connection from peer ("ip:port") will be let in at its EHLO, asked as it is
  // accepted: the server counts those that will not apart, so they never take the places of
  // those that will. Quiet and cheap; NewSession still decides.
  virtual bool Admits(const std::string& peer) {
    (void)peer;
    return true;
  }
};

}  // namespace vantrel::net::smtp
