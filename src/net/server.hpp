// HTTP/1.1 server on Boost.Asio + Beast, served on the process's Runtime through the shared
// accept loop (stream_server.hpp). Connections run as coroutines on the I/O threads; handlers run
// on the runtime's worker pool unless marked inline, so a handler may block (store, cloud)
// without stalling other connections. Asynchronous handlers are coroutines on the I/O thread that
// await their work instead of blocking. Thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "net/http.hpp"
#include "net/listener.hpp"
#include "net/runtime.hpp"

namespace vantrel::net {

struct RouteOptions {
  size_t max_body = 65536;  // larger bodies set Request::body_too_large (the handler answers)
  bool run_inline = false;  // cheap handler: run on the I/O thread, never blocks
};

// A handler that runs as a coroutine on the connection's I/O thread. It never blocks: it awaits
// asynchronous operations (or Runtime::OnWorker for blocking work). The request outlives it.
using AsyncHandler = std::function<boost::asio::awaitable<Response>(Request&)>;

// Patterns: "GET /api/sms/{id}", "POST /webhook", "/static/" (any method, subtree), "/x" (any
// method, exact). A {name} matches exactly one non-empty segment; a pattern ending in "/"
// matches the subtree. The most specific pattern wins; a GET route also answers HEAD (no body).
// A path that matches a pattern of another method only is not matched (the fallback decides).
class Router {
 public:
  void Handle(std::string pattern, Handler handler, RouteOptions options = {});
  // As Handle; run_inline does not apply (the handler always runs on the I/O thread).
  void HandleAsync(std::string pattern, AsyncHandler handler, RouteOptions options = {});
  void Fallback(Handler handler, RouteOptions options = {});
  struct Match {
    const Handler* handler = nullptr;             // set whenever a route matched
    const AsyncHandler* async_handler = nullptr;  // set when that route is asynchronous
    const RouteOptions* options = nullptr;
    std::map<std::string, std::string> path_values;
  };
  // The handler for method and decoded path (the fallback when no route matches; null when
  // there is none).
  Match Find(std::string_view method, std::string_view path) const;

  struct Route;  // defined in router.cpp

 private:
  std::vector<std::shared_ptr<Route>> routes_;
  std::shared_ptr<Route> fallback_;
};

struct ServerOptions {
  std::chrono::milliseconds read_header_timeout{10000};
  std::chrono::milliseconds read_timeout{30000};   // whole request
  std::chrono::milliseconds write_timeout{60000};  // response
  std::chrono::milliseconds idle_timeout{120000};  // keep-alive
  // Request line and headers. What a peer may make the server hold before any check of who it
  // is: 64 KiB per connection is far above real requests (a session cookie, a bearer token).
  size_t max_header_bytes = 64 << 10;
  // Called with the exception text when a handler throws; the request then ends with a bare
  // 500 unless the hook's answer is used. The local API logs and answers its own JSON.
  std::function<Response(Request&, std::string_view what)> on_fault;
  // Sees every response before it is written: the handlers' and the server's own (301 clean-path
  // redirects, 400, 404, 413, 431, 500, 501), and may change it (e.g. add security headers).
  // For a refusal before the request could be parsed, req carries only peer and local. Runs on
  // an I/O thread: keep it cheap and never block.
  std::function<void(const Request& req, Response& resp)> on_response;
  // Called once, on an I/O thread, when the accept loop ends on its own (e.g. descriptors ran
  // out for longer than the retry limit), never after Shutdown began. Must not block.
  std::function<void(const base::Error&)> on_serve_end;
};

class Server {
 public:
  // Serves a bound listener (which it takes over) on the listener's runtime.
  [[nodiscard]] static std::unique_ptr<Server> Serve(Listener listener,
                                                     std::shared_ptr<const Router> router,
                                                     ServerOptions options = {});
  // Listener::Bind, then Serve. Errors are the bind errors.
  [[nodiscard]] static base::Result<std::unique_ptr<Server>> Listen(Runtime& rt, const std::string& addr,
                                                                    std::shared_ptr<const Router> router,
                                                                    ServerOptions options = {});
  virtual ~Server() = default;  // implementations call Shutdown(0)
  // The bound address as text, e.g. "127.0.0.1:41234" or "[::]:8080".
  virtual std::string Addr() const = 0;
  // Stops accepting and closes idle connections; running requests may finish until grace ends,
  // when the rest are cut and their contexts cancelled. Returns only once no handler of this
  // server runs any more and no hook will be called (logging what it still waits for every
  // 5 s), so what the routes use may be destroyed right after. Idempotent. Never call it from
  // a runtime thread or a handler.
  virtual void Shutdown(std::chrono::milliseconds grace) = 0;
};

}  // namespace vantrel::net
