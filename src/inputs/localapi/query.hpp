// Request-text helpers of the local API: query strings (pairs with a bad escape are dropped, so
// a garbled value never reaches the queue), the raw "to" parameter, and media types.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http.hpp"

namespace vantrel::localapi {

using QueryList = std::vector<std::pair<std::string, std::string>>;

// Form-decoded pairs in order ("+" is a blank); empty pieces and pieces whose name or value
// has an invalid escape are skipped. ok is false when any piece was skipped for a bad escape.
struct ParsedQuery {
  QueryList pairs;
  bool ok = true;
};
ParsedQuery ParseQuery(std::string_view raw);

// All values of name, in order.
std::vector<std::string> QueryValues(const QueryList& q, std::string_view name);
// The first value of name, or "" when absent.
std::string QueryFirst(const QueryList& q, std::string_view name);

// The value of the first piece of the raw query whose decoded name is name, decoded with
// percent escapes only ("+" stays "+", so a phone number's "+" survives unescaped). Empty when
// absent or when that value has an invalid escape.
std::string RawParam(const net::Request& r, std::string_view name);

// The lower-cased media type of a Content-Type value ("type/subtype"), ignoring valid
// parameters; nullopt when the value does not parse (including an empty one).
std::optional<std::string> ParseMediaType(std::string_view value);

}  // namespace vantrel::localapi
