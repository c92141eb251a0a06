/*
 * Turns a listen address text into a bound, listening acceptor wrapped in a Listener, and formats
 * endpoints the way Addr reports them. Bind parses the address, opens the socket on the runtime's
 * io context, falls back to IPv4 for ":port" where IPv6 is missing, and records the endpoint
 * actually bound, so port 0 reports the port that was chosen. The Listener owns the acceptor until
 * Close, destruction or Release.
 */
#include "net/listener.hpp"

#include <boost/asio/ip/v6_only.hpp>

#include "net/runtime.hpp"

namespace vantrel::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// "host:port", "[v6]:port" or ":port".
base::Result<tcp::endpoint> ParseListenAddr(const std::string& addr) {
  std::string host;
  std::string port;
  // Bracketed form: the host lies between "[" and "]:", so "[::1]:80" gives host "::1" and port
  // "80"; a bracket without "]:" counts as a missing port.
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find("]:");
    if (close == std::string::npos) {
      return base::Failf("listen tcp {}: missing port in address", addr);
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    // The last colon splits host from port; a colon left in the host is an unbracketed IPv6
    // address or worse, as in "a:b:1".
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
  // At most five digits keeps stoul from throwing or overflowing; "99999" passes the digit check
  // and fails the 65535 bound.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      (p = std::stoul(port)) > 65535) {
    return base::Failf("listen tcp {}: invalid port", addr);
  }
  if (host.empty()) {
    // An empty host means every interface: the IPv6 wildcard, which Open makes dual-stack.
    return tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(p));
  }
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    return tcp::endpoint(ip, static_cast<unsigned short>(p));
  }
  // A host that is not a literal address is resolved synchronously on a private io_context, and
  // only the first result is used.
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, port, ec);
  if (ec || results.empty()) {
    return base::Failf("listen tcp {}: lookup {}: {}", addr, host, ec ? ec.message() : "no address");
  }
  return results.begin()->endpoint();
}

// Each step runs only while there is no error. Closing first lets the fallback in Bind reopen the
// same acceptor after a failed attempt.
error_code Open(tcp::acceptor& a, const tcp::endpoint& e) {
  error_code ec;
  if (a.is_open()) {
    a.close(ec);
  }
  a.open(e.protocol(), ec);
  if (!ec && e.address().is_v6() && e.address().is_unspecified()) {
    a.set_option(asio::ip::v6_only(false), ec);  // one socket for IPv6 and IPv4
  }
  if (!ec) {
    a.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) {
    a.bind(e, ec);
  }
  if (!ec) {
    a.listen(asio::socket_base::max_listen_connections, ec);
  }
  return ec;
}

}  // namespace

std::string EndpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  // An IPv4 client of a dual-stack socket arrives as "::ffff:a.b.c.d" and is shown as plain
  // "a.b.c.d".
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) {
    return fmt::format("[{}]:{}", a.to_string(), ep.port());
  }
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

base::Result<Listener> Listener::Bind(Runtime& rt, const std::string& addr) {
  auto ep = ParseListenAddr(addr);
  if (!ep) {
    return base::Fail(ep.error());
  }
  auto acceptor = std::make_unique<tcp::acceptor>(rt.Io());
  error_code ec = Open(*acceptor, *ep);
  // The IPv4 fallback is tried only for the unspecified IPv6 address and only for these two
  // errors; any other bind error is reported.
  if (ec && ep->address().is_v6() && ep->address().is_unspecified() &&
      (ec == asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available)) {
    // No IPv6 on this machine: all IPv4 interfaces then.
    ec = Open(*acceptor, tcp::endpoint(asio::ip::address_v4::any(), ep->port()));
  }
  if (ec) {
    return base::Failf("listen tcp {}: bind: {}", addr, ec.message());
  }
  // Read back after binding, so a request for port 0 reports the port the system assigned.
  tcp::endpoint bound = acceptor->local_endpoint(ec);
  if (ec) {
    return base::Failf("listen tcp {}: {}", addr, ec.message());
  }
  return Listener(rt, std::move(acceptor), EndpointText(bound), bound.port());
}

Listener::Listener(Runtime& rt, std::unique_ptr<tcp::acceptor> acceptor, std::string addr, uint16_t port)
    : rt_(&rt), acceptor_(std::move(acceptor)), addr_(std::move(addr)), port_(port) {}

Listener::Listener(Listener&&) noexcept = default;

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    // The target's own acceptor is closed first, so assigning over an open Listener does not leave
    // its socket listening.
    Close();
    rt_ = other.rt_;
    acceptor_ = std::move(other.acceptor_);
    addr_ = std::move(other.addr_);
    port_ = other.port_;
  }
  return *this;
}

Listener::~Listener() { Close(); }

bool Listener::IsOpen() const { return acceptor_ && acceptor_->is_open(); }

void Listener::Close() {
  if (acceptor_) {
    error_code ec;
    acceptor_->close(ec);
    acceptor_.reset();
  }
  addr_.clear();
}

tcp::acceptor Listener::Release() {
  if (!acceptor_) {
    // An empty Listener still yields an acceptor on the same runtime, only never opened.
    return tcp::acceptor(rt_->Io());  // closed: a server given it ends its loop at once
  }
  tcp::acceptor out(std::move(*acceptor_));
  acceptor_.reset();
  addr_.clear();
  return out;
}

}  // namespace vantrel::net
