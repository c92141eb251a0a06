/*
 * Supplies kernel randomness through getentropy, uniformly drawn random strings, SHA-256 through
 * OpenSSL's EVP interface, base64 in four variants that differ only in alphabet and padding, and a
 * comparison whose byte check is CRYPTO_memcmp. RandomBytes and RandomString build on
 * TryRandomBytes, and Base64Encode and Base64Decode share the same alphabets and variant tests.
 */
#include "base/crypto.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <sys/random.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace vantrel::base {

// Straight from the kernel: OpenSSL's generator would first load its providers and seed a DRBG,
// about 100 kB that a process which needs a few dozen random bytes keeps for good.
Result<std::string> TryRandomBytes(size_t n) {
  std::string out(n, '\0');
  constexpr size_t kMaxChunk = 256;  // getentropy's limit per call
  // Fills the string in slices of at most 256 bytes: n = 600 takes three calls of 256, 256 and 88
  // bytes, and n = 0 makes no call and returns an empty string.
  for (size_t at = 0; at < n; at += kMaxChunk) {
    if (::getentropy(out.data() + at, std::min(kMaxChunk, n - at)) != 0) {
      return Fail(Error("random source failed"));
    }
  }
  return out;
}

std::string RandomBytes(size_t n) {
  auto out = TryRandomBytes(n);
  if (!out) {
    std::fputs("fatal: random source failed\n", stderr);
    std::abort();
  }
  return std::move(*out);
}

std::string RandomString(size_t n, std::string_view alphabet) {
  std::string out;
  out.reserve(n);
  // Rejection sampling: only byte values below limit, a multiple of the alphabet size, are used,
  // so every symbol gets equally many. For 62 symbols limit is 248, each symbol has 4 of the
  // values 0 to 247, and 248 to 255 are skipped.
  const unsigned limit = 256 - (256 % alphabet.size());
  while (out.size() < n) {
    // Asks for the characters still missing plus 8 spare bytes to make up for rejected ones; the
    // outer loop draws again when it is still short.
    std::string buf = RandomBytes(n - out.size() + 8);
    for (char c : buf) {
      unsigned v = static_cast<unsigned char>(c);
      if (v < limit && out.size() < n) {
        out.push_back(alphabet[v % alphabet.size()]);
      }
    }
  }
  return out;
}

std::array<uint8_t, 32> SHA256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string SHA256Hex(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto d = SHA256(data);
  std::string out;
  out.reserve(64);
  for (uint8_t b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

namespace {
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool IsURL(Base64 v) { return v == Base64::kURL || v == Base64::kURLRaw; }
bool IsPadded(Base64 v) { return v == Base64::kStd || v == Base64::kURL; }
}  // namespace

std::string Base64Encode(std::string_view data, Base64 variant) {
  const char* abc = IsURL(variant) ? kURLAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(abc[(v >> 18) & 63]);
    out.push_back(abc[(v >> 12) & 63]);
    out.push_back(abc[(v >> 6) & 63]);
    out.push_back(abc[v & 63]);
  }
  size_t rest = data.size() - i;
  // One leftover byte gives two symbols and two "=" when padded, two bytes give three symbols and
  // one "=": "M" (77) encodes as "TQ==", or "TQ" raw.
  if (rest > 0) {
    uint32_t v = at(i) << 16;
    if (rest == 2) {
      v |= at(i + 1) << 8;
    }
    out.push_back(abc[(v >> 18) & 63]);
    out.push_back(abc[(v >> 12) & 63]);
    if (rest == 2) {
      out.push_back(abc[(v >> 6) & 63]);
    }
    if (IsPadded(variant)) {
      out.append(3 - rest, '=');
    }
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text, Base64 variant) {
  const char* abc = IsURL(variant) ? kURLAlphabet : kStdAlphabet;
  int8_t map[256];
  std::fill(std::begin(map), std::end(map), -1);
  for (int k = 0; k < 64; ++k) {
    map[static_cast<unsigned char>(abc[k])] = static_cast<int8_t>(k);
  }
  // '=' has no entry in map, so once at most two are cut from the end, any '=' left over is
  // rejected in the loop.
  if (IsPadded(variant)) {
    if (text.size() % 4 != 0) {
      return std::nullopt;
    }
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') {
      ++pad;
    }
    text.remove_suffix(pad);
  } else if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int8_t v = map[static_cast<unsigned char>(c)];
    if (v < 0) {
      return std::nullopt;
    }
    // Only the low bits+6 bits of acc are ever read, so acc wrapping past 32 bits does no harm.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The leftover low bits must be zero: "TQ" decodes to "M", while "TR" carries the same byte with
  // a set low bit and is rejected.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return std::nullopt;  // non-canonical trailing bits
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vantrel::base
