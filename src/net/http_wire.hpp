// Small pieces of the HTTP/1.1 wire format that the server uses: head checks, target splitting,
// header hygiene and the Date and status texts. Internal to net; pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::net::wire {

// The Date header's value, formatted at most once a second per thread.
const std::string& DateText();
// "OK", "Not Found", ...; "" for a status without a registered text.
std::string_view ReasonText(int status);
// A header name a handler may send: an RFC 9110 token.
bool ValidHeaderName(std::string_view name);
// Appends v with CR, LF and NUL replaced by blanks, so a value never starts a new header line.
void AppendSafeValue(std::string& out, std::string_view v);
// Lines after the request line that begin with white space (obsolete folding).
bool HasFoldedLine(std::string_view head);
// Splits a request target into path and raw query. Absolute-form targets drop scheme and
// authority. False for targets that are neither ("*" only with OPTIONS).
bool SplitTarget(std::string_view target, std::string_view method, std::string_view& path,
                 std::string_view& query);
// True when CleanPath would change path: "." or ".." segments, doubled slashes, no leading "/".
bool NeedsCleaning(std::string_view path);

}  // namespace vantrel::net::wire
