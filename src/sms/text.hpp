// How a message text travels as SMS: GSM 7-bit or UCS-2, its length in units, and its parts.
// Pure functions over constant tables; safe from any number of threads. Invalid UTF-8 is read
// byte by byte as U+FFFD, so any byte string gives a result.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vantrel::sms {

enum class Encoding { kGSM7, kUCS2 };

// "gsm7" or "ucs2", the words a message record stores.
std::string_view EncodingName(Encoding e);

inline constexpr int64_t kGSM7SinglePart = 160;
inline constexpr int64_t kGSM7MultiPart = 153;
inline constexpr int64_t kUCS2SinglePart = 70;
inline constexpr int64_t kUCS2MultiPart = 67;
inline constexpr int kMaxParts = 10;

// Septets a code point costs in the GSM default alphabet: 1, 2 (extension table) or 0 when the
// alphabet does not hold it.
int GSMCost(char32_t cp);

struct Analysis {
  Encoding encoding;
  int64_t units;     // septets for gsm7, UTF-16 code units for ucs2
  int64_t parts;     // 0 for the empty text
  int64_t per_part;  // capacity of each part: 160/70 for one part, 153/67 when split
};

Analysis Analyze(std::string_view text);

// Parts are byte ranges of `text` (views into it) that join back to it exactly; a code point is
// never divided. A text that fits one part, the empty text included, gives one part.
struct SplitResult {
  bool ucs2;
  std::vector<std::string_view> parts;
};

SplitResult Split(std::string_view text);

inline constexpr base::ErrorKind kEmptyBody{"sms: empty body"};
inline constexpr base::ErrorKind kInvalidUTF8{"sms: invalid UTF-8"};
inline constexpr base::ErrorKind kBodyTooLong{"sms: body exceeds 10 parts"};

base::Error EmptyBodyError();
base::Error InvalidUTF8Error();
base::Error BodyTooLongError();

// Refuses, in this order, the empty text, invalid UTF-8 and a text of more than kMaxParts parts.
base::Status ValidateBody(std::string_view text);

}  // namespace vantrel::sms
