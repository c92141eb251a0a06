#include "sms/number.hpp"

#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>
#include <re2/re2.h>

#include <optional>

#include "base/utf8.hpp"
#include "sms/number_memo.hpp"

namespace vantrel::sms {
namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

struct Patterns {
  // RE2's \s is exactly space, tab, line feed, form feed and carriage return.
  RE2 allowed{R"(^[+0-9\s().\-/]+$)"};
  RE2 trunk_zero{R"(\(\s*0\s*\))"};
};

// Compiled once; RE2 objects are safe for concurrent matching.
const Patterns& GetPatterns() {
  static const Patterns* const patterns = new Patterns();
  return *patterns;
}

// The phone-number library's own documented input limit (its Java and JavaScript versions refuse
// longer input). The C++ build does not enforce it and its regular expressions take seconds on a
// few kilobytes of separators, so the limit is applied here.
constexpr size_t kMaxFacilityInput = 250;

bool IsNonGeographic(const std::string& region) {
  return region.empty() || region == "001" || region == "ZZ";
}

// Parses with the library: E.164, or nullopt when it cannot read the number, finds it invalid or
// finds no country for it. The library's own validity check looks the region up first; it is
// looked up once here and reused, and numbers without a country are refused before the check.
std::optional<std::string> ParseWithLibrary(const std::string& text, const std::string& region) {
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  PhoneNumber number;
  if (util.Parse(text, region, &number) != PhoneNumberUtil::NO_PARSING_ERROR) {
    return std::nullopt;
  }
  std::string region_code;
  util.GetRegionCodeForNumber(number, &region_code);
  // Numbers of non-geographic entities (international freephone, satellite) are not accepted.
  if (IsNonGeographic(region_code) || !util.IsValidNumberForRegion(number, region_code)) {
    return std::nullopt;
  }
  std::string e164;
  util.Format(number, PhoneNumberUtil::E164, &e164);
  return e164;
}

}  // namespace

base::Error InvalidNumberError() {
  return base::Error(kInvalidNumber, std::string(kInvalidNumber.name));
}

base::Result<std::string> ParseNumber(std::string_view text, std::string_view region) {
  const Patterns& p = GetPatterns();
  std::string_view trimmed = base::TrimSpace(text);
  if (!RE2::FullMatch(trimmed, p.allowed)) {
    return base::Fail(InvalidNumberError());
  }
  if (trimmed.find('+', 1) != std::string_view::npos) {
    return base::Fail(InvalidNumberError());
  }
  std::string s(trimmed);
  RE2::GlobalReplace(&s, p.trunk_zero, "");
  if (s.starts_with("00")) {
    s.replace(0, 2, "+");
  }
  if (s.empty() || s.size() > kMaxFacilityInput) {
    return base::Fail(InvalidNumberError());
  }
  std::string key = std::string(region) + '\n' + s;
  std::optional<std::string> e164;
  if (auto known = FindParsedNumber(key)) {
    e164 = std::move(*known);
  } else {
    e164 = ParseWithLibrary(s, std::string(region));
    RememberParsedNumber(std::move(key), e164);
  }
  if (!e164) {
    return base::Fail(InvalidNumberError());
  }
  return *std::move(e164);
}

bool Ambiguous(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  bool any = false;
  for (char c : trimmed) {
    switch (c) {
      case ' ': case '(': case ')': case '-': case '.': case '/':
        continue;
      default:
        break;
    }
    if (c < '0' || c > '9') {
      return false;
    }
    if (!any && c == '0') {
      return false;
    }
    any = true;
  }
  return any;
}

void Preload() {
  GetPatterns();
  PhoneNumberUtil::GetInstance();
}

}  // namespace vantrel::sms
