// Phone numbers in international E.164 form ("+491712345678"), read with libphonenumber.
// The patterns and the phone-number metadata are loaded once; every function is safe from any
// number of threads.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vantrel::sms {

inline constexpr base::ErrorKind kInvalidNumber{"sms: invalid E.164 number"};

base::Error InvalidNumberError();

// The number in E.164 form. Numbers without a country code are read in `region`. Every refusal
// (odd characters, a misplaced "+", an invalid number, one with no country such as
// international freephone) is kInvalidNumber.
base::Result<std::string> ParseNumber(std::string_view text, std::string_view region = "DE");

// True for a bare digit string (separators aside) that does not start with 0: it could be
// national or international with the "+" left out.
bool Ambiguous(std::string_view text);

// Loads the phone-number metadata and compiles the patterns now rather than on the first call.
void Preload();

}  // namespace vantrel::sms
