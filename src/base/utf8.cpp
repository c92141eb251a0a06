/*
 * Decodes and encodes UTF-8 and classifies code points. DecodeUTF8 is the one reader: ValidUTF8,
 * CountRunes and TrimSpace walk strings through it. Because an invalid byte is consumed alone with
 * length one, each loop advances even on bad input. IsPrintable takes the general category from
 * ICU.
 */
#include "base/utf8.hpp"

#include <unicode/uchar.h>

namespace vantrel::base {

std::pair<char32_t, size_t> DecodeUTF8(std::string_view s) {
  if (s.empty()) {
    return {kInvalidRune, 0};
  }
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) {
    return {c0, 1};
  }
  size_t need;
  char32_t cp;
  char32_t min;
  // Lead bytes C0, C1 and F5 to FF are refused at once: the first two could only start overlong
  // forms, the rest values above U+10FFFF.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3, cp = c0 & 0x07, min = 0x10000;
  } else {
    return {kInvalidRune, 1};
  }
  // A sequence cut off by the end of s is rejected after consuming only its lead byte.
  if (s.size() < need + 1) {
    return {kInvalidRune, 1};
  }
  for (size_t i = 1; i <= need; ++i) {
    if ((b(i) & 0xC0) != 0x80) {
      return {kInvalidRune, 1};
    }
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // min catches overlong forms, e.g. E0 80 80 decodes to 0, below 0x800; F4 90 80 80 decodes to
  // 0x110000, above the limit.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {kInvalidRune, 1};
  }
  return {cp, need + 1};
}

void AppendUTF8(std::string& out, char32_t cp) {
  // Surrogates have no valid encoding, so they and out-of-range values become U+FFFD.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    cp = 0xFFFD;
  }
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto [cp, len] = DecodeUTF8(s.substr(i));
    if (cp == kInvalidRune) {
      return false;
    }
    i += len;
  }
  return true;
}

size_t CountRunes(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    // Each step uses at least one byte, as s.substr(i) is not empty inside the loop, so an invalid
    // byte counts as one rune.
    i += DecodeUTF8(s.substr(i)).second;
    ++n;
  }
  return n;
}

bool IsPrintable(char32_t cp) {
  if (cp < 0x80) {
    return cp >= 0x20 && cp != 0x7F;
  }
  if (cp > 0x10FFFF) {
    return false;
  }
  // By general category, as a reader of a log or message needs it: what shows no mark (spaces
  // other than U+0020, format and control characters) or means nothing (unassigned, private
  // use, surrogates) is not printable, so two different texts never look the same.
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UNASSIGNED:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

bool IsPlainJSONText(std::string_view s) {
  for (char c : s) {
    // A byte at 0x80 or above fails whether char is signed (negative, so below 0x20) or unsigned
    // (above 0x7e).
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      return false;
    }
  }
  return true;
}

bool IsSpace(char32_t cp) {
  switch (cp) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [cp, len] = DecodeUTF8(s);
    if (cp == kInvalidRune || !IsSpace(cp)) {
      break;
    }
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Step back to the start of the last code point.
    size_t start = s.size() - 1;
    // At most three bytes back, the longest tail after a lead byte; e.g. a trailing E3 80 80
    // (U+3000) steps back two to E3.
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto [cp, len] = DecodeUTF8(s.substr(start));
    // A decoded point that stops short of the end means stray trailing bytes, so trimming stops
    // there.
    if (cp == kInvalidRune || start + len != s.size() || !IsSpace(cp)) {
      break;
    }
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace vantrel::base
