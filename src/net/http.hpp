// The shapes that HTTP handlers see: a parsed request and the response they build. Handlers are
// plain synchronous functions that run on a worker thread, so they may block on the store or the
// cloud; the server does the I/O. (The server itself is in server.hpp.)
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"

namespace vantrel::net {

// Header names compare without regard to case; repeated headers keep every value in order.
struct CaseLess {
  bool operator()(std::string_view a, std::string_view b) const;
};
using HeaderMap = std::multimap<std::string, std::string, CaseLess>;

struct Request {
  std::string method;     // "GET", "POST", ... as sent
  std::string target;     // request target as sent: "/api/sms/send?x=1"
  std::string path;       // decoded path without the query
  std::string raw_query;  // text after "?", undecoded
  HeaderMap headers;
  std::string body;
  bool body_too_large = false;  // the body passed the route's limit; `body` is then empty
  std::string peer;             // remote address "ip:port" ("[v6]:port")
  std::string local;            // local address the connection arrived on
  std::map<std::string, std::string> path_values;  // {name} placeholders of the route
  base::Context ctx;  // cancelled when a shutdown reaches its deadline with the request still running

  // First header value, or "" when absent.
  std::string Header(std::string_view name) const;
  std::vector<std::string> HeaderAll(std::string_view name) const;
  bool HasHeader(std::string_view name) const { return headers.count(std::string(name)) > 0; }
  // Query values, form-decoded ("+" is a blank); malformed escapes are kept literally.
  std::optional<std::string> Query(std::string_view name) const;
  std::vector<std::string> QueryAll(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> QueryPairs() const;
  // The cookie's value, or nullopt.
  std::optional<std::string> Cookie(std::string_view name) const;
  std::string PathValue(std::string_view name) const;
};

struct Response {
  int status = 200;
  HeaderMap headers;
  std::string body;
  // When set, sent instead of body without a copy. The bytes must stay valid until the server
  // that writes them has shut down (embedded files live as long as the program).
  std::optional<std::string_view> borrowed_body;

  // The bytes that will be sent: borrowed_body when set, else body.
  std::string_view Body() const { return borrowed_body ? *borrowed_body : std::string_view(body); }

  // JSON text with "Content-Type: application/json; charset=utf-8" and a closing line feed
  // (added when missing).
  static Response Json(int status, std::string json_text);
  static Response Text(int status, std::string text,
                       std::string_view content_type = "text/plain; charset=utf-8");
  void SetHeader(std::string_view name, std::string value);  // replaces all values
  void AddHeader(std::string_view name, std::string value);
};

using Handler = std::function<Response(Request&)>;

// A cookie to set. max_age: nullopt sends no Max-Age (a session cookie), 0 or less deletes the
// cookie ("Max-Age=0").
struct SetCookie {
  std::string name;
  std::string value;
  std::string path;
  std::optional<int64_t> max_age;
  bool http_only = false;
  bool secure = false;
  std::string same_site;  // "Strict", "Lax", "None" or empty
};
// The Set-Cookie header value, attributes in the order Path, Max-Age, HttpOnly, Secure,
// SameSite. Bytes a cookie value may not hold are dropped, so no value can add an attribute.
std::string SetCookieValue(const SetCookie& c);

// Decodes %XX escapes (and "+" as a blank when form is true). Invalid escapes give nullopt.
std::optional<std::string> PercentDecode(std::string_view s, bool form);
// Escapes s so it can stand as one path segment.
std::string PathEscape(std::string_view s);
// Escapes s for a query value (form encoding: blank becomes "+").
std::string QueryEscape(std::string_view s);
// The shortest equivalent of an absolute path: "." and ".." resolved, repeated slashes joined,
// a trailing slash kept ("/a/./b/../c/" gives "/a/c/"); "" and relative paths get a leading "/".
std::string CleanPath(std::string_view p);

}  // namespace vantrel::net
