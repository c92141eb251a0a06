// Text in legacy charsets to UTF-8: charset names are read as the labels browsers accept (the
// WHATWG encoding labels, so "latin1" and "iso-8859-1" mean windows-1252), decoded with ICU.
// Pure functions; each call uses its own converter, so all are safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::smtpin {

// The canonical encoding name for a label ("latin1" -> "windows-1252"), after trimming ASCII
// white space and ignoring letter case; nullopt for an unknown label.
std::optional<std::string_view> EncodingForLabel(std::string_view label);

// bytes decoded with the named encoding (a name EncodingForLabel returned); undecodable bytes
// become U+FFFD.
std::string Decode(std::string_view bytes, std::string_view encoding);

// bytes as UTF-8 with every run of invalid bytes replaced by one U+FFFD.
std::string ValidUTF8(std::string_view bytes);

// bytes in charset converted to UTF-8. An empty charset, "utf-8", "us-ascii" and unknown labels
// read the bytes as UTF-8 (invalid runs become U+FFFD). Never fails.
std::string ToUTF8(std::string_view bytes, std::string_view charset);

}  // namespace vantrel::smtpin
