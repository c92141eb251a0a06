// The accept loop and per-connection coroutine that every TCP protocol of the gateway shares
// (HTTP, SMTP): it accepts on a Listener, runs one coroutine per connection on its own strand,
// bounds every read and write by a deadline, hands blocking work to the worker pool, and stops
// gracefully. A protocol is a ConnHandler: a coroutine that talks to one StreamConn.
// StreamServer is thread-safe; a StreamConn belongs to its connection's coroutine alone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/listener.hpp"
#include "net/runtime.hpp"

namespace vantrel::net {

// Identities of the read/write failures a protocol usually tells apart.
inline constexpr base::ErrorKind kConnClosed{"connection closed"};   // the peer ended the stream
inline constexpr base::ErrorKind kConnTimeout{"i/o timeout"};        // the deadline passed
inline constexpr base::ErrorKind kServerStopping{"server stopping"};  // an idle wait ended by Shutdown

class StreamConn {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~StreamConn() = default;

  // Remote and local address, "ip:port" or "[v6]:port".
  virtual const std::string& Peer() const = 0;
  virtual const std::string& Local() const = 0;
  // Cancelled when the connection is cut (stop deadline or reset): pass it to blocking work.
  virtual const base::Context& Ctx() const = 0;
  // The server has begun to stop: finish the current exchange, then end.
  virtual bool Stopping() const = 0;
  // What the connection is busy with ("POST /api/sms/send", "DATA"), named in the log lines of
  // a stop that waits for it. "" when idle.
  virtual void SetActivity(std::string_view what) = 0;

  // Reads what has arrived (at least one byte) into buf before the deadline. With idle set the
  // connection waits for the peer's next request or command: a stop ends that wait at once
  // with kServerStopping (also when the stop began before), and the socket stays open so the
  // protocol may say goodbye. Other errors: kConnClosed, kConnTimeout, or the system's text.
  virtual boost::asio::awaitable<base::Result<size_t>> Read(boost::asio::mutable_buffer buf,
                                                            Clock::time_point deadline,
                                                            bool idle = false) = 0;
  // Writes all of data before the deadline; a write that times out resets the connection.
  virtual boost::asio::awaitable<base::Status> Write(std::string_view data,
                                                     Clock::time_point deadline) = 0;
  // Sends what is written, ends the sending side and reads for up to a second what the peer
  // still sends, so a final answer is not lost to a reset; then closes.
  virtual boost::asio::awaitable<void> LingeringClose() = 0;
  // Closes at once; with reset, unsent data is dropped.
  virtual void Close(bool reset) = 0;

  // For protocol code that drives the socket itself (e.g. a parser's own read): arm the
  // deadline first. When it passes the socket is closed (reset while `writing`) and pending
  // operations fail. time_point::max() disarms it.
  virtual boost::asio::ip::tcp::socket& Socket() = 0;
  virtual void SetDeadline(Clock::time_point deadline, bool writing = false) = 0;

  // Runs fn() on the worker pool and resumes this coroutine with its result (exceptions are
  // rethrown here). A stop waits for it: the connection counts as running until fn returns.
  // (Not a coroutine: g++ 12 mishandles a temporary passed by value to a coroutine.)
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> OnWorker(F fn) {
    return GetRuntime().OnWorker(std::move(fn));
  }
  virtual Runtime& GetRuntime() = 0;
};

// One connection's protocol. Returning (or throwing) ends the connection; the server closes it.
using ConnHandler = std::function<boost::asio::awaitable<void>(StreamConn&)>;

struct StreamOptions {
  std::string name = "tcp";  // prefix of the log lines: "<name>: accept failed"
  bool no_delay = true;      // TCP_NODELAY on accepted sockets
  // Accept failing for lack of resources (descriptors, memory) is retried every 100 ms for as
  // long as it lasts; other accept failures end the loop at once.
  // Called once, on an I/O thread, when the accept loop ends on its own (never after Shutdown
  // began). Connections already open keep being served until Shutdown. Must not block.
  std::function<void(const base::Error&)> on_serve_end;
};

class StreamServer {
 public:
  // Serves the listener until Shutdown: each accepted connection runs handler on its own strand.
  [[nodiscard]] static std::unique_ptr<StreamServer> Serve(Listener listener, ConnHandler handler,
                                                           StreamOptions options = {});
  virtual ~StreamServer() = default;  // implementations call Shutdown(0)

  virtual std::string Addr() const = 0;
  // Connections open now.
  virtual size_t Connections() const = 0;
  // Stops accepting; idle reads end with kServerStopping; running exchanges may finish until
  // grace ends, when every connection is cut and its context cancelled. Returns once every
  // connection's coroutine has ended, work it awaits on the pool included (logging what it
  // still waits for every 5 s). Idempotent. Never call it from a runtime thread.
  virtual void Shutdown(std::chrono::milliseconds grace) = 0;
};

}  // namespace vantrel::net
