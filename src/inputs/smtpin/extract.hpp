// The SMS text of an e-mail: its Subject, its best text part, or both, by the configured body
// mode; and the cut of a text longer than the SMS limit. Never fails: what cannot be read
// contributes no text. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::smtpin {

// The text for mode "subject", "body" or (any other mode) "both": Subject, a blank line and
// the body text. Empty when the message does not parse. A Subject whose encoded words do not
// decode (unknown charset, bad encoding) is used as it stands.
std::string ExtractText(std::string_view raw_message, std::string_view mode);

struct Trimmed {
  std::string text;
  bool cut = false;
};

// The text itself when it fits the SMS part limit; else its first parts joined, and cut set.
Trimmed TrimParts(std::string_view text);

// The Message-ID header of the message, blanks trimmed (angle brackets kept); empty when the
// message does not parse or has none.
std::string MessageID(std::string_view raw_message);

}  // namespace vantrel::smtpin
