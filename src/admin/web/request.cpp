/*
 * Reads client facts from web-interface requests and adds the headers every answer carries.
 * ClientIP is the base for ClientKey and SetupOpen: it strips the peer's port and unmaps
 * IPv4-mapped addresses. Only when the peer is loopback does it replace the peer with the last
 * element of every X-Forwarded-For value, all joined into one list. ReadJSON checks the media
 * type, then the size, then decodes, and returns either values or a ready error answer.
 */
#include "admin/web/request.hpp"

#include <array>
#include <cctype>

#include "base/crypto.hpp"
#include "base/utf8.hpp"
#include "inputs/localapi/body.hpp"
#include "inputs/localapi/errors.hpp"
#include "inputs/localapi/policy.hpp"

namespace vantrel::web {
namespace {

// ASCII case-insensitive equality; the unsigned char cast keeps bytes above 127 valid input to
// tolower.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::optional<config::Addr> PlainAddr(std::string_view text) {
  auto a = config::ParseAddr(text);
  if (!a) {
    return std::nullopt;
  }
  return a->Unmap();
}

// For example, " a-b c\n" becomes "ABC"; underscores and inner tabs are kept, so "ABCD_EFGH_JKLM"
// still differs.
std::string NormCode(std::string_view code) {
  std::string out;
  for (char c : base::TrimSpace(code)) {
    if (c != '-' && c != ' ') {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

}  // namespace

std::optional<config::Addr> ClientIP(const net::Request& r) {
  std::string_view peer = r.peer;
  // When the peer does not split into host and port, the whole text is parsed as the address.
  if (auto host = localapi::SplitHost(peer)) {
    peer = *host;
  }
  auto addr = PlainAddr(peer);
  // A peer that does not parse, or is not loopback, decides alone; its X-Forwarded-For is ignored.
  if (!addr || !addr->IsLoopback()) {
    return addr;
  }
  std::vector<std::string> forwarded = r.HeaderAll("X-Forwarded-For");
  if (forwarded.empty()) {
    return addr;
  }
  std::string joined;
  for (const std::string& v : forwarded) {
    if (!joined.empty()) {
      joined += ',';
    }
    joined += v;
  }
  std::string_view last = joined;
  if (size_t comma = last.rfind(','); comma != std::string_view::npos) {
    last.remove_prefix(comma + 1);
  }
  // An empty or unparseable last element, one with a port included, yields nullopt rather than
  // falling back to the peer.
  return PlainAddr(base::TrimSpace(last));
}

std::string ClientKey(const net::Request& r) {
  auto a = ClientIP(r);
  // Every client whose address does not parse shares the one key "invalid".
  return a ? a->String() : std::string("invalid");
}

bool SetupOpen(const net::Request& r, bool in_container) {
  if (in_container) {
    return false;
  }
  auto a = ClientIP(r);
  return a && a->IsLoopback();
}

bool SetupCodeMatches(std::string_view expected, std::string_view given) {
  return base::ConstantTimeEqual(NormCode(expected), NormCode(given));
}

bool SecureCookie(const net::Request& r, std::string_view policy) {
  if (policy == "true") {
    return true;
  }
  if (policy == "false") {
    return false;
  }
  // Any policy other than "true" or "false" behaves as "auto"; an absent header is not "https".
  return EqualFold(r.Header("X-Forwarded-Proto"), "https");
}

std::string SessionCookie(std::string_view token, bool secure) {
  // An empty token gives Max-Age=0, which tells the browser to drop the cookie.
  return net::SetCookieValue({.name = std::string(kSessionCookie),
                              .value = std::string(token),
                              .path = "/",
                              .max_age = token.empty() ? 0 : kSessionMaxAge,
                              .http_only = true,
                              .secure = secure,
                              .same_site = "Strict"});
}

Form ReadJSON(const net::Request& r, std::span<const std::string_view> names) {
  const std::string header = r.Header("Content-Type");
  // The media type is the text before any ';', trimmed; with no ';', find returns npos and substr
  // keeps everything.
  std::string_view type = base::TrimSpace(std::string_view(header).substr(0, header.find(';')));
  if (!EqualFold(type, "application/json")) {
    return {{}, localapi::WriteError(r, 415, "unsupported_media_type")};
  }
  // Checked before decoding, so an oversized body is refused as 400 invalid_json, not 413.
  if (r.body_too_large || r.body.size() > kMaxFormBody) {
    return {{}, localapi::WriteError(r, 400, "invalid_json")};
  }
  auto values = localapi::DecodeTextMembers(r.body, names);
  if (!values) {
    return {{}, localapi::WriteError(r, 400, "invalid_json")};
  }
  return {*std::move(values), std::nullopt};
}

void SetSecurityHeaders(std::string_view path, net::Response& resp) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kHeaders = {{
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
       "img-src 'self' data:; font-src 'self'; connect-src 'self'; frame-ancestors 'none'; "
       "base-uri 'none'; form-action 'self'"},
  }};
  for (const auto& [name, value] : kHeaders) {
    // Headers the answer already set are kept, so calling this twice adds nothing.
    if (!resp.headers.contains(std::string(name))) {
      resp.headers.emplace(std::string(name), std::string(value));
    }
  }
  // "/api" itself does not match "/api/" and gets no Cache-Control.
  if (path.starts_with("/api/") && !resp.headers.contains("Cache-Control")) {
    resp.headers.emplace("Cache-Control", "no-store");
  }
}

}  // namespace vantrel::web
