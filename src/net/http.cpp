/*
 * Implements the HTTP helpers: case-insensitive header-name ordering, Request lookups for headers,
 * query, cookies and path values, Response constructors and header setters, Set-Cookie
 * serialisation, percent-encoding and path cleaning. Query strings are split on '&' and '=' before
 * decoding, and decoding falls back to a lenient form, so malformed escapes never drop a pair.
 * Each query lookup parses raw_query again.
 */
#include "net/http.hpp"

#include <algorithm>
#include <cctype>

namespace vantrel::net {
namespace {

// Lowercases ASCII only and does not depend on the C locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Bytes that keep accepts are copied, and a space becomes '+' when blank_as_plus is set. Every
// other byte becomes '%' and two uppercase hex digits, so the UTF-8 bytes C3 A9 become "%C3%A9".
std::string Escape(std::string_view s, bool (*keep)(unsigned char), bool blank_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && blank_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Form decoding that keeps malformed escapes as they were written.
std::string LenientFormDecode(std::string_view s) {
  // Strict decoding runs first. Only when it fails, on a '%' without two hex digits after it, does
  // the loop below run and keep that '%' literally: "a%zz+b" gives "a%zz b".
  if (auto d = PercentDecode(s, true)) {
    return *std::move(d);
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// As a map comparator, this ordering makes "content-type" and "Content-Type" equivalent keys.
bool CaseLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return Lower(x) < Lower(y); });
}

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  // An absent header gives an empty string, the same as a present empty one.
  return it == headers.end() ? std::string() : it->second;
}

std::vector<std::string> Request::HeaderAll(std::string_view name) const {
  std::vector<std::string> out;
  auto [lo, hi] = headers.equal_range(std::string(name));
  for (auto it = lo; it != hi; ++it) {
    out.push_back(it->second);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Request::QueryPairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view q = raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) {
      continue;
    }
    size_t eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    // Because splitting comes before decoding, an encoded "%26" or "%3D" stays inside its key or
    // value. A part with no '=' gets an empty value, and empty parts such as those in "a&&b" are
    // skipped.
    std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    out.emplace_back(LenientFormDecode(key), LenientFormDecode(value));
  }
  return out;
}

std::optional<std::string> Request::Query(std::string_view name) const {
  for (auto& [k, v] : QueryPairs()) {
    // The first pair whose decoded key matches is returned, and keys compare case-sensitively.
    if (k == name) {
      return v;
    }
  }
  return std::nullopt;
}

std::vector<std::string> Request::QueryAll(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : QueryPairs()) {
    if (k == name) {
      out.push_back(v);
    }
  }
  return out;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  auto [lo, hi] = headers.equal_range("Cookie");
  for (auto it = lo; it != hi; ++it) {
    std::string_view line = it->second;
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = Trim(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      size_t eq = part.find('=');
      // Parts without '=' are skipped. Names compare exactly after spaces and tabs are trimmed.
      if (eq == std::string_view::npos || Trim(part.substr(0, eq)) != name) {
        continue;
      }
      std::string_view value = Trim(part.substr(eq + 1));
      // One pair of enclosing double quotes is removed. The first match across all Cookie headers
      // is returned.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values.find(std::string(name));
  return it == path_values.end() ? std::string() : it->second;
}

Response Response::Json(int status, std::string json_text) {
  // A newline is appended unless one is already there; empty text becomes "\n".
  if (json_text.empty() || json_text.back() != '\n') {
    json_text += '\n';
  }
  return Text(status, std::move(json_text), "application/json; charset=utf-8");
}

Response Response::Text(int status, std::string text, std::string_view content_type) {
  Response r;
  r.status = status;
  r.body = std::move(text);
  r.headers.emplace("Content-Type", std::string(content_type));
  return r;
}

void Response::SetHeader(std::string_view name, std::string value) {
  // Replaces every existing value of the header. AddHeader keeps them instead, for headers that
  // repeat.
  headers.erase(std::string(name));
  headers.emplace(std::string(name), std::move(value));
}

void Response::AddHeader(std::string_view name, std::string value) {
  headers.emplace(std::string(name), std::move(value));
}

namespace {

// RFC 6265 cookie-octet: visible ASCII except DQUOTE, comma, semicolon and backslash.
bool CookieOctet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2b) || (c >= 0x2d && c <= 0x3a) ||
         (c >= 0x3c && c <= 0x5b) || (c >= 0x5d && c <= 0x7e);
}

// A token: visible ASCII except separators.
bool TokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

// Drops rejected bytes instead of escaping them: "a b;c" under CookieOctet becomes "abc".
std::string Keep(std::string_view s, bool (*ok)(unsigned char)) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (ok(c)) {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string SetCookieValue(const SetCookie& c) {
  std::string out = Keep(c.name, TokenChar);
  out += '=';
  out += Keep(c.value, CookieOctet);
  if (!c.path.empty()) {
    out += "; Path=";
    out += Keep(c.path, [](unsigned char ch) { return ch >= 0x20 && ch < 0x7f && ch != ';'; });
  }
  if (c.max_age) {
    out += "; Max-Age=";
    // A negative Max-Age is written as 0.
    out += std::to_string(*c.max_age > 0 ? *c.max_age : 0);
  }
  if (c.http_only) {
    out += "; HttpOnly";
  }
  if (c.secure) {
    out += "; Secure";
  }
  // SameSite is written only for these exact spellings; any other value, including other
  // capitalisations, leaves the attribute out.
  if (c.same_site == "Strict" || c.same_site == "Lax" || c.same_site == "None") {
    out += "; SameSite=";
    out += c.same_site;
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view s, bool form) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A '%' needs two more characters, so "%4" at the end or "%g1" fails the whole decode
      // instead of passing through.
      if (i + 2 >= s.size()) {
        return std::nullopt;
      }
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return std::nullopt;
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && form) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  return Escape(
      s,
      [](unsigned char c) {
        // '/' is not kept, so "a b/c" becomes "a%20b%2Fc".
        return Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' ||
               c == '@';
      },
      false);
}

// Spaces become '+', and '&', '=' and '/' are escaped: "a b&c" gives "a+b%26c".
std::string QueryEscape(std::string_view s) { return Escape(s, Unreserved, true); }

std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  std::string_view rest = p;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Empty and "." segments vanish, and ".." removes the previous segment but never climbs above
    // the root. For example, "/a/./b/../c/" gives "/a/c/" and "/../x" gives "/x".
    if (seg.empty() || seg == ".") {
      continue;
    }
    if (seg == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (std::string_view seg : parts) {
    out += '/';
    out += seg;
  }
  // A trailing slash in the input is kept, and an empty result becomes "/", so the output always
  // starts with '/'.
  bool trailing = !p.empty() && p.back() == '/';
  if (out.empty() || trailing) {
    out += '/';
  }
  return out;
}

}  // namespace vantrel::net
