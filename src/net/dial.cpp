/*
 * Implements blocking outbound TCP on Boost.Asio by starting an asynchronous operation on a
 * connection's private io_context and then running that context on the calling thread through
 * Impl::RunUntil until the operation's flag is set, its deadline timer fires or the context is
 * cancelled. Dial resolves and then connects in two such rounds under one deadline; ReadSome and
 * WriteAll each take a new deadline from their own timeout. Completion handlers capture the
 * caller's locals by reference, which is why RunUntil lets pending handlers finish before it
 * returns.
 */
#include "net/dial.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <stop_token>

#include "net/listener.hpp"

namespace vantrel::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

}  // namespace

// Splits at the last colon, so a v6 host needs brackets. "[::1]:25" gives "::1" and "25"; "::1:25"
// fails since the unbracketed host holds a colon; "host:" fails on the empty port and ":25" or
// "[]:25" on the empty host. The port is not checked to be numeric.
bool SplitHostPort(const std::string& addr, std::string& host, std::string& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size()) {
    return false;
  }
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;
  }
  return !host.empty();
}

// Each connection has an io_context of its own, run only by the calling thread while a call
// waits: calls block, and nothing runs between them.
struct TcpConn::Impl {
  // Concurrency hint 1: only the calling thread runs this context.
  asio::io_context io{1};
  tcp::socket socket{io};
  std::string addr;

  // Runs the started operation until done, the deadline, or ctx's end. Returns the error that
  // ended it early, if any.
  std::optional<base::Error> RunUntil(const base::Context& ctx, Clock::time_point deadline,
                                      const bool& done, std::string_view verb) {
    // The effective deadline is the earlier one: a 5s timeout under a context with 2s left waits
    // 2s.
    if (ctx.Deadline() && *ctx.Deadline() < deadline) {
      deadline = *ctx.Deadline();
    }
    bool expired = false;
    asio::steady_timer timer(io, deadline);
    // Cancelling and closing the socket makes the pending operation complete with an error, so the
    // run loop can return.
    timer.async_wait([&](error_code ec) {
      if (!ec) {
        expired = true;
        error_code ignored;
        socket.cancel(ignored);
        socket.close(ignored);
      }
    });
    bool cancelled = false;
    {
      // The callback may run on the cancelling thread, so it posts the close to io instead of
      // touching the socket there; leaving this block unregisters it, so nothing is posted
      // afterwards.
      std::stop_callback on_cancel(ctx.Token(), [&] {
        asio::post(io, [&] {
          cancelled = true;
          error_code ignored;
          socket.close(ignored);
        });
      });
      // A context whose run ran out of work stays stopped until restarted, which an earlier call
      // may have left.
      io.restart();
      // run_one returns 0 once no work is left; the flags are checked between handlers.
      while (!done && !expired && !cancelled && io.run_one() > 0) {
      }
    }
    // The timer's and the canceller's handlers refer to this frame: let them finish here.
    timer.cancel();
    // poll runs the aborted timer handler, which does nothing, and any posted close without
    // blocking.
    io.restart();
    io.poll();
    // Cancellation is reported ahead of expiry when both happened.
    if (cancelled || ctx.Cancelled()) {
      return base::Error(base::kCanceled, fmt::format("{} tcp {}: context canceled", verb, addr));
    }
    if (expired) {
      return base::Error(base::kDeadlineExceeded, fmt::format("{} tcp {}: i/o timeout", verb, addr));
    }
    return std::nullopt;
  }
};

TcpConn::TcpConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpConn::TcpConn(TcpConn&&) noexcept = default;
TcpConn& TcpConn::operator=(TcpConn&&) noexcept = default;
TcpConn::~TcpConn() = default;

base::Result<TcpConn> Dial(const base::Context& ctx, const std::string& addr,
                           std::chrono::milliseconds timeout) {
  // One deadline covers both the lookup and the connect.
  const auto deadline = Clock::now() + timeout;
  std::string host;
  std::string port;
  if (!SplitHostPort(addr, host, port)) {
    return base::Failf("dial tcp {}: missing port in address", addr);
  }
  // Fails as canceled before any lookup is started.
  if (ctx.Cancelled()) {
    return base::Fail(base::Error(base::kCanceled, fmt::format("dial tcp {}: context canceled", addr)));
  }
  auto impl = std::make_unique<TcpConn::Impl>();
  impl->addr = addr;
  tcp::resolver resolver(impl->io);
  error_code ec;
  tcp::resolver::results_type endpoints;
  bool done = false;
  // The lookup is asynchronous so that it too obeys the deadline and cancellation.
  resolver.async_resolve(host, port, [&](error_code e, tcp::resolver::results_type r) {
    ec = e;
    endpoints = std::move(r);
    done = true;
  });
  if (auto err = impl->RunUntil(ctx, deadline, done, "dial")) {
    resolver.cancel();
    return base::Fail(*err);
  }
  // A failed lookup is a plain error, not a deadline or cancellation.
  if (ec) {
    return base::Failf("dial tcp {}: lookup {}: {}", addr, host, ec.message());
  }
  done = false;
  // async_connect tries each resolved endpoint in turn until one connects.
  asio::async_connect(impl->socket, endpoints, [&](error_code e, const tcp::endpoint&) {
    ec = e;
    done = true;
  });
  if (auto err = impl->RunUntil(ctx, deadline, done, "dial")) {
    return base::Fail(*err);
  }
  if (ec) {
    return base::Failf("dial tcp {}: connect: {}", addr, ec.message());
  }
  // Disables Nagle's delay for small writes; a failure here is ignored and the connection is still
  // returned.
  impl->socket.set_option(tcp::no_delay(true), ec);
  return TcpConn(std::move(impl));
}

base::Result<std::string> TcpConn::ReadSome(const base::Context& ctx, size_t max,
                                            std::chrono::milliseconds timeout) {
  std::string out(std::max<size_t>(max, 1), '\0');
  error_code ec;
  size_t n = 0;
  bool done = false;
  impl_->socket.async_read_some(asio::buffer(out.data(), max), [&](error_code e, size_t got) {
    ec = e;
    n = got;
    done = true;
  });
  if (auto err = impl_->RunUntil(ctx, Clock::now() + timeout, done, "read")) {
    return base::Fail(*err);
  }
  // End of stream becomes an empty string, which callers read as the peer having closed.
  if (ec == asio::error::eof) {
    return std::string();
  }
  if (ec) {
    return base::Failf("read tcp {}: {}", impl_->addr, ec.message());
  }
  // Trims the buffer to the bytes actually read.
  out.resize(n);
  return out;
}

base::Status TcpConn::WriteAll(const base::Context& ctx, std::string_view data,
                               std::chrono::milliseconds timeout) {
  error_code ec;
  bool done = false;
  // async_write keeps writing until all of data is sent or an error ends it.
  asio::async_write(impl_->socket, asio::buffer(data.data(), data.size()), [&](error_code e, size_t) {
    ec = e;
    done = true;
  });
  if (auto err = impl_->RunUntil(ctx, Clock::now() + timeout, done, "write")) {
    return base::Fail(*err);
  }
  if (ec) {
    return base::Failf("write tcp {}: {}", impl_->addr, ec.message());
  }
  return {};
}

// Gives "" instead of an error when the socket has no remote address, such as after Close.
std::string TcpConn::Peer() const {
  error_code ec;
  auto ep = impl_->socket.remote_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

std::string TcpConn::Local() const {
  error_code ec;
  auto ep = impl_->socket.local_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

// Errors are ignored; closing also cancels any operation still pending on the socket.
void TcpConn::Close() {
  error_code ec;
  impl_->socket.close(ec);
}

}  // namespace vantrel::net
