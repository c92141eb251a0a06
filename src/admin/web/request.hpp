// What the web-interface server reads from a request and writes on every answer: the client
// address (forwarding trusted only from a loopback peer), the setup-code comparison, the session
// cookie, the JSON bodies of the login forms and the security headers. Pure functions;
// thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/prefix.hpp"
#include "net/http.hpp"

namespace vantrel::web {

inline constexpr std::string_view kSessionCookie = "vantrel_session";
inline constexpr int64_t kSessionMaxAge = 604800;  // seconds: 7 days
inline constexpr size_t kMaxFormBody = 4096;

// The client's address: the peer's, or, when the peer is loopback (a reverse proxy on this
// machine) and sent X-Forwarded-For, the last element of that header. nullopt when the
// address that decides does not parse.
std::optional<config::Addr> ClientIP(const net::Request& r);
// The limiter's key for the client: the address as text, one shared key for invalid ones.
std::string ClientKey(const net::Request& r);
// Setup needs no code: not in a container, and the client is this machine.
bool SetupOpen(const net::Request& r, bool in_container);
// The setup codes match once trimmed, stripped of "-" and " " and upper-cased (constant time).
bool SetupCodeMatches(std::string_view expected, std::string_view given);

// Whether the session cookie carries Secure under the policy "auto", "true" or "false": "auto"
// follows X-Forwarded-Proto (the server itself speaks plain HTTP).
bool SecureCookie(const net::Request& r, std::string_view policy);
// The Set-Cookie value that starts the session token, or deletes the cookie when token is empty.
std::string SessionCookie(std::string_view token, bool secure);

// A form body's text members in the order of names, or the error answer: 415
// unsupported_media_type unless the type is application/json, 400 invalid_json for anything
// unreadable, a body over 4096 bytes included.
struct Form {
  std::vector<std::string> values;
  std::optional<net::Response> refusal;
};
Form ReadJSON(const net::Request& r, std::span<const std::string_view> names);

// Sets the headers every answer carries (and "Cache-Control: no-store" under "/api/") unless
// the answer already set that header itself.
void SetSecurityHeaders(std::string_view path, net::Response& resp);

}  // namespace vantrel::web
