// Recent answers of the phone-number library. It takes tens of microseconds per number while a
// gateway sends to the same few numbers again and again. Bounded (emptied when full); safe from
// any thread. Kept apart from number.cpp because the library's headers define their own
// GUARDED_BY.
#pragma once

#include <optional>
#include <string>

namespace vantrel::sms {

inline constexpr size_t kMaxRememberedNumbers = 1024;

// The remembered E.164 form (an empty optional inside: refused), or nullopt when unknown.
std::optional<std::optional<std::string>> FindParsedNumber(const std::string& key);

void RememberParsedNumber(std::string key, std::optional<std::string> e164);

}  // namespace vantrel::sms
