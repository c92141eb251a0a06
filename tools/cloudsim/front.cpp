/*
 * A TCP relay for tests that sits in front of one backend address. Each accepted client gets its
 * own backend connection, and bytes are copied both ways until either side ends. A test can mark a
 * connection by its outgoing port so that backend data is dropped or held back, and can make the
 * listener refuse new clients and later accept them again. Sockets, the acceptor and the open list
 * are handled in coroutines on the runtime's io_context, and public methods reach them through
 * RunOnIO. Only by_port is shared with caller threads, under mu. Stop closes everything and then
 * waits until every coroutine has ended.
 */
#include "cloudsim/front.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <vector>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/redirect_error.hpp>

#include "base/thread_annotations.hpp"
#include "net/runtime.hpp"

namespace vantrel::cloudsim {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Splits at the last colon, so "[::1]:80" works, and strips the brackets. An empty host, as in
// ":8080", means 0.0.0.0. The host must be an IP literal, since no name lookup is done.
base::Result<tcp::endpoint> ParseEndpoint(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return base::Failf("cloudsim: address {} has no port", base::Quote(addr));
  }
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) {
    host = "0.0.0.0";
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) {
    return base::Failf("cloudsim: address {}: {}", base::Quote(addr), ec.message());
  }
  int port = 0;
  // stoi reads leading digits, so "80x" gives 80; text with no number becomes -1 and is rejected
  // below. Port 0 passes.
  try {
    port = std::stoi(addr.substr(colon + 1));
  } catch (const std::exception&) {
    port = -1;
  }
  if (port < 0 || port > 65535) {
    return base::Failf("cloudsim: address {} has a bad port", base::Quote(addr));
  }
  return tcp::endpoint(ip, static_cast<uint16_t>(port));
}

// IPv6 addresses are bracketed so that the text parses back through ParseEndpoint.
std::string EndpointText(const tcp::endpoint& ep) {
  auto ip = ep.address();
  return ip.is_v6() ? "[" + ip.to_string() + "]:" + std::to_string(ep.port())
                    : ip.to_string() + ":" + std::to_string(ep.port());
}

// The client socket and its backend socket. action is written by Mark from caller threads and read
// by the coroutines, hence atomic; out_port is the key in by_port.
struct Conn {
  explicit Conn(asio::io_context& io) : client(io), backend(io) {}
  tcp::socket client;
  tcp::socket backend;
  std::atomic<ConnAction> action{ConnAction::kRelay};
  uint16_t out_port = 0;
  bool closed = false;  // io thread only
};

}  // namespace

struct Front::Impl {
  explicit Impl(net::Runtime& rt) : io(rt.Io()) {}
  // One I/O thread of the runtime runs all of the front, so its state needs no lock.
  asio::io_context& io;
  bool started = false;
  tcp::endpoint backend_ep;
  tcp::endpoint listen_ep;                  // as bound; io thread after Start
  std::unique_ptr<tcp::acceptor> acceptor;  // io thread only
  std::vector<std::shared_ptr<Conn>> open;  // io thread only

  // Guards by_port, the only state Mark reads from outside the io thread.
  base::Mutex mu;
  std::map<uint16_t, std::shared_ptr<Conn>> by_port GUARDED_BY(mu);

  // Coroutines still running; Stop() waits for none, so none outlives the front.
  std::mutex live_mu;
  std::condition_variable live_cv;
  int live = 0;  // guarded by live_mu
  // Counts running coroutines. Each coroutine takes one by value, so the count drops when its
  // frame is destroyed; being move-only, every increment gets exactly one decrement.
  class Live {
   public:
    explicit Live(Impl* i) : impl_(i) {
      std::lock_guard lock(impl_->live_mu);
      ++impl_->live;
    }
    Live(Live&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;
    Live& operator=(Live&&) = delete;
    ~Live() {
      if (impl_ != nullptr) {
        std::lock_guard lock(impl_->live_mu);
        --impl_->live;
        impl_->live_cv.notify_all();
      }
    }

   private:
    Impl* impl_;
  };

  // Runs fn on the io thread and waits for its result.
  template <class Fn>
  auto RunOnIO(Fn fn) -> decltype(fn()) {
    // task is captured by reference, which holds because fut.get blocks until it has run; a caller
    // already inside the front's coroutines would wait on work queued behind itself.
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    asio::post(io, [&task] { task(); });
    return fut.get();
  }

  // The closed flag makes Close run once. The by_port entry is erased only if it still points to
  // this connection, since a later one may have taken the same port.
  void Close(const std::shared_ptr<Conn>& c) {
    if (c->closed) {
      return;
    }
    c->closed = true;
    boost::system::error_code ec;
    c->client.shutdown(tcp::socket::shutdown_both, ec);
    c->client.close(ec);
    c->backend.close(ec);
    {
      base::MutexLock lock(mu);
      auto it = by_port.find(c->out_port);
      if (it != by_port.end() && it->second == c) {
        by_port.erase(it);
      }
    }
    std::erase(open, c);
  }

  void CloseAll() {
    // Copied because Close erases from open while this loops.
    auto conns = open;
    for (auto& c : conns) {
      Close(c);
    }
  }

  base::Status Listen(const tcp::endpoint& ep) {
    auto acc = std::make_unique<tcp::acceptor>(io);
    boost::system::error_code ec;
    acc->open(ep.protocol(), ec);
    if (!ec) {
      // reuse_address lets SetRefuse(false) bind the same port again soon after it was closed.
      acc->set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
      acc->bind(ep, ec);
    }
    if (!ec) {
      acc->listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      return base::Failf("cloudsim: listen on {}: {}", EndpointText(ep), ec.message());
    }
    // Keeps the bound address, so a ":0" start learns its real port and a later relisten reuses
    // it.
    listen_ep = acc->local_endpoint(ec);
    acceptor = std::move(acc);
    asio::co_spawn(io, Accept(acceptor.get(), Live(this)), asio::detached);
    return {};
  }

  asio::awaitable<void> Accept(tcp::acceptor* acc, Live) {
    for (;;) {
      auto c = std::make_shared<Conn>(io);
      boost::system::error_code ec;
      co_await acc->async_accept(c->client, asio::redirect_error(asio::use_awaitable, ec));
      // A closed acceptor ends the loop; other accept errors are skipped so the front keeps
      // accepting.
      if (ec == asio::error::operation_aborted || !acc->is_open()) {
        co_return;
      }
      if (ec) {
        continue;  // e.g. out of descriptors: keep serving
      }
      asio::co_spawn(io, Session(c, Live(this)), asio::detached);
    }
  }

  asio::awaitable<void> Session(std::shared_ptr<Conn> c, Live) {
    // Listed before connecting, so a Stop during the connect also closes this connection; closed
    // is checked once the connect returns.
    open.push_back(c);
    boost::system::error_code ec;
    co_await c->backend.async_connect(backend_ep, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || c->closed) {
      Close(c);
      co_return;
    }
    boost::system::error_code ignored;
    c->client.set_option(tcp::no_delay(true), ignored);
    c->backend.set_option(tcp::no_delay(true), ignored);
    // The local port of the backend socket, which is the peer port the backend sees for this
    // client; Mark finds connections by it.
    c->out_port = c->backend.local_endpoint(ignored).port();
    {
      base::MutexLock lock(mu);
      by_port[c->out_port] = c;
    }
    // Down gets its own Live; Up runs inside Session's frame, so Session's Live covers it.
    asio::co_spawn(io, Down(c, Live(this)), asio::detached);
    co_await Up(c);
  }

  // Client to API server.
  asio::awaitable<void> Up(std::shared_ptr<Conn> c) {
    std::array<char, 16384> buf;
    for (;;) {
      boost::system::error_code ec, wec;
      size_t n = co_await c->client.async_read_some(asio::buffer(buf),
                                                    asio::redirect_error(asio::use_awaitable, ec));
      if (ec || c->closed) {
        break;
      }
      co_await asio::async_write(c->backend, asio::buffer(buf.data(), n),
                                 asio::redirect_error(asio::use_awaitable, wec));
      if (wec || c->closed) {
        // With kHang, failed writes to the backend do not end the client's side, so the client
        // sees no close.
        if (c->action.load() == ConnAction::kHang) {
          continue;  // the API server is gone, but the client waits on
        }
        break;
      }
    }
    Close(c);
  }

  // API server to client, unless the connection was marked.
  asio::awaitable<void> Down(std::shared_ptr<Conn> c, Live) {
    std::array<char, 16384> buf;
    for (;;) {
      boost::system::error_code ec, wec;
      size_t n = co_await c->backend.async_read_some(asio::buffer(buf),
                                                     asio::redirect_error(asio::use_awaitable, ec));
      // closed is checked before the error, since Close aborts pending reads on a connection that
      // is already closed.
      if (c->closed) {
        co_return;
      }
      ConnAction action = c->action.load();
      // With kHang, backend data is read and discarded, and a backend error ends only this
      // coroutine without closing the client.
      if (action == ConnAction::kHang) {
        if (ec) {
          co_return;  // keep the client's side open until it gives up
        }
        continue;
      }
      // kDrop takes effect when the next backend read completes, and closes both sides.
      if (ec || action == ConnAction::kDrop) {
        break;
      }
      co_await asio::async_write(c->client, asio::buffer(buf.data(), n),
                                 asio::redirect_error(asio::use_awaitable, wec));
      if (wec) {
        break;
      }
    }
    Close(c);
  }
};

// An unparsable backend address leaves backend_ep default-constructed and reports nothing here.
Front::Front(net::Runtime& rt, std::string backend) : impl_(std::make_shared<Impl>(rt)) {
  auto ep = ParseEndpoint(backend);
  if (ep) {
    impl_->backend_ep = *ep;
  }
}

Front::~Front() { Stop(); }

base::Result<std::string> Front::Start(const std::string& addr) {
  auto ep = ParseEndpoint(addr);
  if (!ep) {
    return base::Fail(ep.error());
  }
  // started is set before listening so that the Stop on failure below does its work.
  impl_->started = true;
  auto st = impl_->RunOnIO([&] { return impl_->Listen(*ep); });
  if (!st) {
    Stop();
    return base::Fail(st.error());
  }
  return impl_->RunOnIO([&] { return EndpointText(impl_->listen_ep); });
}

// A second call, or a call after a failed Start, returns at once. Waiting for live to reach zero
// happens after the close work has run, so no coroutine outlives Impl.
void Front::Stop() {
  if (!impl_->started) {
    return;
  }
  impl_->started = false;
  impl_->RunOnIO([&] {
    if (impl_->acceptor) {
      boost::system::error_code ec;
      impl_->acceptor->close(ec);
    }
    impl_->CloseAll();
  });
  std::unique_lock lock(impl_->live_mu);
  impl_->live_cv.wait(lock, [&] { return impl_->live == 0; });
}

// Refusing closes the acceptor and every current connection; resuming listens again on the address
// bound first. Either call is a no-op when already in that state.
base::Status Front::SetRefuse(bool refuse) {
  if (!impl_->started) {
    return base::Failf("cloudsim: not started");
  }
  return impl_->RunOnIO([&]() -> base::Status {
    bool listening = impl_->acceptor && impl_->acceptor->is_open();
    if (refuse && listening) {
      boost::system::error_code ec;
      impl_->acceptor->close(ec);
      impl_->CloseAll();
    } else if (!refuse && !listening) {
      return impl_->Listen(impl_->listen_ep);
    }
    return {};
  });
}

// Only the digits after the last colon are used; text without a number parses as port 0. Returns
// false when no open relayed connection has that port.
bool Front::Mark(const std::string& peer, ConnAction action) {
  auto colon = peer.rfind(':');
  if (colon == std::string::npos) {
    return false;
  }
  int port = std::atoi(peer.c_str() + colon + 1);
  base::MutexLock lock(impl_->mu);
  auto it = impl_->by_port.find(static_cast<uint16_t>(port));
  if (it == impl_->by_port.end()) {
    return false;
  }
  it->second->action.store(action);
  return true;
}

}  // namespace vantrel::cloudsim
