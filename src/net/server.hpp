// HTTP/1.1 server on Boost.Asio + Beast. I/O runs as coroutines on a small pool of I/O threads;
// handlers run on a worker pool that grows on demand up to a cap and shrinks when idle, so a
// handler may block (store, cloud) without stalling other connections. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "net/http.hpp"

namespace vantrel::net {

struct RouteOptions {
  size_t max_body = 65536;  // larger bodies set Request::body_too_large (the handler answers)
  bool run_inline = false;  // cheap handler: run on the I/O thread, never blocks
};

// Patterns: "GET /api/sms/{id}", "POST /webhook", "/static/" (any method, subtree), "/x" (any
// method, exact). A {name} matches exactly one non-empty segment; a pattern ending in "/"
// matches the subtree. The most specific pattern wins; a GET route also answers HEAD (no body).
// A path that matches a pattern of another method only is not matched (the fallback decides).
class Router {
 public:
  void Handle(std::string pattern, Handler handler, RouteOptions options = {});
  void Fallback(Handler handler, RouteOptions options = {});
  struct Match {
    const Handler* handler = nullptr;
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
  size_t max_header_bytes = 1 << 20;
  size_t io_threads = 2;
  size_t max_workers = 256;
  // Called with the exception text when a handler throws; the request then ends with a bare
  // 500 unless the hook's answer is used. The local API logs and answers its own JSON.
  std::function<Response(Request&, std::string_view what)> on_fault;
};

class Server {
 public:
  // Binds addr ("host:port", "[v6]:port", ":port" for all interfaces, port 0 = ephemeral) and
  // starts serving. Errors carry the bind failure text.
  [[nodiscard]] static base::Result<std::unique_ptr<Server>> Listen(const std::string& addr,
                                                                    std::shared_ptr<const Router> router,
                                                                    ServerOptions options = {});
  virtual ~Server() = default;
  // The bound address as text, e.g. "127.0.0.1:41234" or "[::]:8080".
  virtual std::string Addr() const = 0;
  // Stops accepting, lets running requests finish until the deadline, then closes every
  // connection. Returns once all connections are closed and no handler is being awaited.
  virtual void Shutdown(std::chrono::milliseconds grace) = 0;
};

}  // namespace vantrel::net
