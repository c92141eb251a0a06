// The local API's error vocabulary and JSON answers, shared by every HTTP server of the gateway:
// the bilingual message table, the language choice from Accept-Language, the JSON writer, the
// error writer and the mapping of pipeline failures to HTTP answers. Stateless and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "net/http.hpp"

namespace vantrel::localapi {

using Json = nlohmann::ordered_json;

enum Lang { kGerman = 0, kEnglish = 1 };

// The table's message for code in lang, or nullopt when the code has no entry.
std::optional<std::string_view> Message(std::string_view code, Lang lang);

// The first element of Accept-Language whose primary subtag is "de" or "en" decides; German
// when none does. Quality values are ignored.
Lang LangOf(const net::Request& r);

// value as a JSON answer with a closing line feed; a value that cannot be encoded gives 500
// with a fixed internal error body. Invalid UTF-8 in texts is replaced by U+FFFD.
net::Response WriteJSON(int status, const Json& value);

// {"error":{"code":...,"message":...}}: message when given, else the table's text in the
// request's language, else the code itself.
net::Response WriteError(const net::Request& r, int status, std::string_view code,
                         std::string_view message = {});
// As above, with the members of extra (an object) after "message" in their order, e.g.
// {"field":"dsm_receiver"} or {"interface":"rest","port":3456}.
net::Response WriteError(const net::Request& r, int status, std::string_view code,
                         std::string_view message, const Json& extra);

struct Mapped {
  int status = 500;
  std::string code;
  std::string message;  // empty except for cloud messages passed through

  bool operator==(const Mapped&) const = default;
};

// The HTTP answer for a failure of the message pipeline (queue, store, cloud, cancellation).
// "queue: send outcome unknown" has no rule here: callers handle it first.
Mapped MapError(const base::Error& err);

}  // namespace vantrel::localapi
