#include "net/smtp_server.hpp"

#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <unordered_map>

#include <boost/asio/buffer.hpp>

#include "net/dial.hpp"
#include "net/stream_server.hpp"

#include "net/coro_warning.hpp"

namespace vantrel::net::smtp {
namespace {

namespace asio = boost::asio;
using Clock = StreamConn::Clock;

constexpr auto kGoodbyeTimeout = std::chrono::seconds(1);
constexpr size_t kReadBytes = 8192;

void StandardErrorLog(std::string_view text) {
  std::string line = FormatErrorLine(base::SystemNow(), text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string_view CallName(Protocol::Call call) {
  switch (call) {
    case Protocol::Call::kHello:
      return "EHLO";
    case Protocol::Call::kMail:
      return "MAIL";
    case Protocol::Call::kRcpt:
      return "RCPT";
    case Protocol::Call::kData:
      return "DATA";
    case Protocol::Call::kReset:
      return "RSET";
    case Protocol::Call::kNone:
      break;
  }
  return "";
}

base::Error NoHello() { return Refusal({503, "5.5.1", "send HELO or EHLO first"}); }

// Runs one session operation but DATA.
base::Status RunCall(Backend& backend, std::unique_ptr<Session>& session, Protocol::Call call,
                     std::string argument, const std::string& peer) {
  if (call == Protocol::Call::kHello) {
    if (session) {
      session->Logout();
      session.reset();
    }
    auto opened = backend.NewSession(ConnInfo{peer, argument});
    if (!opened) {
      return std::unexpected(opened.error());
    }
    session = std::move(*opened);
    return {};
  }
  if (!session) {
    return std::unexpected(NoHello());
  }
  switch (call) {
    case Protocol::Call::kMail:
      return session->Mail(argument);
    case Protocol::Call::kRcpt:
      return session->Rcpt(argument);
    case Protocol::Call::kReset:
      session->Reset();
      return {};
    default:
      return {};
  }
}

// The connections open now, in total and per peer address. Each holds up to a message's worth
// of memory, so their number is what bounds the server's memory.
class ConnCount {
 public:
  // Counts the connection in, or answers false (counting nothing) when a limit is reached.
  bool Enter(const std::string& addr, size_t max_total, size_t max_per_addr) {
    std::lock_guard lock(mu_);
    size_t& mine = per_addr_[addr];
    if (total_ >= max_total || mine >= max_per_addr) {
      if (mine == 0) {
        per_addr_.erase(addr);
      }
      return false;
    }
    ++mine;
    ++total_;
    return true;
  }
  void Leave(const std::string& addr) {
    std::lock_guard lock(mu_);
    if (auto it = per_addr_.find(addr); it != per_addr_.end() && --it->second == 0) {
      per_addr_.erase(it);
    }
    --total_;
  }

 private:
  std::mutex mu_;
  size_t total_ = 0;
  std::unordered_map<std::string, size_t> per_addr_;
};

// The peer's address without its port: the key of the per-address count.
std::string HostOf(const std::string& peer) {
  std::string host, port;
  return SplitHostPort(peer, host, port) ? host : peer;
}

// Connections the backend admits, and apart from them those it will refuse.
struct ConnCounts {
  ConnCount admitted;
  ConnCount refused;
};

asio::awaitable<void> ServeConnection(StreamConn& c, Backend& backend, const ServerOptions& o,
                                      ConnCounts& counts) {
  const auto& log = o.error_log;
  const std::string addr = HostOf(c.Peer());
  const bool admitted = backend.Admits(c.Peer());
  ConnCount& count = admitted ? counts.admitted : counts.refused;
  if (!count.Enter(addr, admitted ? o.max_connections : o.max_refused_connections,
                   o.max_connections_per_addr)) {
    log(c.Peer() + ": too many connections, refused");
    std::string busy = Reply{421, "4.7.0", o.domain + " too many connections, try again later"}.Render();
    (void)co_await c.Write(busy, Clock::now() + kGoodbyeTimeout);
    co_return;
  }
  struct Counted {
    ConnCount& count;
    const std::string& addr;
    ~Counted() { count.Leave(addr); }
  } counted{count, addr};
  Protocol p(o.domain, o.limits);
  std::unique_ptr<Session> session;
  Clock::time_point read_deadline;
  p.Greet();
  for (;;) {
    Protocol::Step step = p.Next();
    if (step == Protocol::Step::kCall) {
      base::Status result;
      c.SetActivity(CallName(p.PendingCall()));
      try {
        const Protocol::Call call = p.PendingCall();
        if (call == Protocol::Call::kData) {
          // Awaited here: the session hands its CPU work to the pool itself and holds no thread
          // while it waits for a turn or for the queue.
          base::PageBuffer message = p.TakeMessage();
          if (session) {
            // Also when DATA throws: the client may go on with the next mail on this connection,
            // which must not reach this one's recipients.
            struct ResetAfter {
              Session& s;
              ~ResetAfter() { s.Reset(); }
            } reset{*session};
            result = co_await session->Data(message, c.GetRuntime());
          } else {
            result = std::unexpected(NoHello());
          }
        } else if (call == Protocol::Call::kHello) {
          result = co_await c.OnWorker([&, call]() -> base::Status {
            return RunCall(backend, session, call, p.TakeArgument(), c.Peer());
          });
        } else {
          // A check of one address is cheaper than a hand-off to the pool and back.
          result = RunCall(backend, session, call, p.TakeArgument(), c.Peer());
        }
      } catch (const std::exception& e) {
        log(c.Peer() + ": session fault: " + e.what());
        result = std::unexpected(base::Error("smtp: session fault"));
      }
      c.SetActivity("");
      p.Complete(result);
      continue;
    }
    if (!p.Output().empty()) {
      base::Status written = co_await c.Write(p.Output(), Clock::now() + o.write_timeout);
      p.Output().clear();
      if (!written) {
        if (!written.error().Is(kConnClosed)) {
          log(c.Peer() + ": write: " + written.error().Text());
        }
        break;
      }
    }
    if (step == Protocol::Step::kClose) {
      if (p.Foreign()) {
        log(c.Peer() + ": non-SMTP command, connection closed");
      }
      break;
    }
    // A command line must be complete within the read timeout of its first byte, so a client
    // cannot hold a connection by sending a byte now and then; data gets the timeout per read.
    const bool idle = p.Idle();
    if (idle || p.InData()) {
      read_deadline = Clock::now() + o.read_timeout;
    }
    // Received straight into the protocol's input: a connection holds one buffer, not two.
    std::span<char> room = p.Prepare(kReadBytes);
    auto n = co_await c.Read(asio::buffer(room.data(), room.size()), read_deadline, idle);
    p.Commit(n ? *n : 0);
    if (!n) {
      const base::Error& err = n.error();
      std::string goodbye;
      if (err.Is(kServerStopping)) {
        goodbye = Reply{421, "4.3.2", o.domain + " service shutting down"}.Render();
      } else if (!err.Is(kConnClosed)) {
        // A passed deadline has closed the socket already: nothing more can be said.
        log(c.Peer() + ": read: " + err.Text());
      }
      if (!goodbye.empty()) {
        // Built outside the co_await: g++ 12 destroys temporaries of a co_await expression twice.
        (void)co_await c.Write(goodbye, Clock::now() + kGoodbyeTimeout);
      }
      break;
    }
  }
  if (session) {
    co_await c.OnWorker([&session] {
      session->Logout();
      session.reset();
    });
  }
}

}  // namespace

struct Server::State {
  std::unique_ptr<StreamServer> stream;
  ServerOptions options;
  ConnCounts counts;
};

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { Shutdown(std::chrono::milliseconds(0)); }

std::unique_ptr<Server> Server::Serve(Listener listener, Backend& backend, ServerOptions options) {
  auto state = std::make_shared<State>();
  if (!options.error_log) {
    options.error_log = StandardErrorLog;
  }
  state->options = std::move(options);
  StreamOptions so;
  so.name = "smtp";
  so.on_serve_end = state->options.on_serve_end;
  // The options and the count live in the state, which outlives the stream server and every
  // connection.
  const ServerOptions* o = &state->options;
  ConnCounts* counts = &state->counts;
  state->stream = StreamServer::Serve(
      std::move(listener),
      [&backend, o, counts](StreamConn& c) { return ServeConnection(c, backend, *o, *counts); },
      std::move(so));
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

std::string Server::Addr() const { return state_->stream ? state_->stream->Addr() : std::string(); }

size_t Server::Connections() const { return state_->stream ? state_->stream->Connections() : 0; }

void Server::Shutdown(std::chrono::milliseconds grace) {
  if (state_ && state_->stream) {
    state_->stream->Shutdown(grace);
  }
}

std::string FormatErrorLine(base::Instant t, std::string_view text) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = "smtp/server ";
  line += stamp;
  line += ' ';
  line += text;
  line += '\n';
  return line;
}

}  // namespace vantrel::net::smtp
