// Reading the JSON bodies of control requests. Parsing builds no more than kMaxDepth levels of
// nesting, so a hostile body can neither exhaust the stack nor make later walks over the value
// deep; invalid UTF-8 is a syntax error. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantrel::control {

using Json = nlohmann::ordered_json;

// Far deeper than any control request (the configuration nests three levels).
inline constexpr size_t kMaxDepth = 64;

// The first JSON value of text; with whole, only white space may follow it. nullopt on a syntax
// error, invalid UTF-8 or nesting deeper than kMaxDepth.
std::optional<Json> ParseJSON(std::string_view text, bool whole);

// Whether the object has a member whose name equals name without regard to ASCII letter case.
bool HasMember(const Json& object, std::string_view name);
// The same, for a member whose value is text (null and other types do not count).
bool HasTextMember(const Json& object, std::string_view name);
// The same, for a text member name inside an object member outer (both matched without case).
bool HasTextMember(const Json& object, std::string_view outer, std::string_view name);

// The text member name (matched without regard to case; the last match wins) of object, "" when
// absent or null. nullopt when the value is of another type.
std::optional<std::string> TextMember(const Json& object, std::string_view name);

}  // namespace vantrel::control
