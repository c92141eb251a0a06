// A bound, listening TCP socket that nobody serves yet. Binding is apart from serving so that a
// caller can bind several ports, and then serve them all or close them all. A Listener is handed
// to an HTTP Server or a StreamServer, which takes it over, or is closed (also by destruction).
// Move-only; not thread-safe.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace vantrel::net {

class Runtime;

class Listener {
 public:
  // Binds and listens on the runtime. addr is "host:port", "[v6]:port", or ":port" for every
  // interface (IPv6 and IPv4 together; IPv4 only where the machine has no IPv6); port 0 picks a
  // free port. Errors read "listen tcp <addr>: " and then "missing port in address", "too many
  // colons in address", "invalid port", "lookup <host>: <reason>" or "bind: <system text>".
  [[nodiscard]] static base::Result<Listener> Bind(Runtime& rt, const std::string& addr);

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();  // Close()

  // The bound address, e.g. "127.0.0.1:41234" or "[::]:8080"; "" once closed or handed on.
  const std::string& Addr() const { return addr_; }
  uint16_t Port() const { return port_; }
  bool IsOpen() const;
  Runtime& GetRuntime() const { return *rt_; }

  // Stops listening; connections waiting in the backlog are refused.
  void Close();

  // For servers: takes the listening socket over; the Listener is then closed and empty.
  boost::asio::ip::tcp::acceptor Release();

 private:
  Listener(Runtime& rt, std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor, std::string addr,
           uint16_t port);
  Runtime* rt_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::string addr_;
  uint16_t port_ = 0;
};

// The text form of an endpoint as Addr() gives it: "1.2.3.4:80", "[::1]:80" (v4-mapped
// addresses as plain IPv4).
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace vantrel::net
