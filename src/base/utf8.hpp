// Small UTF-8 helpers shared by the log format, the SMS text analysis and the inputs.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vantrel::base {

inline constexpr char32_t kInvalidRune = 0xFFFD + 0x110000;  // outside Unicode: a marker only

// Decodes the first code point of s. Returns {code point, bytes used}; an invalid or truncated
// sequence (overlong form, surrogate, above U+10FFFF) gives {kInvalidRune, 1}. Empty s gives
// {kInvalidRune, 0}.
std::pair<char32_t, size_t> DecodeUTF8(std::string_view s);

// Appends the UTF-8 form of cp (U+FFFD for surrogates and values above U+10FFFF).
void AppendUTF8(std::string& out, char32_t cp);

// Whether s is valid UTF-8.
bool ValidUTF8(std::string_view s);

// Number of code points, counting each invalid byte as one.
size_t CountRunes(std::string_view s);

// Printable by Unicode general category: controls, format characters, separators other than
// the space, surrogates, private-use and unassigned code points (non-characters among them) are
// not.
bool IsPrintable(char32_t cp);

// White space as Unicode defines it (the Zs separators, tab, line feed, vertical tab, form
// feed, carriage return, U+0085, U+2028, U+2029).
bool IsSpace(char32_t cp);

// Printable ASCII without quote or backslash: text that a JSON string carries as it stands, so
// writers can skip the JSON library's escaping.
bool IsPlainJSONText(std::string_view s);

// Trims ASCII and Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace vantrel::base
