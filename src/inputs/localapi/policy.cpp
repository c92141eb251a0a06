/*
 * Decides whether a request may use the local API. Authorize is the entry point. In token mode it
 * compares the bearer or ?token= value with the configured token in constant time. In lan_open and
 * ip_allowlist modes it rejects, in this order, cross-site browser requests, Host headers that do
 * not name this machine, and clients outside the LAN or the allowlist. Any other mode is
 * forbidden. The client address is the socket peer, replaced by proxy headers only when that peer
 * is loopback. The parsers here report failure through nullopt or empty results.
 */
#include "inputs/localapi/policy.hpp"

#include <unistd.h>

#include <array>
#include <cctype>
#include <climits>

#include "base/crypto.hpp"
#include "inputs/localapi/query.hpp"

namespace vantrel::localapi {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && IsSpace(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

std::string_view TrimChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) {
    s.remove_prefix(1);
  }
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) {
    s.remove_suffix(1);
  }
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return a.size() == b.size() && Lower(a) == Lower(b); }

std::string Join(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    out += values[i];
  }
  return out;
}

// Repeated headers are joined with commas first, so separate header lines and comma lists are
// treated alike; the last element is the one appended last.
std::string_view LastElement(std::string_view joined) {
  size_t comma = joined.rfind(',');
  return comma == std::string_view::npos ? joined : joined.substr(comma + 1);
}

// A prefix: the first `bits` bits of base.
struct Net {
  config::Addr base;
  int bits;
};

// Only the first two bytes are set, which is enough because every prefix in the table is at most
// 16 bits long.
Net V4(uint8_t a, uint8_t b, int bits) {
  config::Addr x;
  x.is4 = true;
  x.bytes[0] = a;
  x.bytes[1] = b;
  return {x, bits};
}

Net V6(uint8_t a, uint8_t b, int bits) {
  config::Addr x;
  x.bytes[0] = a;
  x.bytes[1] = b;
  return {x, bits};
}

bool InNet(const config::Addr& a, const Net& n) {
  if (a.is4 != n.base.is4) {
    return false;
  }
  for (int i = 0; i < n.bits; ++i) {
    int byte = i / 8;
    int mask = 0x80 >> (i % 8);
    if ((a.bytes[byte] & mask) != (n.base.bytes[byte] & mask)) {
      return false;
    }
  }
  return true;
}

// The host part of an Origin URL as written (with its port), or nullopt when the text does not
// parse as a URL. Follows the usual lenient URL grammar: no scheme means a relative reference.
std::optional<std::string> OriginHost(std::string_view s) {
  // Any control character makes the Origin unparseable.
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return std::nullopt;
    }
  }
  size_t i = 0;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' ||
                          s[i] == '-' || s[i] == '.')) {
    ++i;
  }
  bool has_scheme = i > 0 && i < s.size() && s[i] == ':' && std::isalpha(static_cast<unsigned char>(s[0]));
  if (!s.empty() && s[0] == ':') {
    return std::nullopt;  // missing scheme
  }
  std::string_view rest = has_scheme ? s.substr(i + 1) : s;
  // Fragment and query are cut off before the authority is looked at.
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  if (!has_scheme) {
    // A relative reference: a colon in its first segment would be read as a scheme.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos && !rest.starts_with("//")) {
      return std::nullopt;
    }
  }
  // Text without "//", such as "null" or "mailto:x", yields an empty host, which CrossSite treats
  // as cross-site.
  if (!rest.starts_with("//")) {
    return std::string();
  }
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  // Userinfo is dropped up to the last '@'.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  // In a bracketed literal only ":port" or nothing may follow ']'.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') {
      return std::nullopt;
    }
    port = after.empty() ? after : after.substr(1);
  } else {
    // The last colon separates the port. Without a colon, substr(0, npos) checks the whole
    // authority.
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
    }
    for (char c : authority.substr(0, colon)) {
      unsigned char u = static_cast<unsigned char>(c);
      // Bytes from 0x80 upward pass; ASCII is limited to letters, digits and the listed
      // characters.
      if (u < 0x80 && !std::isalnum(u) &&
          std::string_view("-._~!$&'()*+,;=%<>\"").find(c) == std::string_view::npos) {
        return std::nullopt;
      }
    }
  }
  // The port must be digits only; an empty port, as in "nas:", is accepted.
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
  }
  // Each '%' must be followed by two hex digits, also inside brackets.
  for (size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '%' &&
        (k + 2 >= authority.size() || !std::isxdigit(static_cast<unsigned char>(authority[k + 1])) ||
         !std::isxdigit(static_cast<unsigned char>(authority[k + 2])))) {
      return std::nullopt;
    }
  }
  return std::string(authority);
}

}  // namespace

// Requires a port separator and returns only the host. "[::1]:80" gives "::1" and "nas:80" gives
// "nas". "nas", "[::1]" and the bare "::1" give nullopt, and callers then keep the original text.
std::optional<std::string_view> SplitHost(std::string_view hostport) {
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 >= hostport.size() || hostport[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view host = hostport.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos ||
        hostport.substr(close + 2).find_first_of("[]") != std::string_view::npos) {
      return std::nullopt;
    }
    return host;
  }
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view host = hostport.substr(0, colon);
  if (host.find(':') != std::string_view::npos || hostport.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return host;
}

std::string TokenFrom(const net::Request& r) {
  std::string auth = r.Header("Authorization");
  // A present Authorization header decides alone: if it is not Bearer, the result is empty and the
  // query token is not consulted. The scheme is matched without regard to case, and the token is
  // trimmed.
  if (!auth.empty()) {
    size_t space = auth.find(' ');
    if (space != std::string::npos && EqualFold(std::string_view(auth).substr(0, space), "Bearer")) {
      return std::string(TrimSpace(std::string_view(auth).substr(space + 1)));
    }
    return "";
  }
  return QueryFirst(ParseQuery(r.raw_query).pairs, "token");
}

ClientIP ParseAddr(std::string_view text) {
  // Quotes are trimmed because Forwarded values may be quoted, e.g. for="[2001:db8::1]:4711" gives
  // 2001:db8::1.
  std::string_view s = TrimChars(TrimSpace(text), "\"");
  if (auto host = SplitHost(s)) {
    s = *host;
  }
  s = TrimChars(s, "[]");
  auto a = config::ParseAddr(s);
  if (!a) {
    return std::nullopt;
  }
  return a->Unmap();
}

ClientIP RemoteAddr(const net::Request& r) {
  std::string_view peer = r.peer;
  if (auto host = SplitHost(peer)) {
    peer = *host;
  }
  return ParseAddr(peer);
}

// Only the first header kind present is consulted. Presence alone counts, even when its address
// does not parse.
Forwarded ForwardedClient(const net::Request& r) {
  if (auto xff = r.HeaderAll("X-Forwarded-For"); !xff.empty()) {
    std::string joined = Join(xff);
    return {true, ParseAddr(LastElement(joined))};
  }
  if (auto fwd = r.HeaderAll("Forwarded"); !fwd.empty()) {
    std::string joined = Join(fwd);
    std::string_view element = LastElement(joined);
    // Walks the ';'-separated pairs of the last element; the first for= pair wins, and its name is
    // matched without regard to case.
    while (true) {
      size_t semi = element.find(';');
      std::string_view piece = TrimSpace(element.substr(0, semi));
      size_t eq = piece.find('=');
      if (eq != std::string_view::npos && EqualFold(piece.substr(0, eq), "for")) {
        return {true, ParseAddr(piece.substr(eq + 1))};
      }
      if (semi == std::string_view::npos) {
        break;
      }
      element.remove_prefix(semi + 1);
    }
    return {true, std::nullopt};
  }
  if (std::string real = r.Header("X-Real-IP"); !real.empty()) {
    return {true, ParseAddr(real)};
  }
  return {};
}

ClientIP ClientAddr(const net::Request& r) {
  ClientIP peer = RemoteAddr(r);
  // Proxy headers are used only when the peer is loopback; from any other peer they are ignored.
  if (peer && peer->IsLoopback()) {
    if (Forwarded f = ForwardedClient(r); f.present) {
      // A present header whose address does not parse yields nullopt, not the peer, so the network
      // check then fails.
      return f.addr;
    }
  }
  return peer;
}

bool IsLAN(const ClientIP& a) {
  if (!a) {
    return false;
  }
  // Private IPv4 ranges, 127/8, IPv4 link-local, IPv6 unique-local fc00::/7 and link-local
  // fe80::/10.
  static const std::array<Net, 7> kNets = {
      V4(10, 0, 8),    V4(172, 16, 12), V4(192, 168, 16), V4(127, 0, 8),
      V4(169, 254, 16), V6(0xfc, 0, 7),  V6(0xfe, 0x80, 10),
  };
  config::Addr x = a->Unmap();
  for (const Net& n : kNets) {
    if (InNet(x, n)) {
      return true;
    }
  }
  // Covers loopback addresses the table lacks, such as ::1.
  return x.IsLoopback();
}

bool NetworkAllowed(const ClientIP& a, const config::Config& c) {
  if (!a) {
    return false;
  }
  // Every mode other than ip_allowlist uses the LAN rule; within Authorize only lan_open gets here
  // that way.
  if (c.AuthMode != "ip_allowlist") {
    return IsLAN(a);
  }
  config::Addr x = a->Unmap();
  for (const std::string& entry : c.AllowCIDRs) {
    // An entry that does not parse is skipped, and an empty allowlist admits no one.
    auto p = config::ParsePrefix(entry);
    if (p && p->Contains(x)) {
      return true;
    }
  }
  return false;
}

bool CrossSite(const net::Request& r) {
  std::string site = Lower(r.Header("Sec-Fetch-Site"));
  // same-site counts as cross as well. Other values, or no header at all, go on to the Origin
  // check.
  if (site == "cross-site" || site == "same-site") {
    return true;
  }
  std::string origin = r.Header("Origin");
  // No Origin at all passes, as from clients that are not browsers.
  if (origin.empty()) {
    return false;
  }
  auto host = OriginHost(origin);
  if (!host) {
    return true;
  }
  // The Origin's host, port included, must equal the Host header apart from case.
  return host->empty() || !EqualFold(*host, r.Header("Host"));
}

bool HostAllowed(std::string_view host_header, const std::vector<std::string>& names) {
  std::string_view h = host_header;
  if (auto host = SplitHost(h)) {
    h = *host;
  }
  // Brackets and one trailing dot are removed, so "NAS.local." becomes "nas.local".
  std::string host = Lower(TrimChars(h, "[]"));
  if (!host.empty() && host.back() == '.') {
    host.pop_back();
  }
  if (host.empty()) {
    return false;
  }
  // IP literals and localhost names always pass; only other names have to be listed.
  if (config::ParseAddr(host) || host == "localhost" || host.ends_with(".localhost")) {
    return true;
  }
  for (const std::string& entry : names) {
    std::string name = Lower(TrimSpace(entry));
    if (!name.empty() && name.back() == '.') {
      name.pop_back();
    }
    if (name.empty()) {
      continue;
    }
    // The name "nas" admits both "nas" and "nas.local".
    if (host == name || host == name + ".local") {
      return true;
    }
  }
  return false;
}

std::vector<std::string> OSHostnames() {
  // The length passed is one less than the zeroed buffer, so the last byte stays NUL even if the
  // name is cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') {
    return {};
  }
  return {std::string(buf)};
}

Verdict Authorize(const net::Request& r, const std::vector<std::string>& names,
                  const config::Config& c) {
  if (c.AuthMode == "token") {
    std::string token = TokenFrom(r);
    // An empty configured token matches nothing, so with no token set every request gets 401.
    if (!c.LocalToken.empty() && base::ConstantTimeEqual(token, c.LocalToken)) {
      return {};
    }
    return {401, "unauthorized"};
  }
  if (c.AuthMode != "lan_open" && c.AuthMode != "ip_allowlist") {
    return {403, "forbidden"};
  }
  if (CrossSite(r)) {
    return {403, "cross_site"};
  }
  // The OS hostnames and the configured AllowHosts are accepted alike.
  std::vector<std::string> all = names;
  all.insert(all.end(), c.AllowHosts.begin(), c.AllowHosts.end());
  if (!HostAllowed(r.Header("Host"), all)) {
    return {403, "host_not_allowed"};
  }
  // The order of the checks decides which code a request gets: cross_site before host_not_allowed
  // before forbidden.
  if (ClientIP a = ClientAddr(r); a && NetworkAllowed(a, c)) {
    return {};
  }
  return {403, "forbidden"};
}

}  // namespace vantrel::localapi
