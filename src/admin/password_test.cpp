/*
 * Tests the admin password functions against libargon2 and the system crypt library. Three helpers
 * build inputs: real hashes in libargon2's own encoding, real bcrypt hashes, and synthetic
 * Argon2id strings whose salt and key are filler bytes. The tests check the password rule, and
 * check that HashPassword output parses, verifies and equals libargon2's raw derivation. They also
 * walk the parser's bounds case by case, accept the three bcrypt variants, and check the 256-byte
 * cap on verification. Each bounds case is run through ParseArgon2id, ValidHash and VerifyPassword
 * so that the three must agree.
 */
#include "admin/password.hpp"

#include <argon2.h>
#include <crypt.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "admin/errors.hpp"
#include "base/crypto.hpp"

namespace vantrel::admin {
namespace {

// A hash in libargon2's own encoding, cheap enough for tests.
std::string ReferenceHash(const std::string& password, uint32_t m = 8, uint32_t t = 1,
                          uint32_t p = 1) {
  // The salt is 16 bytes, above the parser's 8-byte minimum, and fixed, so a reference hash
  // depends only on the password and parameters.
  const std::string salt = "reference-salt!!";
  // argon2_encodedlen sizes the buffer including its terminator; filling it with NULs lets
  // find('\0') below locate the end of what was written.
  std::string out(argon2_encodedlen(t, m, p, salt.size(), 32, Argon2_id), '\0');
  int rc = argon2id_hash_encoded(t, m, p, password.data(), password.size(), salt.data(),
                                 salt.size(), 32, out.data(), out.size());
  EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
  // Drops the terminator and any unused tail, leaving only the encoded text.
  out.resize(out.find('\0'));
  return out;
}

std::string BcryptHash(const std::string& prefix, const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Cost 4 is the lowest cost ValidHash accepts (the malformed cases refuse 03), which keeps these
  // hashes fast; with no random bytes given, crypt_gensalt_rn draws its own.
  EXPECT_NE(crypt_gensalt_rn(prefix.c_str(), 4, nullptr, 0, setting, sizeof setting), nullptr);
  // crypt_data is large, so it lives on the heap rather than on the stack.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
  EXPECT_NE(out, nullptr);
  return out;
}

// n filler bytes in standard base64 without padding; for example, B64(16) is 22 characters and
// B64(32) is 43.
std::string B64(size_t n) { return base::Base64Encode(std::string(n, 'x'), base::Base64::kStdRaw); }

// Lets each bounds case vary one part, either the parameter text, the salt length or the key
// length, around an otherwise valid v=19 hash.
std::string Argon(const std::string& params, size_t salt = 16, size_t key = 32) {
  return "$argon2id$v=19$" + params + "$" + B64(salt) + "$" + B64(key);
}

TEST(PasswordTest, StrengthCountsCodePointsAndBytes) {
  std::string ten_three_byte;
  for (int i = 0; i < 10; ++i) {
    // Ten code points in 30 bytes: this passes the 10-rune minimum and stays far under the byte
    // cap.
    ten_three_byte += "\u20ac";  // euro sign, three bytes
  }
  // 200 code points in 257 bytes: 57 two-byte letters and 143 ASCII letters.
  std::string long_bytes;
  // 57 two-byte letters make 114 bytes, and 143 ASCII letters bring the total to 257 bytes in 200
  // code points, so only the byte cap can refuse it.
  for (int i = 0; i < 57; ++i) {
    long_bytes += "\u00e4";
  }
  long_bytes += std::string(143, 'a');
  ASSERT_EQ(long_bytes.size(), 257u);

  struct Case {
    std::string password;
    bool ok;
  } cases[] = {
      {"123456789", false},
      {"1234567890", true},
      {ten_three_byte, true},
      {long_bytes, false},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {"", false},
      {"\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xf7\xf6", true},  // invalid bytes count one each
  };
  for (const auto& c : cases) {
    auto r = CheckStrength(c.password);
    EXPECT_EQ(r.has_value(), c.ok) << c.password.size() << " bytes";
    if (!r) {
      // Every refusal, too short or too long, carries the same error kind and the same text.
      EXPECT_TRUE(r.error().Is(kPasswordRule));
      EXPECT_EQ(r.error().Text(), "auth: password must have 10 to 256 characters");
    }
  }
}

TEST(PasswordTest, HashPasswordMakesVerifiableArgon2idHashes) {
  auto h = HashPassword("correct horse battery");
  ASSERT_TRUE(h) << h.error().Text();
  const std::string prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
  ASSERT_TRUE(h->starts_with(prefix)) << *h;
  // Unpadded base64 of the 16-byte salt is 22 characters and of the 32-byte key is 43, with one
  // "$" between them.
  EXPECT_EQ(h->size(), prefix.size() + 22 + 1 + 43);
  auto parsed = ParseArgon2id(*h);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->salt.size(), 16u);
  EXPECT_EQ(parsed->key.size(), 32u);
  EXPECT_TRUE(ValidHash(*h));
  EXPECT_TRUE(VerifyPassword(*h, "correct horse battery"));
  EXPECT_FALSE(VerifyPassword(*h, "correct horse batterY"));
  EXPECT_FALSE(VerifyPassword(*h, ""));

  auto again = HashPassword("correct horse battery");
  ASSERT_TRUE(again);
  // Two hashes of one password differ only because each draws a new salt.
  EXPECT_NE(*again, *h) << "salt must be fresh";

  // The key is exactly what libargon2 derives from the stored salt and parameters.
  std::string key(32, '\0');
  const std::string pw = "correct horse battery";
  // Raw libargon2 takes t, m, p in that order: 2 passes, 19456 KiB, 1 lane, matching the PHC
  // prefix checked above.
  ASSERT_EQ(argon2id_hash_raw(2, 19456, 1, pw.data(), pw.size(), parsed->salt.data(),
                              parsed->salt.size(), key.data(), key.size()),
            ARGON2_OK);
  EXPECT_EQ(key, parsed->key);
}

TEST(PasswordTest, HashPasswordReturnsAFailingRandomSource) {
  auto h = HashPassword("correct horse battery",
                        [](size_t) -> base::Result<std::string> { return base::Failf("no entropy"); });
  ASSERT_FALSE(h);
  // The random source's failure comes back with "auth: salt: " in front of its own text.
  EXPECT_EQ(h.error().Text(), "auth: salt: no entropy");
}

TEST(PasswordTest, VerifiesHashesInLibargon2Encoding) {
  // m=64 with p=2 meets the rule m >= 8 * p (64 >= 16), and t=3 shows that passes other than 2 are
  // read.
  const std::string hash = ReferenceHash("reference password", 64, 3, 2);
  auto parsed = ParseArgon2id(hash);
  ASSERT_TRUE(parsed) << hash;
  EXPECT_EQ(parsed->m, 64u);
  EXPECT_EQ(parsed->t, 3u);
  EXPECT_EQ(parsed->p, 2u);
  EXPECT_TRUE(VerifyPassword(hash, "reference password"));
  EXPECT_FALSE(VerifyPassword(hash, "reference passwore"));
}

TEST(PasswordTest, ParserBounds) {
  // The cases bracket each bound: m=127 with p=16 fails because 8 * 16 = 128, while m=128 passes.
  // A 7-byte salt and keys of 15 or 129 bytes fall just outside. Signs, overflow, reordered,
  // missing or extra parameters, padding, bad characters and trailing "$" are all refused.
  struct Case {
    std::string hash;
    bool ok;
  } cases[] = {
      {Argon("m=8,t=1,p=1", 8, 16), true},
      {Argon("m=262144,t=10,p=16", 16, 128), true},
      {Argon("m=262145,t=2,p=1"), false},
      // libargon2 needs at least 8 KiB per lane.
      {Argon("m=8,t=1,p=2"), false},
      {Argon("m=127,t=1,p=16"), false},
      {Argon("m=16,t=1,p=2"), true},
      {Argon("m=128,t=1,p=16"), true},
      {Argon("m=7,t=2,p=1"), false},
      {Argon("m=19456,t=11,p=1"), false},
      {Argon("m=19456,t=0,p=1"), false},
      {Argon("m=19456,t=2,p=17"), false},
      {Argon("m=19456,t=2,p=0"), false},
      {Argon("m=19456,t=2,p=1", 7, 32), false},
      {Argon("m=19456,t=2,p=1", 16, 15), false},
      {Argon("m=19456,t=2,p=1", 16, 129), false},
      {Argon("m=-1,t=2,p=1"), false},
      {Argon("m=+19456,t=2,p=1"), false},
      {Argon("m=99999999999999,t=2,p=1"), false},
      {Argon("m=19456,t=2"), false},
      {Argon("m=19456,t=2,p=1,x=1"), false},
      {Argon("t=2,m=19456,p=1"), false},
      {Argon("m=19456,t=2,p=1x"), false},
      {Argon("m=,t=2,p=1"), false},
      {"$argon2id$v=16$m=19456,t=2,p=1$" + B64(16) + "$" + B64(32), false},
      {"$argon2id$v=19x$m=19456,t=2,p=1$" + B64(16) + "$" + B64(32), false},
      {"$argon2id$m=19456,t=2,p=1$" + B64(16) + "$" + B64(32), false},
      {"$argon2i$v=19$m=19456,t=2,p=1$" + B64(16) + "$" + B64(32), false},
      {"x$argon2id$v=19$m=19456,t=2,p=1$" + B64(16) + "$" + B64(32), false},
      {Argon("m=19456,t=2,p=1") + "$", false},
      {"$argon2id$v=19$m=19456,t=2,p=1$" + B64(16) + "==$" + B64(32), false},
      {"$argon2id$v=19$m=19456,t=2,p=1$" + B64(16) + "$" + B64(32) + "=", false},
      {"$argon2id$v=19$m=19456,t=2,p=1$abc!defghijklmnopqrstu$" + B64(32), false},
      {"$argon2id$v=19$m=19456,t=2,p=1$" + B64(16) + "$", false},
      {"$argon2id$v=19$m=19456,t=2,p=1$" + B64(16), false},
      {"", false},
      {"$", false},
      {"plain text", false},
  };
  for (const auto& c : cases) {
    auto parsed = ParseArgon2id(c.hash);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.hash;
    auto valid = ValidHash(c.hash);
    // For strings that are not bcrypt, ValidHash must accept exactly what the parser accepts.
    EXPECT_EQ(valid.has_value(), c.ok) << c.hash;
    if (!valid) {
      EXPECT_TRUE(valid.error().Is(kUnsupportedHash));
      EXPECT_EQ(valid.error().Text(), "auth: unsupported password hash (use argon2id or bcrypt)");
    }
    if (!c.ok) {
      // A refused hash must never match, whatever the password.
      EXPECT_FALSE(VerifyPassword(c.hash, "any password"));
    }
  }
}

TEST(PasswordTest, BcryptHashesAreVerifiedNeverMade) {
  for (const std::string prefix : {"$2a$", "$2b$", "$2y$"}) {
    const std::string hash = BcryptHash(prefix, "bcrypt password");
    ASSERT_TRUE(hash.starts_with(prefix)) << hash;
    EXPECT_TRUE(ValidHash(hash)) << hash;
    EXPECT_TRUE(VerifyPassword(hash, "bcrypt password"));
    EXPECT_FALSE(VerifyPassword(hash, "bcrypt passwore"));
    // crypt stops at NUL: a password that only begins like the right one must not match.
    EXPECT_FALSE(VerifyPassword(hash, std::string("bcrypt password\0tail", 20)));
  }
  const std::string good = BcryptHash("$2b$", "bcrypt password");
  std::string bad_char = good;
  // Index 20 lies in the text after "$2b$NN$", and '!' is outside bcrypt's base64 alphabet.
  bad_char[20] = '!';
  const std::string malformed[] = {
      good.substr(0, 59),                // truncated
      good + "x",                        // too long
      "$2b$03" + good.substr(6),         // cost below 4
      "$2b$32" + good.substr(6),         // cost above 31
      "$2b$1x" + good.substr(6),         // cost not a number
      "$2b$10x" + good.substr(7),        // no "$" after the cost
      bad_char,
      "$2b$",
      "$2x$10$" + good.substr(7),        // unknown variant falls to the Argon2id parser
  };
  // Each malformed string must be refused with the unsupported-hash error and never verify.
  for (const auto& h : malformed) {
    auto valid = ValidHash(h);
    ASSERT_FALSE(valid) << h;
    EXPECT_TRUE(valid.error().Is(kUnsupportedHash));
    EXPECT_FALSE(VerifyPassword(h, "bcrypt password")) << h;
  }
}

TEST(PasswordTest, OverlongPasswordNeverMatches) {
  // The hashes really are of these passwords: only the 256-byte cap can refuse the longer one.
  const std::string at_cap(256, 'p');
  const std::string over_cap(257, 'p');
  // Exactly 256 bytes sits at the cap and still verifies; the reference hashes use m=8, t=1 so
  // this stays cheap.
  EXPECT_TRUE(VerifyPassword(ReferenceHash(at_cap), at_cap));
  EXPECT_FALSE(VerifyPassword(ReferenceHash(over_cap), over_cap));
}

}  // namespace
}  // namespace vantrel::admin
