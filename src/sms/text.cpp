/*
 * Decides how a message body travels as SMS. Each code point is priced in septets through a cost
 * table built at compile time from the default and extension tables. If any code point costs zero,
 * the whole text is measured in UTF-16 units instead. Analyze and Split share MeasureText for the
 * encoding and WalkParts for the greedy cut, so their part counts agree. ValidateBody adds UTF-8
 * validation in front of the length check.
 */
#include "sms/text.hpp"

#include <array>

#include "base/utf8.hpp"

namespace vantrel::sms {
namespace {

// The GSM 03.38 default alphabet by position; 0x1B is the escape to the extension table.
constexpr char32_t kEscape = 0x1B;
// BuildCosts reads this table only as a set of code points, so positions matter only to readers.
constexpr std::array<char32_t, 128> kDefaultAlphabet = {
    U'@',    U'\u00A3', U'$',      U'\u00A5', U'\u00E8', U'\u00E9', U'\u00F9', U'\u00EC',  // 0x00
    U'\u00F2', U'\u00C7', U'\n',   U'\u00D8', U'\u00F8', U'\r',     U'\u00C5', U'\u00E5',  // 0x08
    U'\u0394', U'_',    U'\u03A6', U'\u0393', U'\u039B', U'\u03A9', U'\u03A0', U'\u03A8',  // 0x10
    U'\u03A3', U'\u0398', U'\u039E', kEscape, U'\u00C6', U'\u00E6', U'\u00DF', U'\u00C9',  // 0x18
    U' ',    U'!',      U'"',      U'#',      U'\u00A4', U'%',      U'&',      U'\'',      // 0x20
    U'(',    U')',      U'*',      U'+',      U',',      U'-',      U'.',      U'/',       // 0x28
    U'0',    U'1',      U'2',      U'3',      U'4',      U'5',      U'6',      U'7',       // 0x30
    U'8',    U'9',      U':',      U';',      U'<',      U'=',      U'>',      U'?',       // 0x38
    U'\u00A1', U'A',    U'B',      U'C',      U'D',      U'E',      U'F',      U'G',       // 0x40
    U'H',    U'I',      U'J',      U'K',      U'L',      U'M',      U'N',      U'O',       // 0x48
    U'P',    U'Q',      U'R',      U'S',      U'T',      U'U',      U'V',      U'W',       // 0x50
    U'X',    U'Y',      U'Z',      U'\u00C4', U'\u00D6', U'\u00D1', U'\u00DC', U'\u00A7',  // 0x58
    U'\u00BF', U'a',    U'b',      U'c',      U'd',      U'e',      U'f',      U'g',       // 0x60
    U'h',    U'i',      U'j',      U'k',      U'l',      U'm',      U'n',      U'o',       // 0x68
    U'p',    U'q',      U'r',      U's',      U't',      U'u',      U'v',      U'w',       // 0x70
    U'x',    U'y',      U'z',      U'\u00E4', U'\u00F6', U'\u00F1', U'\u00FC', U'\u00E0',  // 0x78
};

// The extension table, reached through the escape: two septets each.
constexpr std::array<char32_t, 10> kExtension = {
    U'\f', U'^', U'{', U'}', U'\\', U'[', U'~', U']', U'|', U'\u20AC',
};

// Every code point of both tables lies below U+0400 except the euro sign.
constexpr char32_t kTableLimit = 0x400;
constexpr char32_t kEuro = 0x20AC;

// Every cost starts at 0, so a code point below kTableLimit that neither table holds reads as
// outside the alphabet. The escape is skipped, so a raw U+001B costs 0. The extension pass runs
// second, so a code point in both tables would cost 2.
constexpr std::array<uint8_t, kTableLimit> BuildCosts() {
  std::array<uint8_t, kTableLimit> costs{};
  for (char32_t cp : kDefaultAlphabet) {
    if (cp != kEscape) {
      costs[cp] = 1;
    }
  }
  for (char32_t cp : kExtension) {
    // The euro sign lies past the array, so it is skipped here and priced by GSMCost.
    if (cp < kTableLimit) {
      costs[cp] = 2;
    }
  }
  return costs;
}

constexpr std::array<uint8_t, kTableLimit> kCosts = BuildCosts();

constexpr char32_t kReplacement = 0xFFFD;

// Calls f(cp, offset, length) for each code point; invalid bytes come one at a time as U+FFFD.
template <class F>
void ForEachRune(std::string_view text, F&& f) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    // ASCII takes the fast path without calling the decoder.
    if (b < 0x80) {
      f(static_cast<char32_t>(b), i, size_t{1});
      ++i;
      continue;
    }
    // The loop advances by len. Per the comment above, an invalid sequence yields U+FFFD and
    // advances one byte.
    auto [cp, len] = base::DecodeUTF8(text.substr(i));
    if (cp == base::kInvalidRune) {
      cp = kReplacement;
    }
    f(cp, i, len);
    i += len;
  }
}

// Code points from U+10000 up take a surrogate pair; everything below takes one unit.
int UTF16Units(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

struct Measure {
  bool ucs2;
  int64_t units;
};

Measure MeasureText(std::string_view text) {
  bool gsm = true;
  int64_t septets = 0;
  int64_t utf16 = 0;
  ForEachRune(text, [&](char32_t cp, size_t, size_t) {
    int c = GSMCost(cp);
    // Once a zero cost appears, gsm stays false. Septets keep accumulating but are discarded. For
    // example, ten euro signs plus one character outside the alphabet give UCS-2 with 11 units,
    // not 20 septets.
    gsm = gsm && c != 0;
    septets += c;
    utf16 += UTF16Units(cp);
  });
  return gsm ? Measure{false, septets} : Measure{true, utf16};
}

// Walks a text that needs splitting and calls cut(offset) at each part boundary. Returns the
// number of parts.
template <class F>
int64_t WalkParts(std::string_view text, bool ucs2, F&& cut) {
  // A code point that would overflow the current part starts the next one, so a two-septet
  // character is never divided. For example, 152 'a' followed by a euro sign gives 152 + 2 = 154 >
  // 153, so the cut falls before the euro sign.
  const int64_t cap = ucs2 ? kUCS2MultiPart : kGSM7MultiPart;
  int64_t parts = 1;
  int64_t running = 0;
  ForEachRune(text, [&](char32_t cp, size_t offset, size_t) {
    int64_t c = ucs2 ? UTF16Units(cp) : GSMCost(cp);
    if (running + c > cap) {
      cut(offset);
      ++parts;
      running = 0;
    }
    running += c;
  });
  return parts;
}

}  // namespace

std::string_view EncodingName(Encoding e) { return e == Encoding::kUCS2 ? "ucs2" : "gsm7"; }

int GSMCost(char32_t cp) {
  if (cp < kTableLimit) {
    return kCosts[cp];
  }
  return cp == kEuro ? 2 : 0;
}

Analysis Analyze(std::string_view text) {
  Measure m = MeasureText(text);
  Encoding enc = m.ucs2 ? Encoding::kUCS2 : Encoding::kGSM7;
  // Only the empty text measures 0 units, because every code point costs at least one unit in
  // either encoding.
  if (m.units == 0) {
    return {Encoding::kGSM7, 0, 0, kGSM7SinglePart};
  }
  const int64_t single = m.ucs2 ? kUCS2SinglePart : kGSM7SinglePart;
  if (m.units <= single) {
    return {enc, m.units, 1, single};
  }
  // WalkParts runs only past the single-part capacity, which is why per_part switches to 153 or
  // 67. For example, 161 'a' gives 153 + 8, so 2 parts.
  int64_t parts = WalkParts(text, m.ucs2, [](size_t) {});
  return {enc, m.units, parts, m.ucs2 ? kUCS2MultiPart : kGSM7MultiPart};
}

SplitResult Split(std::string_view text) {
  Measure m = MeasureText(text);
  SplitResult out{m.ucs2, {}};
  const int64_t single = m.ucs2 ? kUCS2SinglePart : kGSM7SinglePart;
  // The empty text also takes this branch and yields one empty part.
  if (m.units <= single) {
    out.parts.push_back(text);
    return out;
  }
  size_t start = 0;
  // Each cut pushes the bytes since the previous cut. The final push adds the tail, which is never
  // empty because a cut always precedes a code point that then lands in the next part.
  WalkParts(text, m.ucs2, [&](size_t offset) {
    out.parts.push_back(text.substr(start, offset - start));
    start = offset;
  });
  out.parts.push_back(text.substr(start));
  return out;
}

// Each error reuses its kind's name as its text.
base::Error EmptyBodyError() { return base::Error(kEmptyBody, std::string(kEmptyBody.name)); }
base::Error InvalidUTF8Error() {
  return base::Error(kInvalidUTF8, std::string(kInvalidUTF8.name));
}
base::Error BodyTooLongError() {
  return base::Error(kBodyTooLong, std::string(kBodyTooLong.name));
}

// Analyze accepts invalid bytes as U+FFFD, so only the UTF-8 check refuses them. Because that
// check runs before the length check, a 2000-byte body with one bad byte reports invalid UTF-8.
base::Status ValidateBody(std::string_view text) {
  if (text.empty()) {
    return base::Fail(EmptyBodyError());
  }
  if (!base::ValidUTF8(text)) {
    return base::Fail(InvalidUTF8Error());
  }
  if (Analyze(text).parts > kMaxParts) {
    return base::Fail(BodyTooLongError());
  }
  return {};
}

}  // namespace vantrel::sms
