#include "net/server.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "net/worker_pool.hpp"

namespace vantrel::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr size_t kReadChunk = 16 * 1024;
constexpr auto kWorkerIdleExit = std::chrono::seconds(30);

std::string EndpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) {
    return fmt::format("[{}]:{}", a.to_string(), ep.port());
  }
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// The Date header, formatted at most once a second per thread.
const std::string& DateText() {
  thread_local std::time_t cached = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    cached = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
  }
  return text;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (unsigned char c : name) {
    if (c <= 32 || c >= 127 || c == ':' || c == '(' || c == ')' || c == ',' || c == '/' ||
        c == ';' || c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' ||
        c == '\\' || c == ']' || c == '{' || c == '}' || c == '"') {
      return false;
    }
  }
  return true;
}

// A handler's header value must not be able to start a new header line.
std::string SafeHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') {
      c = ' ';
    }
  }
  return out;
}

// Lines after the request line that begin with white space continue the previous line (obsolete
// folding); such requests are refused rather than reinterpreted.
bool HasFoldedLine(std::string_view head) {
  size_t pos = head.find('\n');
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    char c = head[pos + 1];
    if (c == ' ' || c == '\t') {
      return true;
    }
    pos = head.find('\n', pos + 1);
  }
  return false;
}

// Splits the request target into path and raw query. Absolute-form targets drop the scheme and
// authority. Returns false for targets that are neither.
bool SplitTarget(std::string_view target, std::string_view method, std::string_view& path,
                 std::string_view& query) {
  if (target == "*" && method == "OPTIONS") {
    path = target;
    query = {};
    return true;
  }
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t authority = target.find("//") + 2;
    size_t slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.front() == '?') {
      path = "/";
      query = target.substr(1);
      return true;
    }
  }
  if (target.empty() || target.front() != '/') {
    return false;
  }
  size_t q = target.find('?');
  path = target.substr(0, q);
  query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  return true;
}

Response Fault(const ServerOptions& o, Request& req, std::string_view what) {
  if (o.on_fault) {
    try {
      return o.on_fault(req, what);
    } catch (...) {
      // The hook failed as well: fall through to the bare answer.
    }
  }
  return Response::Text(500, "500 Internal Server Error\n");
}

Response RunHandler(const ServerOptions& o, const Handler& h, Request& req) {
  try {
    return h(req);
  } catch (const std::exception& e) {
    return Fault(o, req, e.what());
  } catch (...) {
    return Fault(o, req, "unknown exception");
  }
}

// Result handoff from a worker thread to the session that awaits it.
struct Pending {
  std::mutex mu;
  bool ready = false;    // guarded by mu
  bool aborted = false;  // guarded by mu
  Response response;     // guarded by mu
  std::move_only_function<void()> resume;  // guarded by mu; set while the session waits

  void Finish() {  // with mu held
    if (resume) {
      auto r = std::move(resume);
      resume = nullptr;
      r();
    }
  }
};

// Suspends the session until its worker finished or the connection was aborted; the waker posts
// the coroutine's continuation straight to its strand.
template <class Token>
auto WaitFor(std::shared_ptr<Pending> p, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [p](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        std::lock_guard lock(p->mu);
        if (p->ready || p->aborted) {
          asio::post(ex, std::move(handler));
          return;
        }
        p->resume = [h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); };
      },
      token);
}

struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(tcp::socket s)
      : socket(std::move(s)), watchdog(socket.get_executor()) {
    std::tie(ctx, cancel) = base::Context::Background().WithCancel();
  }
  tcp::socket socket;
  beast::flat_buffer buffer;
  uint64_t id = 0;
  std::string peer;
  std::string local;
  base::Context ctx;  // handed to every request; cancelled when the connection is cut
  base::CancelSource cancel;
  // Touched only on the connection's strand.
  bool idle = false;
  bool aborted = false;
  bool writing = false;
  std::shared_ptr<Pending> pending;  // the handler being awaited, if any

  // One timer per connection enforces whichever deadline the current phase has. Moving the
  // deadline later costs nothing; the timer wakes at the old time and sleeps again.
  asio::steady_timer watchdog;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point watch_at = Clock::time_point::max();
  uint64_t watch_gen = 0;
  bool watch_armed = false;

  void SetDeadline(Clock::time_point tp) {
    deadline = tp;
    if (tp == Clock::time_point::max() || (watch_armed && watch_at <= tp)) {
      return;
    }
    watch_armed = true;
    watch_at = tp;
    uint64_t gen = ++watch_gen;
    watchdog.expires_at(tp);
    watchdog.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (gen != self->watch_gen) {
        return;  // superseded by an earlier deadline
      }
      self->watch_armed = false;
      if (ec || !self->socket.is_open() || self->deadline == Clock::time_point::max()) {
        return;
      }
      if (Clock::now() >= self->deadline) {
        self->Cut(self->writing);
      } else {
        self->SetDeadline(self->deadline);
      }
    });
  }

  void StopWatchdog() {
    ++watch_gen;
    watch_armed = false;
    watchdog.cancel();
  }

  // Closes at once. With reset, unsent data is dropped instead of lingering in the kernel
  // (a client that stopped reading).
  void Cut(bool reset) {
    error_code ec;
    if (reset) {
      socket.set_option(asio::socket_base::linger(true, 0), ec);
    }
    socket.close(ec);
  }
};

struct Shared {
  Shared(ServerOptions o, std::shared_ptr<const Router> r)
      : opts(std::move(o)), router(std::move(r)), pool(opts.max_workers, kWorkerIdleExit) {}
  const ServerOptions opts;
  const std::shared_ptr<const Router> router;
  WorkerPool pool;
  std::atomic<bool> shutting_down{false};
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;  // guarded by mu
  uint64_t next_id = 1;                             // guarded by mu
};

struct ConnGuard {
  std::shared_ptr<Shared> sh;
  uint64_t id;
  ~ConnGuard() {
    std::lock_guard lock(sh->mu);
    sh->conns.erase(id);
    sh->cv.notify_all();
  }
};

const char* ReasonText(int status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    default: return "Error";
  }
}

class Session {
 public:
  Session(std::shared_ptr<Shared> sh, std::shared_ptr<Conn> c) : sh_(std::move(sh)), c_(std::move(c)) {}

  asio::awaitable<void> Run() {
    ConnGuard guard{sh_, c_->id};
    try {
      co_await Loop();
    } catch (const std::exception& e) {
      log::Error("http: connection failed", {{"err", e.what()}, {"client", c_->peer}});
    }
    c_->StopWatchdog();
    c_->Cut(false);
  }

 private:
  asio::awaitable<void> Loop() {
    const ServerOptions& o = sh_->opts;
    auto& stream = c_->socket;
    auto& buf = c_->buffer;
    error_code ec;
    Clock::time_point start = Clock::now();
    bool first = true;
    for (;;) {
      if (buf.size() == 0) {
        if (sh_->shutting_down) {
          co_return;
        }
        if (buf.capacity() > 4 * kReadChunk) {
          buf.shrink_to_fit();
        }
        c_->idle = true;
        c_->SetDeadline(first ? start + o.read_header_timeout : Clock::now() + o.idle_timeout);
        size_t n = co_await stream.async_read_some(buf.prepare(kReadChunk),
                                                   asio::redirect_error(asio::use_awaitable, ec));
        c_->idle = false;
        if (ec) {
          co_return;
        }
        buf.commit(n);
      }
      if (!first) {
        start = Clock::now();
      }
      first = false;
      bool keep = co_await OneRequest(start);
      if (!keep || c_->aborted) {
        co_return;
      }
    }
  }

  std::string_view Buffered() const {
    return {static_cast<const char*>(c_->buffer.data().data()), c_->buffer.size()};
  }

  // Reads, handles and answers one request. Returns whether the connection stays open.
  asio::awaitable<bool> OneRequest(Clock::time_point start) {
    const ServerOptions& o = sh_->opts;
    auto& stream = c_->socket;
    auto& buf = c_->buffer;
    error_code ec;

    // The head: read until the blank line, within the head deadline and size cap.
    c_->SetDeadline(start + o.read_header_timeout);
    size_t head_len = 0;
    size_t scanned = 0;
    for (;;) {
      std::string_view data = Buffered();
      size_t skip = 0;
      while (skip < data.size() && (data[skip] == '\r' || data[skip] == '\n')) {
        ++skip;  // stray line ends between requests
      }
      if (skip > 0) {
        buf.consume(skip);
        data = Buffered();
        scanned = 0;
      }
      size_t from = scanned > 3 ? scanned - 3 : 0;
      size_t crlf = data.find("\r\n\r\n", from);
      size_t lf = data.find("\n\n", from);
      size_t end = crlf == std::string_view::npos ? std::string_view::npos : crlf + 4;
      if (lf != std::string_view::npos && lf + 2 < end) {
        end = lf + 2;
      }
      if (end != std::string_view::npos) {
        head_len = end;
        break;
      }
      scanned = data.size();
      if (data.size() > o.max_header_bytes) {
        co_await Refuse(431);
        co_return false;
      }
      size_t n = co_await stream.async_read_some(buf.prepare(kReadChunk),
                                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        co_return false;  // head timeout, reset or end of stream: nothing sensible to answer
      }
      buf.commit(n);
    }
    if (head_len > o.max_header_bytes) {
      co_await Refuse(431);
      co_return false;
    }
    std::string_view head = Buffered().substr(0, head_len);
    if (HasFoldedLine(head)) {
      co_await Refuse(400);
      co_return false;
    }

    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(head_len + 1, UINT32_MAX)));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // the route decides below
    size_t used = parser.put(asio::buffer(head.data(), head.size()), ec);
    if (ec || !parser.is_header_done()) {
      co_await Refuse(400);
      co_return false;
    }
    buf.consume(used);
    auto& msg = parser.get();
    if (msg.count(http::field::transfer_encoding) > 0 && !parser.chunked()) {
      co_await Refuse(501);  // a body length we cannot know
      co_return false;
    }
    if (msg.version() >= 11 && msg.count(http::field::host) != 1) {
      co_await Refuse(400);
      co_return false;
    }

    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string_view raw_path;
    std::string_view raw_query;
    if (!SplitTarget(req.target, req.method, raw_path, raw_query)) {
      co_await Refuse(400);
      co_return false;
    }
    auto decoded = PercentDecode(raw_path, false);
    if (!decoded) {
      co_await Refuse(400);
      co_return false;
    }
    req.path = *std::move(decoded);
    req.raw_query = std::string(raw_query);
    for (const auto& f : msg) {
      req.headers.emplace(std::string(f.name_string()), std::string(f.value()));
    }
    req.peer = c_->peer;
    req.local = c_->local;
    bool keep = msg.keep_alive();
    bool head_only = req.method == "HEAD";

    if (req.path != "*" && req.method != "CONNECT") {
      std::string clean = CleanPath(req.path);
      if (clean != req.path) {
        // Paths with dot segments or doubled slashes are sent to their clean form, so that no
        // handler sees "/api/../x".
        std::string location = PathEscape(clean);
        for (size_t pos = 0; (pos = location.find("%2F", pos)) != std::string::npos;) {
          location.replace(pos, 3, "/");
        }
        if (!raw_query.empty()) {
          location += "?" + std::string(raw_query);
        }
        Response r = Response::Text(301, "");
        r.headers.clear();
        r.SetHeader("Location", location);
        bool more = keep && parser.is_done();
        co_return co_await Write(std::move(r), more, head_only);
      }
    }

    Router::Match match = sh_->router->Find(req.method, req.path);
    if (match.handler == nullptr) {
      if (!parser.is_done()) {
        keep = false;
      }
      co_return co_await Write(Response::Text(404, "404 page not found\n"), keep, head_only);
    }
    req.path_values = std::move(match.path_values);

    // The body, within the route's limit and the whole-request deadline.
    const size_t limit = match.options->max_body;
    if (!parser.is_done()) {
      auto length = parser.content_length();
      if (length && *length > limit) {
        req.body_too_large = true;
      } else {
        parser.body_limit(limit);
        if (beast::iequals(msg[http::field::expect], "100-continue") && msg.version() >= 11) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          c_->SetDeadline(start + o.read_timeout);
          co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                                     asio::redirect_error(asio::use_awaitable, ec));
          if (ec) {
            co_return false;
          }
        }
        c_->SetDeadline(start + o.read_timeout);
        co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::body_limit) {
          req.body_too_large = true;
        } else if (ec && (ec.category() != http::make_error_code(http::error::end_of_stream).category() || ec == http::error::partial_message ||
                          ec == http::error::end_of_stream)) {
          co_return false;  // timeout, reset or end of stream
        } else if (ec) {
          co_await Refuse(400);
          co_return false;
        }
      }
      if (req.body_too_large) {
        keep = false;  // the rest of the body stays unread
      } else {
        req.body = std::move(msg.body());
      }
    }

    c_->SetDeadline(Clock::time_point::max());  // handlers have no time limit of their own
    req.ctx = c_->ctx;
    std::optional<Response> resp;
    if (match.options->run_inline) {
      resp = RunHandler(sh_->opts, *match.handler, req);
    } else {
      resp = co_await OnWorker(*match.handler, std::move(req));
    }
    if (!resp) {
      co_return false;  // aborted by shutdown
    }
    if (sh_->shutting_down) {
      keep = false;
    }
    co_return co_await Write(*std::move(resp), keep, head_only);
  }

  // Runs the handler on the worker pool and waits for it, or for the connection's abort.
  asio::awaitable<std::optional<Response>> OnWorker(const Handler& handler, Request req) {
    auto pending = std::make_shared<Pending>();
    sh_->pool.Submit([sh = sh_, pending, &handler, req = std::move(req)]() mutable {
      // The router outlives this task: sh holds it.
      Response r = RunHandler(sh->opts, handler, req);
      std::lock_guard lock(pending->mu);
      pending->response = std::move(r);
      pending->ready = true;
      pending->Finish();
    });
    c_->pending = pending;
    co_await WaitFor(pending, asio::use_awaitable);
    c_->pending.reset();
    std::lock_guard lock(pending->mu);
    if (!pending->ready) {
      co_return std::nullopt;  // aborted
    }
    co_return std::move(pending->response);
  }

  asio::awaitable<bool> Write(Response r, bool keep, bool head_only) {
    http::response_header<> head;
    head.version(11);
    head.result(static_cast<unsigned>(r.status));
    bool handler_length = false;
    const size_t body_size = r.Body().size();
    for (auto& [name, value] : r.headers) {
      if (!ValidHeaderName(name) || beast::iequals(name, "Transfer-Encoding")) {
        continue;
      }
      if (beast::iequals(name, "Connection")) {
        if (beast::iequals(value, "close")) {
          keep = false;
        }
        continue;
      }
      if (beast::iequals(name, "Content-Length")) {
        // Only a HEAD answer without a body may state its own length.
        if (!(head_only && body_size == 0)) {
          continue;
        }
        handler_length = true;
      }
      head.insert(name, SafeHeaderValue(value));
    }
    if (head.count(http::field::date) == 0) {
      head.set(http::field::date, DateText());
    }
    bool no_body = r.status < 200 || r.status == 204 || r.status == 304;
    if (!no_body && !handler_length) {
      head.set(http::field::content_length, std::to_string(body_size));
    }
    bool send_body = !no_body && !head_only;
    error_code ec;
    c_->SetDeadline(Clock::now() + sh_->opts.write_timeout);
    c_->writing = true;  // a timeout now cuts with a reset (see Conn::Cut)
    if (send_body && r.borrowed_body) {
      // Borrowed bytes (embedded files) go out from where they lie.
      http::response<http::span_body<const char>> res(std::move(head));
      res.body() = {r.borrowed_body->data(), r.borrowed_body->size()};
      res.keep_alive(keep);
      co_await http::async_write(c_->socket, res, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      http::response<http::string_body> res(std::move(head));
      if (send_body) {
        res.body() = std::move(r.body);
      }
      res.keep_alive(keep);
      co_await http::async_write(c_->socket, res, asio::redirect_error(asio::use_awaitable, ec));
    }
    c_->writing = false;
    if (ec) {
      co_return false;
    }
    if (!keep) {
      co_await LingeringClose();
    }
    co_return keep;
  }

  // Answers a request the server itself refuses, then closes.
  asio::awaitable<void> Refuse(int status) {
    Response r = Response::Text(status, fmt::format("{} {}\n", status, ReasonText(status)));
    co_await Write(std::move(r), false, false);
  }

  // Closes the sending side and drains what the client still sends for a moment, so the answer
  // is not lost to a reset caused by unread input.
  asio::awaitable<void> LingeringClose() {
    error_code ec;
    c_->socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      co_return;
    }
    c_->SetDeadline(Clock::now() + std::chrono::seconds(1));
    size_t drained = 0;
    char scratch[8192];
    while (drained < (1 << 20) && !c_->aborted) {
      size_t n = co_await c_->socket.async_read_some(asio::buffer(scratch),
                                                     asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        break;
      }
      drained += n;
    }
  }

  std::shared_ptr<Shared> sh_;
  std::shared_ptr<Conn> c_;
};

asio::awaitable<void> RunSession(std::shared_ptr<Shared> sh, std::shared_ptr<Conn> c) {
  Session s(std::move(sh), std::move(c));
  co_await s.Run();
}

class ServerImpl final : public Server {
 public:
  explicit ServerImpl(std::shared_ptr<Shared> sh)
      : sh_(std::move(sh)),
        accept_strand_(asio::make_strand(ioc_)),
        acceptor_(accept_strand_),
        work_(asio::make_work_guard(ioc_)) {}

  error_code Bind(const tcp::endpoint& e) {
    error_code ec;
    if (acceptor_.is_open()) {
      acceptor_.close(ec);
    }
    acceptor_.open(e.protocol(), ec);
    if (!ec && e.address().is_v6() && e.address().is_unspecified()) {
      acceptor_.set_option(asio::ip::v6_only(false), ec);
    }
    if (!ec) {
      acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) {
      acceptor_.bind(e, ec);
    }
    if (!ec) {
      acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!ec) {
      addr_ = EndpointText(acceptor_.local_endpoint(ec));
    }
    return ec;
  }

  void Start() {
    asio::co_spawn(accept_strand_, AcceptLoop(), asio::detached);
    size_t n = std::max<size_t>(1, sh_->opts.io_threads);
    for (size_t i = 0; i < n; ++i) {
      threads_.emplace_back([this] { ioc_.run(); });
    }
  }

  ~ServerImpl() override { Shutdown(std::chrono::milliseconds(0)); }

  std::string Addr() const override { return addr_; }

  void Shutdown(std::chrono::milliseconds grace) override {
    std::lock_guard once(shutdown_mu_);
    if (stopped_) {
      return;
    }
    stopped_ = true;
    auto deadline = Clock::now() + grace;
    sh_->shutting_down = true;
    asio::post(accept_strand_, [this] {
      error_code ec;
      acceptor_.close(ec);
    });
    ForEachConn([](const std::shared_ptr<Conn>& c) {
      if (c->idle) {
        c->Cut(false);
      }
    });
    std::unique_lock lock(sh_->mu);
    if (!sh_->cv.wait_until(lock, deadline, [&] { return sh_->conns.empty(); })) {
      lock.unlock();
      // Out of time: cut every connection; handlers still running are abandoned.
      ForEachConn([](const std::shared_ptr<Conn>& c) {
        c->aborted = true;
        c->cancel.Cancel();
        if (c->pending) {
          std::lock_guard pending_lock(c->pending->mu);
          c->pending->aborted = true;
          c->pending->Finish();
        }
        c->Cut(true);
      });
      lock.lock();
      sh_->cv.wait_for(lock, std::chrono::seconds(2), [&] { return sh_->conns.empty(); });
    }
    lock.unlock();
    sh_->pool.Stop();
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) {
      t.join();
    }
    threads_.clear();
    std::lock_guard conns_lock(sh_->mu);
    sh_->conns.clear();
  }

 private:
  template <class F>
  void ForEachConn(F f) {
    std::vector<std::shared_ptr<Conn>> all;
    {
      std::lock_guard lock(sh_->mu);
      for (auto& [id, c] : sh_->conns) {
        all.push_back(c);
      }
    }
    for (auto& c : all) {
      asio::post(c->socket.get_executor(), [c, f] { f(c); });
    }
  }

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      error_code ec;
      tcp::socket socket(asio::make_strand(ioc_));
      co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (sh_->shutting_down || !acceptor_.is_open()) {
        co_return;
      }
      if (ec) {
        // Out of descriptors and the like: wait a little instead of spinning.
        log::Warn("http: accept failed", {{"err", ec.message()}, {"addr", addr_}});
        asio::steady_timer t(accept_strand_, std::chrono::milliseconds(100));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      auto c = std::make_shared<Conn>(std::move(socket));
      c->peer = EndpointText(c->socket.remote_endpoint(ec));
      c->local = EndpointText(c->socket.local_endpoint(ec));
      {
        std::lock_guard lock(sh_->mu);
        c->id = sh_->next_id++;
        sh_->conns.emplace(c->id, c);
      }
      asio::co_spawn(c->socket.get_executor(), RunSession(sh_, c), asio::detached);
    }
  }

  std::shared_ptr<Shared> sh_;
  asio::io_context ioc_;
  asio::strand<asio::io_context::executor_type> accept_strand_;
  tcp::acceptor acceptor_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::string addr_;
  std::mutex shutdown_mu_;
  bool stopped_ = false;
};

// "host:port", "[v6]:port" or ":port".
base::Result<tcp::endpoint> ParseListenAddr(const std::string& addr) {
  std::string host;
  std::string port;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find("]:");
    if (close == std::string::npos) {
      return base::Failf("listen tcp {}: missing port in address", addr);
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) {
      return base::Failf("listen tcp {}: missing port in address", addr);
    }
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      return base::Failf("listen tcp {}: too many colons in address", addr);
    }
  }
  unsigned long p = 0;
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      (p = std::stoul(port)) > 65535) {
    return base::Failf("listen tcp {}: invalid port", addr);
  }
  if (host.empty()) {
    return tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(p));
  }
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    return tcp::endpoint(ip, static_cast<unsigned short>(p));
  }
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, port, ec);
  if (ec || results.empty()) {
    return base::Failf("listen tcp {}: lookup {}: {}", addr, host, ec ? ec.message() : "no address");
  }
  return results.begin()->endpoint();
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Listen(const std::string& addr,
                                                     std::shared_ptr<const Router> router,
                                                     ServerOptions options) {
  auto ep = ParseListenAddr(addr);
  if (!ep) {
    return base::Fail(ep.error());
  }
  auto shared = std::make_shared<Shared>(std::move(options), std::move(router));
  auto server = std::make_unique<ServerImpl>(std::move(shared));
  error_code ec = server->Bind(*ep);
  if (ec && ep->address().is_v6() && ep->address().is_unspecified() &&
      (ec == asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available)) {
    // No IPv6 on this machine: all IPv4 interfaces then.
    ec = server->Bind(tcp::endpoint(asio::ip::address_v4::any(), ep->port()));
  }
  if (ec) {
    return base::Failf("listen tcp {}: bind: {}", addr, ec.message());
  }
  server->Start();
  return std::unique_ptr<Server>(std::move(server));
}

}  // namespace vantrel::net
