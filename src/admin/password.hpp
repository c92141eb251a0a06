// The admin password hash: making Argon2id hashes, reading Argon2id and bcrypt hashes, checking
// a password against one, and the password rule. Pure functions, safe from any thread; each
// Argon2id computation takes its memory cost (about 19 MiB for the hashes made here).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/error.hpp"

namespace vantrel::admin {

inline constexpr size_t kMinPasswordRunes = 10;
inline constexpr size_t kMaxPasswordBytes = 256;  // also the longest password ever verified

// Parameters of the hashes made here.
inline constexpr uint32_t kArgonVersion = 19;
inline constexpr uint32_t kArgonMemoryKiB = 19456;
inline constexpr uint32_t kArgonPasses = 2;
inline constexpr uint32_t kArgonLanes = 1;
inline constexpr size_t kArgonSaltBytes = 16;
inline constexpr size_t kArgonKeyBytes = 32;

// A parsed "$argon2id$v=19$m=..,t=..,p=..$salt$key" hash.
struct ArgonHash {
  uint32_t m = 0;  // memory in KiB
  uint32_t t = 0;  // passes
  uint8_t p = 0;   // lanes
  std::string salt;
  std::string key;
};

// At least 10 code points and at most 256 bytes; otherwise PasswordRuleError().
[[nodiscard]] base::Status CheckStrength(std::string_view password);

// n random bytes for a salt, or the failure of the source.
using RandomSource = std::function<base::Result<std::string>(size_t n)>;

// A fresh Argon2id hash in PHC string form (v=19, m=19456, t=2, p=1, 16-byte salt, 32-byte
// key, standard base64 without padding). Fails when the random source or Argon2 fails.
[[nodiscard]] base::Result<std::string> HashPassword(
    std::string_view password, const RandomSource& random = base::TryRandomBytes);

// Reads an Argon2id hash within the accepted bounds (8 <= m <= 262144 and m >= 8 * p, as
// libargon2 needs, 1 <= t <= 10, 1 <= p <= 16, salt >= 8 bytes, key 16..128 bytes); otherwise
// UnsupportedHashError().
[[nodiscard]] base::Result<ArgonHash> ParseArgon2id(std::string_view encoded);

// Nothing when the hash is a well-formed bcrypt ("$2a$", "$2b$", "$2y$") or usable Argon2id
// hash; otherwise UnsupportedHashError().
[[nodiscard]] base::Status ValidHash(std::string_view hash);

// Whether password matches hash. Passwords over 256 bytes and unusable hashes never match;
// neither costs any hashing.
[[nodiscard]] bool VerifyPassword(std::string_view hash, std::string_view password);

}  // namespace vantrel::admin
