// The SMTP server on the shared runtime's accept loop: one coroutine per connection drives an
// smtp::Protocol, reads and writes within their deadlines, opens and ends sessions on the worker
// pool and awaits the session's DATA, so an I/O thread never blocks. Protocol errors (I/O faults,
// timeouts, session faults) go to an error log. Thread-safe; the Backend must outlive it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "net/listener.hpp"
#include "net/smtp_protocol.hpp"
#include "net/smtp_session.hpp"

namespace vantrel::net {
class StreamServer;
}

namespace vantrel::net::smtp {

struct ServerOptions {
  std::string domain = "vantrel.local";  // announced in the greeting
  Limits limits;
  std::chrono::milliseconds read_timeout{30000};
  std::chrono::milliseconds write_timeout{30000};
  // Connections beyond these get 421 and are closed: each may hold a message's worth of memory.
  size_t max_connections = 100;
  size_t max_connections_per_addr = 20;
  // Connections from peers the backend does not admit (Backend::Admits) are counted apart,
  // against this total and the per-address limit, so they cannot keep the admitted ones out.
  size_t max_refused_connections = 20;
  // One protocol error; by default a line on standard error (FormatErrorLine).
  std::function<void(std::string_view)> error_log;
  // The accept loop ended on its own (see StreamOptions::on_serve_end).
  std::function<void(const base::Error&)> on_serve_end;
};

class Server {
 public:
  // Serves the listener until Shutdown.
  [[nodiscard]] static std::unique_ptr<Server> Serve(Listener listener, Backend& backend,
                                                     ServerOptions options = {});
  ~Server();  // Shutdown(0)
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Addr() const;
  size_t Connections() const;
  // Stops accepting, lets exchanges in progress run until grace ends, then cuts every
  // connection; returns when no connection and no session operation runs any more.
  void Shutdown(std::chrono::milliseconds grace);

 private:
  struct State;
  explicit Server(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// "smtp/server 2024/05/01 12:00:00 " + text + "\n", in local time.
std::string FormatErrorLine(base::Instant t, std::string_view text);

}  // namespace vantrel::net::smtp
