/*
 * Speaks HTTP/1.1 on connections accepted by StreamServer. Each connection runs a Session
 * coroutine that reads a head and parses it with Beast. The session checks it, redirects unclean
 * paths and routes the request. It then reads the body within the route's limit, runs the handler
 * and writes the answer. The Session keeps its buffer, parser, request and head text across
 * requests on a kept-alive connection. Refuse answers requests the server rejects itself and ends
 * the connection. ServerImpl wraps the StreamServer, and its destructor shuts down with no grace.
 */
#include "net/server.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>

#include "base/log.hpp"
#include "net/http_wire.hpp"
#include "net/stream_server.hpp"

#include "net/coro_warning.hpp"

namespace vantrel::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Each read prepares this much space. An empty buffer grown past four chunks (64 KiB) is shrunk
// before the next read.
constexpr size_t kReadChunk = 16 * 1024;

// Shared through the accept lambda's shared_ptr, so every session refers to the same router and
// options for as long as the server lives.
struct HttpCore {
  HttpCore(std::shared_ptr<const Router> r, ServerOptions o) : router(std::move(r)), opts(std::move(o)) {}
  const std::shared_ptr<const Router> router;
  const ServerOptions opts;
};

// The hook's answer is used when it returns one. If the hook throws, the answer is a bare 500.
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

// Turns every exception into a Fault answer, so a throwing handler never ends the worker task or
// connection coroutine with an exception.
Response RunHandler(const ServerOptions& o, const Handler& h, Request& req) {
  try {
    return h(req);
  } catch (const std::exception& e) {
    return Fault(o, req, e.what());
  } catch (...) {
    return Fault(o, req, "unknown exception");
  }
}

void AppendNumber(std::string& out, uint64_t n) {
  fmt::format_int text(n);
  out.append(text.data(), text.size());
}

// Empties a request for the next one on the connection, keeping its strings' buffers.
void Reset(Request& r) {
  r.method.clear();
  r.target.clear();
  r.path.clear();
  r.raw_query.clear();
  r.headers.clear();
  if (r.body.capacity() > 4096) {
    r.body = std::string();  // an idle connection keeps no large body
  } else {
    r.body.clear();
  }
  r.body_too_large = false;
  r.path_values.clear();
  // peer and local are kept: they describe the connection and are filled once, for its first
  // request.
  r.ctx = base::Context::Background();
}

// One HTTP connection: reads requests, hands each to its handler and writes the answers. Lives
// in the connection's coroutine and runs on its I/O thread; per-request state is kept here so
// that requests on a kept-alive connection reuse its buffers.
class Session {
 public:
  Session(const HttpCore& core, StreamConn& conn) : core_(core), o_(core.opts), c_(conn) {}

  asio::awaitable<void> Run() {
    Clock::time_point start = Clock::now();
    bool first = true;
    for (;;) {
      // Bytes left over from a pipelined request go straight to OneRequest without a read.
      if (buf_.size() == 0) {
        if (buf_.capacity() > 4 * kReadChunk) {
          buf_.shrink_to_fit();
        }
        // The first request's head must arrive within read_header_timeout of the connection's
        // start. A kept-alive connection waits up to idle_timeout for the next one.
        auto deadline = first ? start + o_.read_header_timeout : Clock::now() + o_.idle_timeout;
        auto n = co_await c_.Read(buf_.prepare(kReadChunk), deadline, /*idle=*/true);
        if (!n) {
          co_return;  // closed, timed out, or the server stops
        }
        buf_.commit(*n);
      }
      if (!first) {
        // Later requests count their head and whole-request deadlines from when their first bytes
        // are buffered.
        start = Clock::now();
      }
      first = false;
      bool keep = co_await OneRequest(start);
      if (!keep) {
        co_return;
      }
    }
  }

 private:
  std::string_view Buffered() const {
    return {static_cast<const char*>(buf_.data().data()), buf_.size()};
  }

  // Reads, handles and answers one request. Returns whether the connection stays open.
  asio::awaitable<bool> OneRequest(Clock::time_point start) {
    auto& socket = c_.Socket();
    error_code ec;

    // The head: read until the blank line, within the head deadline and size cap.
    c_.SetDeadline(start + o_.read_header_timeout);
    size_t head_len = 0;
    size_t scanned = 0;
    for (;;) {
      std::string_view data = Buffered();
      size_t skip = 0;
      while (skip < data.size() && (data[skip] == '\r' || data[skip] == '\n')) {
        ++skip;  // stray line ends between requests
      }
      if (skip > 0) {
        buf_.consume(skip);
        data = Buffered();
        scanned = 0;
      }
      // The search restarts three bytes before the old end, so a terminator split across reads is
      // still found: if data ended "\r\n\r" at 100 bytes, the search starts at 97.
      size_t from = scanned > 3 ? scanned - 3 : 0;
      size_t crlf = data.find("\r\n\r\n", from);
      size_t lf = data.find("\n\n", from);
      size_t end = crlf == std::string_view::npos ? std::string_view::npos : crlf + 4;
      // Whichever terminator comes first ends the head, so a head ending in bare "\n\n" is
      // accepted.
      if (lf != std::string_view::npos && lf + 2 < end) {
        end = lf + 2;
      }
      if (end != std::string_view::npos) {
        head_len = end;
        break;
      }
      scanned = data.size();
      // This covers a head with no terminator yet. The check after the loop covers a head that was
      // found but arrived in one read past the cap.
      if (data.size() > o_.max_header_bytes) {
        co_return co_await Refuse(431);
      }
      size_t n = co_await socket.async_read_some(buf_.prepare(kReadChunk),
                                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        co_return false;  // head timeout, reset or end of stream: nothing sensible to answer
      }
      buf_.commit(n);
    }
    if (head_len > o_.max_header_bytes) {
      co_return co_await Refuse(431);
    }
    std::string_view head = Buffered().substr(0, head_len);
    if (wire::HasFoldedLine(head)) {
      co_return co_await Refuse(400);
    }

    parser_.emplace();
    auto& parser = *parser_;
    // The parser may take exactly the head found above. Its body limit stays open until the route
    // is known.
    parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(head_len + 1, UINT32_MAX)));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // the route decides below
    // Only the head is fed, and only what the parser used is consumed; body and pipelined bytes
    // stay in buf_.
    size_t used = parser.put(asio::buffer(head.data(), head.size()), ec);
    if (ec || !parser.is_header_done()) {
      co_return co_await Refuse(400);
    }
    buf_.consume(used);
    auto& msg = parser.get();
    // Without chunked framing, a Transfer-Encoding leaves the body's end unknown.
    if (msg.count(http::field::transfer_encoding) > 0 && !parser.chunked()) {
      co_return co_await Refuse(501);  // a body length we cannot know
    }
    if (msg.version() >= 11 && msg.count(http::field::host) != 1) {
      co_return co_await Refuse(400);
    }

    Request& req = req_;
    Reset(req);
    req.method.assign(msg.method_string().data(), msg.method_string().size());
    req.target.assign(msg.target().data(), msg.target().size());
    std::string_view raw_path;
    std::string_view raw_query;
    if (!wire::SplitTarget(req.target, req.method, raw_path, raw_query)) {
      co_return co_await Refuse(400);
    }
    // Paths are decoded only when they contain '%'. A failed decode is answered with 400.
    if (raw_path.find('%') == std::string_view::npos) {
      req.path.assign(raw_path);
    } else if (auto decoded = PercentDecode(raw_path, false)) {
      req.path = *std::move(decoded);
    } else {
      co_return co_await Refuse(400);
    }
    req.raw_query.assign(raw_query);
    for (const auto& f : msg) {
      req.headers.emplace(std::string(f.name_string()), std::string(f.value()));
    }
    if (req.peer.empty()) {
      req.peer = c_.Peer();
      req.local = c_.Local();
    }
    bool keep = msg.keep_alive();
    const bool head_only = req.method == "HEAD";

    // "*" and CONNECT targets are not paths to clean.
    if (req.path != "*" && req.method != "CONNECT" && wire::NeedsCleaning(req.path)) {
      std::string clean = CleanPath(req.path);
      if (clean != req.path) {
        // Paths with dot segments or doubled slashes are sent to their clean form, so that no
        // handler sees "/api/../x".
        std::string location = PathEscape(clean);
        // Every "%2F" in the escaped path is turned back into '/', so the Location keeps its
        // segments.
        for (size_t pos = 0; (pos = location.find("%2F", pos)) != std::string::npos;) {
          location.replace(pos, 3, "/");
        }
        if (!raw_query.empty()) {
          location += "?" + std::string(raw_query);
        }
        Response r = Response::Text(301, "");
        r.headers.clear();
        r.SetHeader("Location", location);
        // The connection is kept only if the request's body was fully read; otherwise the unread
        // body bytes would be parsed as the next request.
        co_return co_await Write(std::move(r), keep && parser.is_done(), head_only);
      }
    }

    Router::Match match = core_.router->Find(req.method, req.path);
    if (match.handler == nullptr) {
      Response none = Response::Text(404, "404 page not found\n");
      co_return co_await Write(std::move(none), keep && parser.is_done(), head_only);
    }
    req.path_values = std::move(match.path_values);

    // The body, within the route's limit and the whole-request deadline.
    const size_t limit = match.options->max_body;
    // A Content-Length over the limit is refused without reading a byte. A body without a known
    // length is cut off through body_limit while it is read.
    if (!parser.is_done()) {
      auto length = parser.content_length();
      if (length && *length > limit) {
        req.body_too_large = true;
      } else {
        parser.body_limit(limit);
        // 100 Continue is sent only when the body will really be read, and only to HTTP/1.1
        // clients.
        if (beast::iequals(msg[http::field::expect], "100-continue") && msg.version() >= 11) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          c_.SetDeadline(start + o_.read_timeout);
          co_await asio::async_write(socket, asio::buffer(kContinue.data(), kContinue.size()),
                                     asio::redirect_error(asio::use_awaitable, ec));
          if (ec) {
            co_return false;
          }
        }
        c_.SetDeadline(start + o_.read_timeout);
        co_await http::async_read(socket, buf_, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::body_limit) {
          req.body_too_large = true;
        } else if (ec && (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
                          ec == http::error::partial_message || ec == http::error::end_of_stream)) {
          co_return false;  // timeout, reset or end of stream
        } else if (ec) {
          co_return co_await Refuse(400);
        }
      }
      if (req.body_too_large) {
        keep = false;  // the rest of the body stays unread
      } else {
        req.body = std::move(msg.body());
      }
    }

    c_.SetDeadline(Clock::time_point::max());  // handlers have no time limit of their own
    req.ctx = c_.Ctx();
    const Handler& handler = *match.handler;
    Response resp;
    // Async handlers run as coroutines on this thread, inline routes run directly, and all others
    // run on the worker pool.
    if (match.async_handler != nullptr) {
      c_.SetActivity(req.method + " " + req.path);
      resp = co_await RunAsyncHandler(*match.async_handler);
      c_.SetActivity("");
    } else if (match.options->run_inline) {
      resp = RunHandler(o_, handler, req);
    } else {
      c_.SetActivity(req.method + " " + req.path);
      // The worker reads req_ through this. That is safe because the session waits here until the
      // task's result comes back.
      resp = co_await c_.GetRuntime().OnWorker([this, &handler] { return RunHandler(o_, handler, req_); });
      c_.SetActivity("");
    }
    // A server that is stopping still answers this request, but then closes the connection.
    if (c_.Stopping()) {
      keep = false;
    }
    co_return co_await Write(std::move(resp), keep, head_only);
  }

  asio::awaitable<Response> RunAsyncHandler(const AsyncHandler& h) {
    std::string fault;
    try {
      co_return co_await h(req_);
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown exception";
    }
    co_return Fault(o_, req_, fault);
  }

  // Serialises the head into head_ and writes head and body in one call.
  asio::awaitable<bool> Write(Response r, bool keep, bool head_only) {
    // A std::exception from the hook is logged, and the response is written as it stands.
    if (o_.on_response) {
      try {
        o_.on_response(req_, r);
      } catch (const std::exception& e) {
        log::Error("http: response hook failed", {{"err", e.what()}, {"path", req_.path}});
      }
    }
    using namespace std::string_view_literals;
    std::string& h = head_;
    h.clear();
    h += "HTTP/1.1 "sv;
    AppendNumber(h, static_cast<uint64_t>(r.status));
    h += ' ';
    h += wire::ReasonText(r.status);
    h += "\r\n"sv;
    bool handler_length = false;
    bool has_date = false;
    for (auto& [name, value] : r.headers) {
      // Invalid names and Transfer-Encoding are dropped, because framing is always by
      // Content-Length.
      if (!wire::ValidHeaderName(name) || beast::iequals(name, "Transfer-Encoding")) {
        continue;
      }
      // A handler's Connection header is never copied. "close" only ends keep-alive, and the
      // server writes its own header below.
      if (beast::iequals(name, "Connection")) {
        if (beast::iequals(value, "close")) {
          keep = false;
        }
        continue;
      }
      if (beast::iequals(name, "Content-Length")) {
        // Only a HEAD answer without a body may state its own length.
        if (!(head_only && r.Body().empty())) {
          continue;
        }
        handler_length = true;
      }
      has_date = has_date || beast::iequals(name, "Date");
      h += name;
      h += ": "sv;
      wire::AppendSafeValue(h, value);
      h += "\r\n"sv;
    }
    if (!has_date) {
      h += "Date: "sv;
      h += wire::DateText();
      h += "\r\n"sv;
    }
    // 1xx, 204 and 304 answers get neither a body nor a Content-Length.
    const bool no_body = r.status < 200 || r.status == 204 || r.status == 304;
    if (!no_body && !handler_length) {
      h += "Content-Length: "sv;
      AppendNumber(h, r.Body().size());
      h += "\r\n"sv;
    }
    if (!keep) {
      h += "Connection: close\r\n"sv;
    }
    h += "\r\n"sv;
    std::array<asio::const_buffer, 2> out{asio::buffer(h), asio::const_buffer()};
    // A HEAD answer still states the body's length but sends only the head.
    if (!no_body && !head_only) {
      out[1] = asio::buffer(r.Body());  // borrowed bytes go out from where they lie
    }
    error_code ec;
    c_.SetDeadline(Clock::now() + o_.write_timeout, /*writing=*/true);  // a timeout resets
    co_await asio::async_write(c_.Socket(), out, asio::redirect_error(asio::use_awaitable, ec));
    c_.SetDeadline(Clock::time_point::max());
    if (ec) {
      co_return false;
    }
    // Used only when the connection will not be reused.
    if (!keep) {
      co_await c_.LingeringClose();
    }
    co_return keep;
  }

  // Answers a request the server itself refuses, then closes. Returns false (connection ends).
  asio::awaitable<bool> Refuse(int status) {
    // A refusal may come before anything was parsed, so the hooks see only peer and local.
    Reset(req_);
    req_.peer = c_.Peer();
    req_.local = c_.Local();
    Response r = Response::Text(status, fmt::format("{} {}\n", status, wire::ReasonText(status)));
    co_await Write(std::move(r), false, false);
    co_return false;
  }

  // Points into the HttpCore kept alive by the accept lambda.
  const HttpCore& core_;
  const ServerOptions& o_;
  StreamConn& c_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request req_;
  std::string head_;
};

class ServerImpl final : public Server {
 public:
  explicit ServerImpl(std::unique_ptr<StreamServer> stream) : stream_(std::move(stream)) {}
  ~ServerImpl() override { stream_->Shutdown(std::chrono::milliseconds(0)); }
  std::string Addr() const override { return stream_->Addr(); }
  void Shutdown(std::chrono::milliseconds grace) override { stream_->Shutdown(grace); }

 private:
  std::unique_ptr<StreamServer> stream_;
};

}  // namespace

std::unique_ptr<Server> Server::Serve(Listener listener, std::shared_ptr<const Router> router,
                                      ServerOptions options) {
  StreamOptions so;
  so.name = "http";
  // Copied before options is moved into the core on the next line.
  so.on_serve_end = options.on_serve_end;
  auto core = std::make_shared<const HttpCore>(std::move(router), std::move(options));
  auto stream = StreamServer::Serve(
      std::move(listener),
      [core](StreamConn& conn) -> asio::awaitable<void> {
        Session s(*core, conn);
        co_await s.Run();
      },
      std::move(so));
  return std::make_unique<ServerImpl>(std::move(stream));
}

// Bind errors come back unchanged; on success the listener is handed to Serve.
base::Result<std::unique_ptr<Server>> Server::Listen(Runtime& rt, const std::string& addr,
                                                     std::shared_ptr<const Router> router,
                                                     ServerOptions options) {
  auto listener = Listener::Bind(rt, addr);
  if (!listener) {
    return base::Fail(listener.error());
  }
  return Serve(*std::move(listener), std::move(router), std::move(options));
}

}  // namespace vantrel::net
