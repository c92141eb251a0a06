/*
 * Pins exact figures for Analyze and Split through a parameterized table. Each case gives the
 * encoding, units, part count, capacity and code points per part, and the parts must join back to
 * the input. Further tests price single characters, switch a whole text to UCS-2, fix the order of
 * ValidateBody's errors and feed a megabyte of mixed bytes.
 */
#include "sms/text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace vantrel::sms {
namespace {

std::string Repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += piece;
  }
  return s;
}

const std::string kEuro = "\u20AC";
const std::string kSmallCCedilla = "\u00E7";
const std::string kEmoji = "\U0001F600";

struct TextCase {
  std::string name;
  std::string text;
  Encoding encoding;
  int64_t units;
  int64_t parts;
  int64_t per_part;
  // These are counted with CountRunes, so a multi-byte character counts once.
  std::vector<size_t> split_runes;  // code points in each part that Split gives
};

// Lets gtest print only the case name instead of texts that run to kilobytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class TextCaseTest : public testing::TestWithParam<TextCase> {};

TEST_P(TextCaseTest, AnalyzeAndSplit) {
  const TextCase& c = GetParam();
  Analysis a = Analyze(c.text);
  EXPECT_EQ(EncodingName(a.encoding), EncodingName(c.encoding));
  EXPECT_EQ(a.units, c.units);
  EXPECT_EQ(a.parts, c.parts);
  EXPECT_EQ(a.per_part, c.per_part);

  SplitResult s = Split(c.text);
  EXPECT_EQ(s.ucs2, c.encoding == Encoding::kUCS2);
  std::vector<size_t> runes;
  std::string joined;
  for (std::string_view part : s.parts) {
    runes.push_back(base::CountRunes(part));
    joined += part;
  }
  EXPECT_EQ(runes, c.split_runes);
  // Comparing the joined parts with the input proves the parts neither drop nor repeat bytes.
  EXPECT_EQ(joined, c.text);
}

std::vector<TextCase> TextCases() {
  // EuroAfter152 is 152 + 2 + 7 = 161 septets: the euro sign would reach 154, so it opens part two
  // with the 7 'b' (8 code points). In EuroFitsAt153, 151 + 2 = 153 fits exactly, so part one
  // holds 152 code points.
  const std::string a152 = Repeat("a", 152);
  // Emoji36 is 72 units: 33 emoji fill 66, and a 34th would reach 68 > 67. Ucs2Of71 is 70 'a' plus
  // one character outside the alphabet, cut at 67. The two 1531-unit and 671-unit bodies are the
  // first to need an eleventh part.
  return {
      {"Empty", "", Encoding::kGSM7, 0, 0, 160, {0}},
      {"Short", "Hello", Encoding::kGSM7, 5, 1, 160, {5}},
      {"Gsm160", Repeat("a", 160), Encoding::kGSM7, 160, 1, 160, {160}},
      {"Gsm161", Repeat("a", 161), Encoding::kGSM7, 161, 2, 153, {153, 8}},
      {"Euro80", Repeat(kEuro, 80), Encoding::kGSM7, 160, 1, 160, {80}},
      // A euro sign never straddles a part: the first part stops at 152 septets.
      {"Euro81", Repeat(kEuro, 81), Encoding::kGSM7, 162, 2, 153, {76, 5}},
      {"EuroAfter152", a152 + kEuro + Repeat("b", 7), Encoding::kGSM7, 161, 2, 153, {152, 8}},
      {"EuroFitsAt153", Repeat("a", 151) + kEuro + Repeat("b", 9), Encoding::kGSM7, 162, 2, 153,
       {152, 9}},
      {"Ucs2Of70", Repeat("a", 69) + kSmallCCedilla, Encoding::kUCS2, 70, 1, 70, {70}},
      {"Ucs2Of71", Repeat("a", 70) + kSmallCCedilla, Encoding::kUCS2, 71, 2, 67, {67, 4}},
      {"Emoji35", Repeat(kEmoji, 35), Encoding::kUCS2, 70, 1, 70, {35}},
      // A surrogate pair never straddles a part: the first part stops at 66 units.
      {"Emoji36", Repeat(kEmoji, 36), Encoding::kUCS2, 72, 2, 67, {33, 3}},
      {"Gsm1530", Repeat("a", 1530), Encoding::kGSM7, 1530, 10, 153,
       std::vector<size_t>(10, 153)},
      {"Gsm1531", Repeat("a", 1531), Encoding::kGSM7, 1531, 11, 153,
       {153, 153, 153, 153, 153, 153, 153, 153, 153, 153, 1}},
      {"Ucs2Of670", Repeat("a", 669) + kSmallCCedilla, Encoding::kUCS2, 670, 10, 67,
       std::vector<size_t>(10, 67)},
      // Invalid bytes each read as U+FFFD: outside the alphabet, one UTF-16 unit.
      {"InvalidByte", "ab\xff", Encoding::kUCS2, 3, 1, 70, {3}},
      {"Overlong", "\xC0\xAF", Encoding::kUCS2, 2, 1, 70, {2}},
      {"LoneSurrogate", "\xED\xA0\x80", Encoding::kUCS2, 3, 1, 70, {3}},
      {"Truncated", "a\xE2\x82", Encoding::kUCS2, 3, 1, 70, {3}},
      {"Nul", std::string("a\0b", 3), Encoding::kUCS2, 3, 1, 70, {3}},
      {"InvalidBytesSplit", Repeat("\xff", 71), Encoding::kUCS2, 71, 2, 67, {67, 4}},
  };
}

// The case names become test name suffixes, so they must be unique and contain only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TextCaseTest, testing::ValuesIn(TextCases()),
                         [](const auto& info) { return info.param.name; });

TEST(GSMTableTest, DefaultAlphabetCostsOneSeptetEach) {
  // The 127 characters of the default alphabet in position order, escape left out.
  const std::string alphabet =
      "@\u00A3$\u00A5\u00E8\u00E9\u00F9\u00EC\u00F2\u00C7\n\u00D8\u00F8\r\u00C5\u00E5"
      "\u0394_\u03A6\u0393\u039B\u03A9\u03A0\u03A8\u03A3\u0398\u039E\u00C6\u00E6\u00DF\u00C9"
      " !\"#\u00A4%&'()*+,-./0123456789:;<=>?"
      "\u00A1ABCDEFGHIJKLMNOPQRSTUVWXYZ\u00C4\u00D6\u00D1\u00DC\u00A7"
      "\u00BFabcdefghijklmnopqrstuvwxyz\u00E4\u00F6\u00F1\u00FC\u00E0";
  // Guards the literal itself, so a typo in it cannot silently pass as a cheaper text.
  ASSERT_EQ(base::CountRunes(alphabet), 127u);
  Analysis a = Analyze(alphabet);
  EXPECT_EQ(a.encoding, Encoding::kGSM7);
  EXPECT_EQ(a.units, 127);
}

TEST(GSMTableTest, SingleCharacters) {
  struct Case {
    std::string text;
    int cost;  // 0: outside the alphabet
  };
  const Case cases[] = {
      {"\u00C7", 1},  // capital C with cedilla at 0x09
      {"\u00E7", 0},  // small c with cedilla is not in the alphabet
      {"\u20AC", 2}, {"\f", 2}, {"^", 2}, {"{", 2}, {"}", 2}, {"\\", 2},
      {"[", 2}, {"~", 2}, {"]", 2}, {"|", 2},
      {"\n", 1}, {"\r", 1}, {" ", 1}, {"@", 1}, {"\u00DF", 1}, {"\u00A4", 1},
      {"`", 0}, {"\t", 0}, {std::string(1, '\0'), 0}, {"\x1B", 0},
      {"\u0391", 0},  // Greek capital alpha looks like A but is not in the alphabet
      {"\u00C0", 0}, {"\u00E2", 0}, {"$", 1}, {"\u0024", 1}, {"\u00A2", 0}, {"\u20AD", 0},
      {"\U0001F600", 0},
  };
  for (const Case& c : cases) {
    auto [cp, len] = base::DecodeUTF8(c.text);
    // Each case must decode as exactly one code point filling the whole string; otherwise the cost
    // of the wrong character would be checked.
    ASSERT_EQ(len, c.text.size());
    EXPECT_EQ(GSMCost(cp), c.cost) << "U+" << std::hex << static_cast<uint32_t>(cp);
    Analysis a = Analyze(c.text);
    EXPECT_EQ(a.encoding, c.cost == 0 ? Encoding::kUCS2 : Encoding::kGSM7);
    // A character outside the alphabet forces UCS-2, where it costs 1 unit, or 2 from U+10000 up.
    // For example, the emoji row expects 2 units.
    EXPECT_EQ(a.units, c.cost == 0 ? (cp >= 0x10000 ? 2 : 1) : c.cost);
  }
}

TEST(GSMTableTest, OneCharacterOutsideTurnsTheWholeTextToUCS2) {
  Analysis a = Analyze(Repeat(kEuro, 10) + kSmallCCedilla);
  EXPECT_EQ(a.encoding, Encoding::kUCS2);
  EXPECT_EQ(a.units, 11);  // the euro sign costs one unit in UCS-2
}

TEST(ValidateBodyTest, ErrorsInOrder) {
  struct Case {
    std::string name;
    std::string text;
    const base::ErrorKind* kind;  // nullptr: accepted
    std::string error;
  };
  const Case cases[] = {
      {"Empty", "", &kEmptyBody, "sms: empty body"},
      {"InvalidUTF8", "caf\xE9", &kInvalidUTF8, "sms: invalid UTF-8"},
      {"LoneSurrogate", "\xED\xB0\x80", &kInvalidUTF8, "sms: invalid UTF-8"},
      {"InvalidBeforeLength", Repeat("a", 2000) + "\xff", &kInvalidUTF8, "sms: invalid UTF-8"},
      {"Gsm1530", Repeat("a", 1530), nullptr, ""},
      {"Gsm1531", Repeat("a", 1531), &kBodyTooLong, "sms: body exceeds 10 parts"},
      {"Ucs2Of670", Repeat("a", 669) + kSmallCCedilla, nullptr, ""},
      {"Ucs2Of671", Repeat("a", 670) + kSmallCCedilla, &kBodyTooLong,
       "sms: body exceeds 10 parts"},
      {"Nul", std::string(1, '\0'), nullptr, ""},
  };
  // Every kind is checked both ways, so an error must match its own kind and no other.
  const base::ErrorKind* all[] = {&kEmptyBody, &kInvalidUTF8, &kBodyTooLong};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status s = ValidateBody(c.text);
    if (c.kind == nullptr) {
      EXPECT_TRUE(s.has_value()) << s.error().Text();
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), c.error);
    for (const base::ErrorKind* k : all) {
      EXPECT_EQ(s.error().Is(*k), k == c.kind);
    }
  }
}

TEST(TextTest, MegabyteOfArbitraryBytes) {
  std::string text;
  text.reserve(1 << 20);
  // Since 131 is odd, each run of 256 consecutive i yields every byte value, which gives invalid
  // UTF-8 throughout the text.
  for (size_t i = 0; text.size() < (1u << 20); ++i) {
    text.push_back(static_cast<char>((i * 131 + 7) % 256));
  }
  SplitResult s = Split(text);
  Analysis a = Analyze(text);
  EXPECT_EQ(a.encoding, Encoding::kUCS2);
  EXPECT_EQ(static_cast<size_t>(a.parts), s.parts.size());
  EXPECT_EQ(s.parts.front().data(), text.data());
  EXPECT_EQ(s.parts.back().data() + s.parts.back().size(), text.data() + text.size());
  // Analyze still gives a result for these bytes, while ValidateBody refuses them on encoding
  // before their length is weighed.
  EXPECT_TRUE(ValidateBody(text).error().Is(kInvalidUTF8));
}

}  // namespace
}  // namespace vantrel::sms
