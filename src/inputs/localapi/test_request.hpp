// Builds requests the way the HTTP server hands them to handlers (tests only).
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "net/http.hpp"

namespace vantrel::localapi::testing {

// Splits the target at its first "?" into path and raw query, with no decoding. With no "?", the
// whole target is the path and the query is empty. path_values and body_too_large are left at
// their defaults, and the default peer is a private LAN address.
inline net::Request MakeRequest(std::string method, std::string target,
                                std::initializer_list<std::pair<std::string, std::string>> headers = {},
                                std::string body = "", std::string peer = "192.168.1.10:50000") {
  net::Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  r.raw_query = q == std::string::npos ? "" : target.substr(q + 1);
  for (const auto& [k, v] : headers) {
    r.headers.emplace(k, v);
  }
  r.body = std::move(body);
  r.peer = std::move(peer);
  return r;
}

}  // namespace vantrel::localapi::testing
