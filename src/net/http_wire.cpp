/*
 * Implements the HTTP/1.1 wire helpers the server uses on request heads and response headers. None
 * of them shares state between threads: DateText caches per thread, the token table is built at
 * compile time, and the rest work only on their arguments.
 */
#include "net/http_wire.hpp"

#include <array>
#include <ostream>

#include <boost/beast/http/status.hpp>
#include <ctime>

namespace vantrel::net::wire {

// The text is reformatted only when the second changes, so all responses within one second reuse
// one string. The returned reference lives as long as the thread, but its contents change at the
// next second.
const std::string& DateText() {
  thread_local std::time_t cached = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    cached = now;
    std::tm tm{};
    // gmtime_r gives UTC, which matches the "GMT" the format writes.
    gmtime_r(&now, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
  }
  return text;
}

std::string_view ReasonText(int status) {
  namespace http = boost::beast::http;
  // 413 gets a fixed text here instead of the text the status table lookup would give.
  if (status == 413) {
    return "Request Entity Too Large";
  }
  auto text = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  return {text.data(), text.size()};
}

namespace {

// RFC 9110 token characters.
constexpr std::array<bool, 256> kTokenChar = [] {
  // Starts all false, marks visible ASCII 33 to 126, then clears the separators, so blanks,
  // controls, DEL and bytes 128 and up are never token bytes.
  std::array<bool, 256> t{};
  for (int c = 33; c < 127; ++c) {
    t[c] = true;
  }
  for (unsigned char c : std::string_view("()<>@,;:\\\"/[]?={}")) {
    t[c] = false;
  }
  return t;
}();

}  // namespace

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (unsigned char c : name) {
    if (!kTokenChar[c]) {
      return false;
    }
  }
  return true;
}

void AppendSafeValue(std::string& out, std::string_view v) {
  // from marks where v begins, so the scan below never touches what out already held; values
  // without CR, LF or NUL are appended with no scan at all.
  size_t from = out.size();
  out.append(v);
  // The needle is built with an explicit length of 3 because a plain literal would end at the NUL.
  if (v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) {
    return;
  }
  for (size_t i = from; i < out.size(); ++i) {
    char& c = out[i];
    if (c == '\r' || c == '\n' || c == '\0') {
      c = ' ';
    }
  }
}

// Every LF followed by a blank or tab counts as folding; a LF at the very end is not checked
// because nothing follows it.
bool HasFoldedLine(std::string_view head) {
  size_t pos = head.find('\n');
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    char c = head[pos + 1];
    if (c == ' ' || c == '\t') {
      return true;
    }
    pos = head.find('\n', pos + 1);
  }
  return false;
}

bool SplitTarget(std::string_view target, std::string_view method, std::string_view& path,
                 std::string_view& query) {
  if (target == "*" && method == "OPTIONS") {
    path = target;
    query = {};
    return true;
  }
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t authority = target.find("//") + 2;
    size_t slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.front() == '?') {
      path = "/";
      query = target.substr(1);
      return true;
    }
  }
  if (target.empty() || target.front() != '/') {
    return false;
  }
  size_t q = target.find('?');
  path = target.substr(0, q);
  query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  return true;
}

// At each slash, a following slash means "//", and a following segment of exactly "." or ".."
// needs resolving; "/.well-known" passes because its segment is longer.
bool NeedsCleaning(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return true;
  }
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/') {
      continue;
    }
    std::string_view rest = path.substr(i + 1);
    if (rest.starts_with("/")) {
      return true;
    }
    if (rest.starts_with(".")) {
      std::string_view seg = rest.substr(0, rest.find('/'));
      if (seg == "." || seg == "..") {
        return true;
      }
    }
  }
  return false;
}

}  // namespace vantrel::net::wire
