#include "sms/number.hpp"

#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>
#include <re2/re2.h>

#include "base/utf8.hpp"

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

bool IsNonGeographic(const std::string& region) {
  return region.empty() || region == "001" || region == "ZZ";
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
  if (s.empty()) {
    return base::Fail(InvalidNumberError());
  }
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  PhoneNumber number;
  if (util.Parse(s, std::string(region), &number) != PhoneNumberUtil::NO_PARSING_ERROR ||
      !util.IsValidNumber(number)) {
    return base::Fail(InvalidNumberError());
  }
  std::string region_code;
  util.GetRegionCodeForNumber(number, &region_code);
  // Numbers of non-geographic entities (international freephone, satellite) are not accepted.
  if (IsNonGeographic(region_code)) {
    return base::Fail(InvalidNumberError());
  }
  std::string e164;
  util.Format(number, PhoneNumberUtil::E164, &e164);
  return e164;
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
