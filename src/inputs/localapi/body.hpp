// Reading the texts that clients send: the REST call's JSON body, and the DSM hook's and
// webhook's message text. Decoding is non-recursive and depth-limited, so no body can exhaust
// the stack. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "net/http.hpp"

namespace vantrel::localapi {

// JSON nesting deeper than this is refused.
inline constexpr size_t kMaxJSONDepth = 10000;

struct SendBody {
  std::string receiver;
  std::string body;
};

// The first JSON value of text as {"receiver","body"}: keys matched without regard to case,
// other keys ignored, null (as the whole value or a member) leaves fields empty, bytes after the
// first value not read. Fails on a syntax error or a member or value of the wrong type.
[[nodiscard]] base::Result<SendBody> DecodeSendBody(std::string_view text);
// As DecodeSendBody, but the text must hold the one value and nothing after it but white space.
[[nodiscard]] base::Result<SendBody> DecodeSendJSON(std::string_view text);

// The last "text" query value that is not the DSM placeholder "@@TEXT@@"; empty when none.
std::string DSMText(const net::Request& r);

// The message text of a webhook POST body, by its media type: a JSON object's text (joined with
// its title), a form's "text" or "message", or the whole body trimmed. Empty when unreadable.
std::string PostedText(const net::Request& r);

}  // namespace vantrel::localapi
