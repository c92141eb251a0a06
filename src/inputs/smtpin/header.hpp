// The header section of a mail or of a MIME part: its fields as views into the raw bytes, the
// body that follows, and the decoding of RFC 2047 encoded words. A malformed header section
// fails the whole entity. Pure functions; the views live as long as the raw bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::smtpin {

struct Field {
  std::string_view name;
  std::string_view value;  // raw: folded lines still hold their line breaks
};

struct Entity {
  std::vector<Field> fields;
  std::string_view body;

  // The unfolded value of the first field with this name (any letter case), blanks trimmed;
  // nullopt when there is none.
  std::optional<std::string> Get(std::string_view name) const;
};

// Splits raw bytes (CRLF or LF line ends) into header fields and body. Fails when a line of the
// header section is neither a field ("name: value", name of printable ASCII) nor the
// continuation of one. A section that runs to the end of the input has an empty body.
std::optional<Entity> ParseEntity(std::string_view raw);

// The header value with its encoded words ("=?charset?B|Q?text?=") decoded to UTF-8 and the
// blanks between two adjacent words dropped. Fails when a word's charset is unknown or its
// text does not decode; text that only looks like a word is kept as it is.
std::optional<std::string> DecodeWords(std::string_view value);

}  // namespace vantrel::smtpin
