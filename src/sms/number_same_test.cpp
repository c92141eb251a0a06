// ParseNumber against the plain library call sequence it was first written with: the shortcuts
// it takes (one region look-up, early refusal of numbers without a country) must not change a
// single answer.
#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>
#include <re2/re2.h>

#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "sms/number.hpp"

namespace vantrel::sms {
namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

// The reference: the same input checks, then Parse, IsValidNumber, GetRegionCodeForNumber and
// Format, called one after the other as documented.
std::optional<std::string> Reference(std::string_view text, const std::string& region) {
  static const RE2 allowed{R"(^[+0-9\s().\-/]+$)"};
  static const RE2 trunk_zero{R"(\(\s*0\s*\))"};
  std::string_view trimmed = base::TrimSpace(text);
  if (!RE2::FullMatch(trimmed, allowed) || trimmed.find('+', 1) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string s(trimmed);
  RE2::GlobalReplace(&s, trunk_zero, "");
  if (s.starts_with("00")) {
    s.replace(0, 2, "+");
  }
  if (s.empty() || s.size() > 250) {
    return std::nullopt;
  }
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  PhoneNumber number;
  if (util.Parse(s, region, &number) != PhoneNumberUtil::NO_PARSING_ERROR ||
      !util.IsValidNumber(number)) {
    return std::nullopt;
  }
  std::string region_code;
  util.GetRegionCodeForNumber(number, &region_code);
  if (region_code.empty() || region_code == "001" || region_code == "ZZ") {
    return std::nullopt;
  }
  std::string e164;
  util.Format(number, PhoneNumberUtil::E164, &e164);
  return e164;
}

// Numbers in every form a client may send, built from the library's example numbers of every
// region and number type (so all calling codes appear: shared ones like +1, +7 and +44,
// non-geographic ones like +800 and +882) with digits changed, added or dropped, written with
// "+", "00", "(0)" or a trunk prefix, read in their own, another or no region, separators
// anywhere.
std::vector<std::pair<std::string, std::string>> Corpus(size_t count) {
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  struct Example {
    std::string code;
    std::string national;
    std::string region;
  };
  std::vector<Example> examples;
  auto add = [&](const PhoneNumber& n, const std::string& region) {
    std::string national;
    util.GetNationalSignificantNumber(n, &national);
    examples.push_back({std::to_string(n.country_code()), national, region});
  };
  std::set<std::string> regions;
  util.GetSupportedRegions(&regions);
  for (const std::string& region : regions) {
    for (auto type : {PhoneNumberUtil::FIXED_LINE, PhoneNumberUtil::MOBILE,
                      PhoneNumberUtil::TOLL_FREE, PhoneNumberUtil::PREMIUM_RATE,
                      PhoneNumberUtil::VOIP}) {
      PhoneNumber n;
      if (util.GetExampleNumberForType(region, type, &n)) {
        add(n, region);
      }
    }
  }
  std::set<int> global;
  util.GetSupportedGlobalNetworkCallingCodes(&global);
  for (int code : global) {
    PhoneNumber n;
    if (util.GetExampleNumberForNonGeoEntity(code, &n)) {
      add(n, "001");
    }
  }
  const std::vector<std::string> other_regions = {"DE", "US", "GB", "RU", "", "ZZ", "001", "CA"};
  const std::vector<std::string> separators = {" ", "-", ".", "/", " / ", "\t", "  ", "(", ")"};
  std::mt19937 rng(20261216);
  auto pick = [&rng](const auto& v) -> const auto& { return v[rng() % v.size()]; };
  auto digit = [&rng] { return static_cast<char>('0' + rng() % 10); };
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < count; ++i) {
    const Example& e = pick(examples);
    std::string national = e.national;
    switch (rng() % 5) {  // two in five stay as they are
      case 0: national.back() = digit(); national[national.size() / 2] = digit(); break;
      case 1: national += digit(); break;
      case 2: national.pop_back(); break;
      default: break;
    }
    std::string region = e.region;
    std::string text;
    switch (rng() % 7) {
      case 0: case 1: text = "+" + e.code + national; break;
      case 2: text = "00" + e.code + national; break;
      case 3: text = "+" + e.code + "(0)" + national; break;
      case 4: text = "0" + national; break;
      case 5: text = national; break;
      default: text = "0" + national; region = pick(other_regions); break;
    }
    for (int n = static_cast<int>(rng() % 4); n > 0 && text.size() > 2; --n) {
      text.insert(1 + rng() % (text.size() - 1), pick(separators));
    }
    out.emplace_back(text, region);
  }
  return out;
}

TEST(ParseNumberSameTest, AnswersMatchThePlainLibrarySequence) {
  size_t accepted = 0;
  size_t refused = 0;
  for (const auto& [text, region] : Corpus(6000)) {
    std::optional<std::string> want = Reference(text, region);
    auto got = ParseNumber(text, region);
    ASSERT_EQ(got.has_value(), want.has_value())
        << '"' << text << "\" in \"" << region << "\": "
        << (got ? *got : got.error().Text());
    if (want) {
      ASSERT_EQ(*got, *want) << '"' << text << "\" in \"" << region << '"';
      ++accepted;
    } else {
      ++refused;
    }
  }
  // The corpus only proves something if both answers are common.
  EXPECT_GT(accepted, 1000u);
  EXPECT_GT(refused, 1000u);
}

}  // namespace
}  // namespace vantrel::sms
