// The access policy of the REST port: token, client address (forwarding headers trusted only
// from a loopback peer), LAN and allow-list rules, the cross-site rule and the host-name rule,
// combined in Authorize. Pure functions over the request and a configuration copy; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/prefix.hpp"
#include "net/http.hpp"

namespace vantrel::localapi {

// A client address: IPv4 (mapped IPv6 reduced to IPv4) or IPv6 without zone; nullopt means
// invalid, which every rule refuses.
using ClientIP = std::optional<config::Addr>;

// A "Bearer" token of the Authorization header; only when that header is empty, the first
// "token" query value. Empty when there is none.
std::string TokenFrom(const net::Request& r);

// Tolerates blanks, double quotes, a port and square brackets around the address.
ClientIP ParseAddr(std::string_view text);
// The connection's peer address.
ClientIP RemoteAddr(const net::Request& r);

struct Forwarded {
  bool present = false;
  ClientIP addr;
};
// The client named by X-Forwarded-For (last entry), else Forwarded (its last element's "for"),
// else X-Real-IP.
Forwarded ForwardedClient(const net::Request& r);
// The peer address, replaced by the forwarded client only when the peer is loopback.
ClientIP ClientAddr(const net::Request& r);

// Private, loopback or link-local unicast.
bool IsLAN(const ClientIP& a);
// In "ip_allowlist" mode: contained in an allow_cidrs entry (bad entries skipped); in any other
// mode: IsLAN. Invalid addresses are refused.
bool NetworkAllowed(const ClientIP& a, const config::Config& c);

// Sec-Fetch-Site says cross-site/same-site, or an Origin is present whose host differs from
// the Host header.
bool CrossSite(const net::Request& r);
// The Host header names this machine: an IP literal, localhost, or one of names (optionally
// with ".local").
bool HostAllowed(std::string_view host_header, const std::vector<std::string>& names);
// This machine's host name as a one-element list, or empty when it cannot be read.
std::vector<std::string> OSHostnames();

struct Verdict {
  int status = 0;  // 0: allowed
  std::string_view code;

  bool operator==(const Verdict&) const = default;
};
// The access decision for a protected route under c.auth_mode.
Verdict Authorize(const net::Request& r, const std::vector<std::string>& names,
                  const config::Config& c);

// Splits "host:port" or "[host]:port" the usual way; nullopt when it does not split.
std::optional<std::string_view> SplitHost(std::string_view hostport);

}  // namespace vantrel::localapi
