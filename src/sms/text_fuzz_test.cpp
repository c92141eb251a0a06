// Random inputs with a fixed seed: arbitrary bytes and mixes of the characters that matter at
// part boundaries. Checks the properties every caller relies on rather than exact figures.
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "sms/text.hpp"

namespace vantrel::sms {
namespace {

// Independent cost reading: decode one code point the plain way.
int64_t RuneUnits(char32_t cp, bool ucs2) {
  if (ucs2) {
    return cp >= 0x10000 && cp != base::kInvalidRune ? 2 : 1;
  }
  return GSMCost(cp);
}

struct Rune {
  char32_t cp;
  size_t len;
};

Rune First(std::string_view s) {
  auto [cp, len] = base::DecodeUTF8(s);
  return {cp, len};
}

int64_t Units(std::string_view s, bool ucs2) {
  int64_t n = 0;
  while (!s.empty()) {
    Rune r = First(s);
    n += RuneUnits(r.cp, ucs2);
    s.remove_prefix(r.len);
  }
  return n;
}

// Returns an empty string when every property holds, else what failed.
std::string Check(std::string_view text) {
  Analysis a = Analyze(text);
  SplitResult s = Split(text);
  if (s.parts.empty()) {
    return "no parts";
  }
  if (s.ucs2 != (a.encoding == Encoding::kUCS2)) {
    return "Split and Analyze disagree on the encoding";
  }
  const int64_t want_parts = text.empty() ? 0 : static_cast<int64_t>(s.parts.size());
  if (a.parts != want_parts) {
    return "Split gives " + std::to_string(s.parts.size()) + " parts, Analyze " +
           std::to_string(a.parts);
  }
  // Parts are consecutive ranges of the input itself.
  const char* next = text.data();
  for (std::string_view part : s.parts) {
    if (part.data() != next) {
      return "parts do not join back to the input";
    }
    next += part.size();
  }
  if (next != text.data() + text.size()) {
    return "parts do not cover the input";
  }
  const bool ucs2 = s.ucs2;
  const int64_t cap = s.parts.size() == 1 ? (ucs2 ? 70 : 160) : (ucs2 ? 67 : 153);
  if (a.per_part != cap) {
    return "wrong capacity per part";
  }
  int64_t total = 0;
  for (size_t i = 0; i < s.parts.size(); ++i) {
    std::string_view part = s.parts[i];
    int64_t units = Units(part, ucs2);
    total += units;
    if (units > cap) {
      return "part " + std::to_string(i) + " exceeds its capacity";
    }
    if (i + 1 < s.parts.size()) {
      // Greedy: the next part's first code point would not have fitted.
      std::string_view rest = text.substr(static_cast<size_t>(s.parts[i + 1].data() - text.data()));
      if (part.empty() || units + RuneUnits(First(rest).cp, ucs2) <= cap) {
        return "part " + std::to_string(i) + " was cut early";
      }
    }
  }
  // Cutting inside a code point would change how the bytes decode, and with it the units.
  if (total != a.units || Units(text, ucs2) != a.units) {
    return "units do not add up: a code point was divided";
  }
  base::Status v = ValidateBody(text);
  bool want_ok = !text.empty() && base::ValidUTF8(text) && a.parts <= kMaxParts;
  if (v.has_value() != want_ok) {
    return "ValidateBody disagrees";
  }
  return "";
}

std::string RandomText(std::mt19937& rng) {
  static const std::string kPieces[] = {
      "a", "Z", " ", "\n", "@", "\u00C7", "\u00E7", "\u20AC", "^", "{", "\f", "\\",
      "\U0001F600", "\u00E9", "\u0394", "\u0391", "`", std::string(1, '\0'), "\xff", "\x80",
      "\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xF0\x9F\x98", "\xF4\x90\x80\x80", "\xEF\xBF\xBD",
  };
  std::uniform_int_distribution<int> mode(0, 3);
  std::uniform_int_distribution<size_t> length(0, 1700);
  std::string s;
  size_t n = length(rng);
  switch (mode(rng)) {
    case 0: {  // arbitrary bytes
      std::uniform_int_distribution<int> byte(0, 255);
      for (size_t i = 0; i < n; ++i) {
        s.push_back(static_cast<char>(byte(rng)));
      }
      break;
    }
    case 1: {  // mostly GSM with a few extension characters: lands near 152/153
      std::uniform_int_distribution<int> pick(0, 20);
      for (size_t i = 0; i < n; ++i) {
        int k = pick(rng);
        s += k < 17 ? "a" : k < 19 ? "\u20AC" : "^";
      }
      break;
    }
    case 2: {  // mostly emoji among BMP characters: lands near 66/67
      std::uniform_int_distribution<int> pick(0, 3);
      for (size_t i = 0; i < n / 3; ++i) {
        s += pick(rng) == 0 ? "\u00E7" : "\U0001F600";
      }
      break;
    }
    default: {  // any mix of the pieces above
      std::uniform_int_distribution<size_t> pick(0, std::size(kPieces) - 1);
      for (size_t i = 0; i < n / 2; ++i) {
        s += kPieces[pick(rng)];
      }
    }
  }
  return s;
}

TEST(TextFuzzTest, SplitJoinsBackAndAgreesWithAnalyze) {
  std::mt19937 rng(20240531);
  for (int i = 0; i < 2000; ++i) {
    std::string text = RandomText(rng);
    std::string failure = Check(text);
    ASSERT_EQ(failure, "") << "input " << i << ": " << base::Quote(text);
  }
}

TEST(TextFuzzTest, EdgeInputs) {
  const std::string cases[] = {
      "", std::string(1, '\0'), std::string(2000, '\0'), std::string(2000, '\xff'),
      std::string(1 << 16, 'a'), std::string(1 << 16, '\x80'),
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(Check(text), "") << text.size() << " bytes";
  }
}

}  // namespace
}  // namespace vantrel::sms
