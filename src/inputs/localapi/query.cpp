/*
 * Parses query strings and Content-Type values. ParseQuery and RawParam both split the raw query
 * on '&' and then on the first '='. ParseQuery decodes every piece in form mode, while RawParam
 * decodes only names until one matches, then decodes that value without the form rule for '+'.
 * ParseMediaType reads a type token, an optional "/subtype" token and any number of parameters
 * through SkipParam, refusing the whole value if one is malformed. Whitespace here means only
 * blank and tab.
 */
#include "inputs/localapi/query.hpp"

#include <cctype>

namespace vantrel::localapi {
namespace {

// RFC 7230 token characters.
bool IsTokenChar(unsigned char c) {
  // Controls, space, DEL and bytes from 0x80 up are never token characters, so non-ASCII text in a
  // media type fails the parse.
  if (c <= 0x20 || c >= 0x7f) {
    return false;
  }
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

// A result of 0 means s does not start with a token.
size_t TokenLen(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(static_cast<unsigned char>(s[n]))) {
    ++n;
  }
  return n;
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  s = TrimLeftSpace(s);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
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

// One parameter "; name=value" (value a token or a quoted string). Returns the rest, or nullopt
// when it is malformed.
std::optional<std::string_view> SkipParam(std::string_view s) {
  s = TrimLeftSpace(s);
  if (s.empty() || s.front() != ';') {
    return std::nullopt;
  }
  s = TrimLeftSpace(s.substr(1));
  if (s.empty()) {
    return s;  // a trailing ";" is tolerated
  }
  size_t n = TokenLen(s);
  if (n == 0) {
    return std::nullopt;
  }
  s = TrimLeftSpace(s.substr(n));
  if (s.empty() || s.front() != '=') {
    return std::nullopt;
  }
  s = TrimLeftSpace(s.substr(1));
  // Inside a quoted string a backslash skips the next character, so an escaped quote does not
  // close it: in "a\"b" the scan stops at the last quote. A backslash at the very end pushes i
  // past the end, and the value is refused as unterminated.
  if (!s.empty() && s.front() == '"') {
    size_t i = 1;
    for (; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] == '\\') {
        ++i;
      }
    }
    if (i >= s.size()) {
      return std::nullopt;
    }
    return s.substr(i + 1);
  }
  n = TokenLen(s);
  if (n == 0) {
    return std::nullopt;
  }
  return s.substr(n);
}

}  // namespace

ParsedQuery ParseQuery(std::string_view raw) {
  ParsedQuery out;
  // Repeated or trailing '&' give empty pieces, which are skipped without touching ok. For
  // example, "a=1&&b" yields (a,"1") and (b,""), since a piece without '=' gets an empty value.
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty()) {
      continue;
    }
    size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    auto n = net::PercentDecode(name, true);
    auto v = net::PercentDecode(value, true);
    // Parsing goes on after a bad escape, so the good pairs that follow are still kept.
    if (!n || !v) {
      out.ok = false;
      continue;
    }
    out.pairs.emplace_back(std::move(*n), std::move(*v));
  }
  return out;
}

std::vector<std::string> QueryValues(const QueryList& q, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : q) {
    if (k == name) {
      out.push_back(v);
    }
  }
  return out;
}

std::string QueryFirst(const QueryList& q, std::string_view name) {
  for (const auto& [k, v] : q) {
    if (k == name) {
      return v;
    }
  }
  return "";
}

std::string RawParam(const net::Request& r, std::string_view name) {
  std::string_view raw = r.raw_query;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    size_t eq = piece.find('=');
    auto n = net::PercentDecode(piece.substr(0, eq), true);
    if (!n || *n != name) {
      continue;
    }
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // Decoding without the form rule keeps '+': "to=+4912" gives "+4912", where ParseQuery would
    // give a leading blank instead.
    auto v = net::PercentDecode(value, false);
    // Only the first matching piece is tried; a bad escape there gives "" even if a later piece
    // has the same name.
    return v ? std::move(*v) : std::string();
  }
  return "";
}

std::optional<std::string> ParseMediaType(std::string_view value) {
  std::string_view s = TrimSpace(value);
  size_t n = TokenLen(s);
  if (n == 0) {
    return std::nullopt;
  }
  std::string type = Lower(s.substr(0, n));
  s = s.substr(n);
  if (!s.empty() && s.front() == '/') {
    s.remove_prefix(1);
    size_t m = TokenLen(s);
    if (m == 0) {
      return std::nullopt;
    }
    type += '/';
    type += Lower(s.substr(0, m));
    s = s.substr(m);
  }
  // Each pass consumes one parameter. "application/json; charset=utf-8" yields "application/json",
  // while "application/json x" fails because the leftover text does not start with ';'.
  s = TrimSpace(s);
  while (!s.empty()) {
    auto rest = SkipParam(s);
    if (!rest) {
      return std::nullopt;
    }
    s = TrimSpace(*rest);
  }
  return type;
}

}  // namespace vantrel::localapi
