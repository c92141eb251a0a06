/*
 * Implements StreamServer. A coroutine on the acceptor's executor accepts sockets, wraps each in a
 * Conn registered in Core's id-keyed map, and spawns RunConn on that socket's executor to run the
 * handler. Each Conn bounds its reads and writes with one steady_timer watchdog that closes the
 * socket once the deadline passes. The server object, the accept loop, every connection coroutine
 * and posted tasks share Core through shared_ptr. StopCore waits on Core's mutex and condition
 * variable for the map to empty and the loop to end: it sets stopping, closes the acceptor,
 * cancels idle reads, waits out the grace, cuts what remains, then waits on while logging.
 */
#include "net/stream_server.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/log.hpp"

namespace vantrel::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// How often a stop that has already cut its connections logs the ones it still waits for.
constexpr auto kStopLogEvery = std::chrono::seconds(5);
// Pause between accept attempts while the machine is short of descriptors or memory.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

struct Core;

// One connection. Everything but the registry entry is touched on the connection's I/O thread
// only (each I/O thread runs its own io_context, so no strand is needed).
class Conn final : public StreamConn, public std::enable_shared_from_this<Conn> {
 public:
  // The error_code overloads keep a failed endpoint lookup from throwing out of the constructor.
  Conn(Core& core, Runtime& rt, tcp::socket s, uint64_t id)
      : core_(core), rt_(rt), socket_(std::move(s)), watchdog_(socket_.get_executor()), id_(id) {
    error_code ec;
    peer_ = EndpointText(socket_.remote_endpoint(ec));
    local_ = EndpointText(socket_.local_endpoint(ec));
    // Each connection gets its own cancellable context; Cut cancels it so pool work polling Ctx()
    // can give up.
    std::tie(ctx_, cancel_) = base::Context::Background().WithCancel();
  }

  const std::string& Peer() const override { return peer_; }
  const std::string& Local() const override { return local_; }
  const base::Context& Ctx() const override { return ctx_; }
  bool Stopping() const override;
  void SetActivity(std::string_view what) override { activity_.assign(what); }
  Runtime& GetRuntime() override { return rt_; }
  tcp::socket& Socket() override { return socket_; }
  uint64_t Id() const { return id_; }
  const std::string& Activity() const { return activity_; }

  // One timer serves every deadline. Example: armed for t=10s, a read then sets t=30s; since
  // watch_at_ <= 30s nothing is rearmed. At 10s the handler sees now < deadline_ and rearms for
  // 30s. A new deadline of t=5s instead bumps watch_gen_, and expires_at cancels the pending wait,
  // whose handler then sees a stale gen and returns.
  void SetDeadline(Clock::time_point tp, bool writing) override {
    deadline_ = tp;
    writing_ = writing;
    if (tp == Clock::time_point::max() || (watch_armed_ && watch_at_ <= tp)) {
      return;  // a later deadline costs nothing: the timer wakes at the old time and re-arms
    }
    watch_armed_ = true;
    watch_at_ = tp;
    uint64_t gen = ++watch_gen_;
    watchdog_.expires_at(tp);
    // keep holds the Conn alive until the handler has run, since the handler uses this.
    watchdog_.async_wait([this, gen, keep = shared_from_this()](error_code ec) {
      if (gen != watch_gen_) {
        return;  // superseded by an earlier deadline
      }
      watch_armed_ = false;
      // ec is set when End or expires_at cancelled the wait. A closed socket or a disarmed
      // deadline (max) needs nothing more.
      if (ec || !socket_.is_open() || deadline_ == Clock::time_point::max()) {
        return;
      }
      if (Clock::now() >= deadline_) {
        // timed_out_ makes IoError report kConnTimeout for the operation that now fails. A pending
        // write is closed with a reset.
        timed_out_ = true;
        Close(writing_);
      } else {
        SetDeadline(deadline_, writing_);
      }
    });
  }

  // An idle read checks Stopping first, so a stop that began before the read still ends it with
  // kServerStopping. idle_ tells StopIdle whether cancelling is right.
  asio::awaitable<base::Result<size_t>> Read(asio::mutable_buffer buf, Clock::time_point deadline,
                                             bool idle) override {
    if (idle && Stopping()) {
      co_return base::Fail(base::Error(kServerStopping, "server stopping"));
    }
    SetDeadline(deadline, false);
    idle_ = idle;
    error_code ec;
    size_t n = co_await socket_.async_read_some(buf, asio::redirect_error(asio::use_awaitable, ec));
    idle_ = false;
    if (!ec) {
      co_return n;
    }
    // StopIdle's cancel gives operation_aborted with the socket still open. If a cut or a timeout
    // closed the socket instead, the read reports an ordinary I/O error.
    if (idle && Stopping() && ec == asio::error::operation_aborted && socket_.is_open()) {
      co_return base::Fail(base::Error(kServerStopping, "server stopping"));
    }
    co_return base::Fail(IoError(ec));
  }

  // async_write completes only when all of data is sent or an error occurs. Clearing writing_
  // afterwards makes a later expiry of this same deadline a plain close, not a reset.
  asio::awaitable<base::Status> Write(std::string_view data, Clock::time_point deadline) override {
    SetDeadline(deadline, true);
    error_code ec;
    co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    writing_ = false;
    if (ec) {
      co_return base::Fail(IoError(ec));
    }
    co_return base::Status{};
  }

  // Drains what the peer still sends, up to 1 MiB, until the peer closes, a cut, or the one-second
  // deadline closes the socket and ends the read. If shutdown fails, the connection is closed at
  // once.
  asio::awaitable<void> LingeringClose() override {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
      SetDeadline(Clock::now() + std::chrono::seconds(1), false);
      size_t drained = 0;
      char scratch[4096];
      while (drained < (1 << 20) && !cut_) {
        size_t n = co_await socket_.async_read_some(asio::buffer(scratch),
                                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          break;
        }
        drained += n;
      }
    }
    Close(false);
  }

  // linger(true, 0) makes close send a reset and drop unsent data.
  void Close(bool reset) override {
    error_code ec;
    if (reset && socket_.is_open()) {
      socket_.set_option(asio::socket_base::linger(true, 0), ec);
    }
    socket_.close(ec);
  }

  // Shutdown's two steps, run on the connection's thread.
  void StopIdle() {
    // Only a connection parked in an idle read is touched. An exchange in progress runs on until
    // the grace ends.
    if (idle_) {
      error_code ec;
      socket_.cancel(ec);  // the idle Read ends with kServerStopping; the socket stays open
    }
  }
  // cut_ is set first so the aborted operations report kConnClosed. The context is cancelled so
  // pool work can notice.
  void Cut() {
    cut_ = true;
    cancel_.Cancel();
    Close(true);
  }

  // Bumping watch_gen_ makes any pending watchdog handler return untouched. cancel lets that
  // handler run now and drop its reference to the Conn.
  void End() {
    ++watch_gen_;
    watchdog_.cancel();
    Close(false);
  }

 private:
  // A timeout is checked first because the watchdog's close surfaces as aborted or bad-descriptor
  // errors. Anything unmapped keeps the system's text and no kind.
  base::Error IoError(const error_code& ec) const {
    if (timed_out_) {
      return base::Error(kConnTimeout, "i/o timeout");
    }
    if (ec == asio::error::eof || ec == asio::error::connection_reset) {
      return base::Error(kConnClosed, "connection closed");
    }
    if (cut_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      return base::Error(kConnClosed, "connection closed");
    }
    return base::Error(ec.message());
  }

  Core& core_;
  Runtime& rt_;
  tcp::socket socket_;
  asio::steady_timer watchdog_;
  const uint64_t id_;
  std::string peer_;
  std::string local_;
  std::string activity_;
  base::Context ctx_;
  base::CancelSource cancel_;
  bool idle_ = false;
  bool writing_ = false;
  bool timed_out_ = false;
  bool cut_ = false;
  // deadline_ is the deadline in force. watch_at_ is when the timer wakes. watch_gen_ names the
  // latest wait, and watch_armed_ says whether one is pending.
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point watch_at_ = Clock::time_point::max();
  uint64_t watch_gen_ = 0;
  bool watch_armed_ = false;
};

struct Core {
  Core(Runtime& r, StreamOptions o, ConnHandler h, tcp::acceptor a, std::string ad)
      : rt(r), opts(std::move(o)), handler(std::move(h)), acceptor(std::move(a)), addr(std::move(ad)) {}
  Runtime& rt;
  const StreamOptions opts;
  const ConnHandler handler;
  tcp::acceptor acceptor;  // touched on the acceptor's I/O thread only
  const std::string addr;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;  // guarded by mu
  uint64_t next_id = 1;                             // guarded by mu
  bool accepting = true;                            // guarded by mu; the accept loop runs
  std::mutex shutdown_mu;  // serialises Shutdown
  bool shut_down = false;  // guarded by shutdown_mu
  // Handle from Runtime::AddStopper, removed when StopCore finishes.
  uint64_t stopper = 0;

  // The notify lets StopCore recheck its wait condition.
  void Remove(uint64_t id) {
    std::lock_guard lock(mu);
    conns.erase(id);
    cv.notify_all();
  }
};

// A lone flag that publishes no other data, so relaxed ordering is enough.
bool Conn::Stopping() const { return core_.stopping.load(std::memory_order_relaxed); }

// Accept failures that come from the machine running short (descriptors, memory) may pass;
// failures of one incoming connection never end the loop.
bool ResourceShortage(const error_code& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
}
bool OneConnectionFailed(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == boost::system::errc::protocol_error ||
         ec == boost::system::errc::operation_not_permitted || ec == asio::error::connection_reset;
}

// Exceptions from the handler are logged here, since co_spawn with detached would drop them. End
// runs before Remove, so a stop never sees the connection gone while its timer or socket is still
// live.
asio::awaitable<void> RunConn(std::shared_ptr<Core> core, std::shared_ptr<Conn> c) {
  try {
    co_await core->handler(*c);
  } catch (const std::exception& e) {
    log::Error(core->opts.name + ": connection failed", {{"err", e.what()}, {"client", c->Peer()}});
  }
  c->End();
  core->Remove(c->Id());
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<Core> core) {
  bool failing = false;  // accept is failing for lack of resources
  std::optional<base::Error> end;
  for (;;) {
    error_code ec;
    tcp::socket socket(core->rt.GetExecutor());
    co_await core->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    // The accept that Shutdown's close aborts lands here before ec is examined. A socket accepted
    // as the stop began is dropped with it.
    if (core->stopping || !core->acceptor.is_open()) {
      break;
    }
    if (ec) {
      if (OneConnectionFailed(ec)) {
        // A failure of one incoming connection: try the next one at once.
        continue;
      }
      if (!ResourceShortage(ec)) {
        end = base::Error(fmt::format("accept tcp {}: {}", core->addr, ec.message()));
        break;
      }
      // Never given up: anyone can open connections until descriptors run out, and a server that
      // stopped then would stay closed after they went. Connections that end free descriptors.
      if (!failing) {
        failing = true;
        log::Warn(core->opts.name + ": accept failed", {{"err", ec.message()}, {"addr", core->addr}});
      }
      // Wait a little instead of spinning; the waiting peers stay in the listen backlog.
      asio::steady_timer pause(core->acceptor.get_executor(), kAcceptPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (failing) {
      failing = false;
      log::Info(core->opts.name + ": accepting again", {{"addr", core->addr}});
    }
    if (core->opts.no_delay) {
      socket.set_option(tcp::no_delay(true), ec);
    }
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lock(core->mu);
      // The Conn is created and registered under mu, so ids stay unique and a stop that starts now
      // still finds it. It then runs on its socket's executor.
      c = std::make_shared<Conn>(*core, core->rt, std::move(socket), core->next_id++);
      core->conns.emplace(c->Id(), c);
    }
    auto ex = c->Socket().get_executor();
    asio::co_spawn(ex, RunConn(core, std::move(c)), asio::detached);
  }
  // Only a fatal, non-resource error sets end. The stopping check keeps on_serve_end from ever
  // firing after Shutdown began.
  if (end && !core->stopping) {
    error_code ignored;
    core->acceptor.close(ignored);
    log::Error(core->opts.name + ": accept loop ended", {{"err", end->Text()}, {"addr", core->addr}});
    if (core->opts.on_serve_end) {
      core->opts.on_serve_end(*end);
    }
  }
  std::lock_guard lock(core->mu);
  // The second of StopCore's two end conditions.
  core->accepting = false;
  core->cv.notify_all();
}

// Snapshots the map under the lock, then posts f outside it to each connection's own thread, as
// Conn requires. The posted tasks are not awaited.
template <class F>
void ForEachConn(Core& core, F f) {
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lock(core.mu);
    for (auto& [id, c] : core.conns) {
      all.push_back(c);
    }
  }
  for (auto& c : all) {
    asio::post(c->Socket().get_executor(), [c, f] { f(*c); });
  }
}

// shutdown_mu is held for the whole stop: a concurrent call waits, and later calls return at once.
void StopCore(const std::shared_ptr<Core>& owner, std::chrono::milliseconds grace) {
  Core& core = *owner;
  std::lock_guard once(core.shutdown_mu);
  if (core.shut_down) {
    return;
  }
  const auto deadline = Clock::now() + grace;
  core.stopping = true;
  // The close holds the core: when the accept loop has already ended and no connection is left,
  // the wait below returns at once and the server may be gone before the acceptor's thread runs
  // this.
  asio::post(core.acceptor.get_executor(), [owner] {
    error_code ec;
    owner->acceptor.close(ec);
  });
  ForEachConn(core, [](Conn& c) { c.StopIdle(); });
  std::unique_lock lock(core.mu);
  auto all_ended = [&] { return core.conns.empty() && !core.accepting; };
  // Example: grace 2s with a 300 ms exchange in progress. Remove notifies after about 300 ms and
  // nothing is cut. With grace 0 the predicate is checked once, then the cut follows.
  if (!core.cv.wait_until(lock, deadline, all_ended)) {
    lock.unlock();
    ForEachConn(core, [](Conn& c) { c.Cut(); });
    lock.lock();
    // What remains awaits work on the pool whose context is now cancelled.
    while (!core.cv.wait_for(lock, kStopLogEvery, all_ended)) {
      lock.unlock();
      ForEachConn(core, [name = core.opts.name](Conn& c) {
        log::Warn(name + ": stop waits for connection", {{"client", c.Peer()}, {"activity", c.Activity()}});
      });
      lock.lock();
    }
  }
  lock.unlock();
  core.rt.RemoveStopper(core.stopper);
  // Set only at the end, so a call blocked on shutdown_mu returns only after this stop has
  // finished.
  core.shut_down = true;
}

class StreamServerImpl final : public StreamServer {
 public:
  explicit StreamServerImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {
    // The weak_ptr keeps the runtime's stopper from keeping Core alive. A runtime stop shuts the
    // server down with no grace.
    core_->stopper = core_->rt.AddStopper([weak = std::weak_ptr<Core>(core_)] {
      if (auto core = weak.lock()) {
        StopCore(core, std::chrono::milliseconds(0));
      }
    });
    asio::co_spawn(core_->acceptor.get_executor(), AcceptLoop(core_), asio::detached);
  }
  // Harmless after an explicit Shutdown, since StopCore returns early once shut_down is set.
  ~StreamServerImpl() override { Shutdown(std::chrono::milliseconds(0)); }

  std::string Addr() const override { return core_->addr; }

  size_t Connections() const override {
    std::lock_guard lock(core_->mu);
    return core_->conns.size();
  }

  void Shutdown(std::chrono::milliseconds grace) override { StopCore(core_, grace); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

std::unique_ptr<StreamServer> StreamServer::Serve(Listener listener, ConnHandler handler,
                                                  StreamOptions options) {
  Runtime& rt = listener.GetRuntime();
  std::string addr = listener.Addr();
  auto core = std::make_shared<Core>(rt, std::move(options), std::move(handler), listener.Release(),
                                     std::move(addr));
  return std::make_unique<StreamServerImpl>(std::move(core));
}

}  // namespace vantrel::net
