// Cryptographic helpers over OpenSSL libcrypto: random bytes, SHA-256, base64 and
// constant-time comparison. All functions are thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vantrel::base {

// n bytes from the operating system's cryptographic random source. Aborts the process when
// the source fails: running on without randomness would make tokens guessable.
std::string RandomBytes(size_t n);
// The same, for callers that can report the failure instead.
[[nodiscard]] Result<std::string> TryRandomBytes(size_t n);

// n characters drawn uniformly from alphabet (no modulo bias).
std::string RandomString(size_t n, std::string_view alphabet);

std::array<uint8_t, 32> SHA256(std::string_view data);
std::string SHA256Hex(std::string_view data);

enum class Base64 { kStd, kStdRaw, kURL, kURLRaw };  // Raw: without "=" padding
std::string Base64Encode(std::string_view data, Base64 variant = Base64::kStd);
// Strict decoding: no white space, padding exactly as the variant demands, and the unused low
// bits of the last character must be zero. Returns nullopt on any violation.
std::optional<std::string> Base64Decode(std::string_view text, Base64 variant = Base64::kStd);

// Equal length and equal bytes, in time that depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vantrel::base
