// Content transfer encodings of mail bodies (base64, quoted-printable). Mail is hostile, so
// decoding never fails: a malformed input yields what decoded up to the fault. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::smtpin {

// Standard base64 with padding; tab, line feed, carriage return and space are ignored. Stops at
// the first fault (a foreign character, misplaced padding, data after padding, an incomplete
// last group) and returns the bytes of the complete groups before it.
std::string DecodeBase64(std::string_view text);

// Quoted-printable: "=XX" escapes (either letter case), "=" at a line end joins lines, blanks
// at line ends are dropped. Stops at the first "=" that starts neither and returns what came
// before it.
std::string DecodeQuotedPrintable(std::string_view text);

// Whether DecodeCTE changes bytes in this encoding (base64, quoted-printable).
bool Transforms(std::string_view encoding);

// The body decoded by its Content-Transfer-Encoding (trimmed, any letter case); anything but
// base64 and quoted-printable leaves the bytes as they are.
std::string DecodeCTE(std::string_view encoding, std::string_view body);

}  // namespace vantrel::smtpin
