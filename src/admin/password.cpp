#include "admin/password.hpp"

#include <argon2.h>
#include <crypt.h>
#include <sys/mman.h>

#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "admin/errors.hpp"
#include "base/crypto.hpp"
#include "base/pages.hpp"
#include "base/utf8.hpp"

namespace vantrel::admin {

namespace {

constexpr uint32_t kMinMemoryKiB = 8;
constexpr uint32_t kMaxMemoryKiB = 262144;
constexpr uint32_t kMaxPasses = 10;
constexpr uint32_t kMaxLanes = 16;
constexpr size_t kMinSaltBytes = 8;
constexpr size_t kMinKeyBytes = 16;
constexpr size_t kMaxKeyBytes = 128;

// A whole decimal number after "name=", digits only.
std::optional<uint32_t> ParseField(std::string_view text, std::string_view name) {
  if (text.size() <= name.size() + 1 || !text.starts_with(name) || text[name.size()] != '=') {
    return std::nullopt;
  }
  text.remove_prefix(name.size() + 1);
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return v;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t i = s.find(sep);
    parts.push_back(s.substr(0, i));
    if (i == std::string_view::npos) {
      return parts;
    }
    s.remove_prefix(i + 1);
  }
}

bool IsBcrypt(std::string_view hash) {
  return hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
}

// "$2x$NN$" followed by 53 characters of bcrypt's alphabet (22 of salt, 31 of hash), with a
// cost of 4 to 31.
bool ParseBcrypt(std::string_view hash) {
  constexpr size_t kLen = 60;
  if (hash.size() != kLen || hash[6] != '$') {
    return false;
  }
  int cost = 0;
  auto [end, ec] = std::from_chars(hash.data() + 4, hash.data() + 6, cost);
  if (ec != std::errc() || end != hash.data() + 6 || cost < 4 || cost > 31) {
    return false;
  }
  for (char c : hash.substr(7)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '/';
    if (!ok) {
      return false;
    }
  }
  return true;
}

bool VerifyBcrypt(std::string_view hash, std::string_view password) {
  // crypt reads a C string: a password with a NUL byte would be cut short and could match a
  // shorter one, so it never matches.
  if (!ParseBcrypt(hash) || password.find('\0') != std::string_view::npos) {
    return false;
  }
  std::string phrase(password);
  std::string setting(hash);
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') {
    return false;
  }
  return base::ConstantTimeEqual(out, hash);
}

// Argon2's working memory comes straight from the kernel and goes back to it at once. Through
// malloc, freed blocks of this size stay in per-thread arenas, so parallel checks would keep
// far more resident memory than the verification slots allow to be in use. Fresh pages cost a
// fault each, so the block starts 2 MiB aligned and is offered for transparent huge pages: a
// few faults instead of thousands (without huge pages it still works, only slower). The block
// is not rounded up to whole huge pages: its tail gets small pages, so each verification holds
// what Argon2 asked for (19 MiB) and not 20 MiB.
constexpr size_t kHugePage = size_t{2} << 20;

size_t MappedLength(size_t bytes) { return base::RoundUpToPages(bytes); }

int MapMemory(uint8_t** memory, size_t bytes) {
  const size_t len = MappedLength(bytes);
  void* p = mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0);
  if (p == MAP_FAILED) {
    return ARGON2_MEMORY_ALLOCATION_ERROR;
  }
  // Keep the aligned block and give back what lies before and after it.
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) {
    munmap(p, aligned - start);
  }
  munmap(reinterpret_cast<void*>(aligned + len), kHugePage - (aligned - start));
  madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
  // Argon2 writes every byte of the block, so fault it all in with one call rather than a trap
  // per small page of the tail. Kernels before 5.14 refuse; the pages then fault on first use.
  madvise(reinterpret_cast<void*>(aligned), len, MADV_POPULATE_WRITE);
  *memory = reinterpret_cast<uint8_t*>(aligned);
  return ARGON2_OK;
}

void UnmapMemory(uint8_t* memory, size_t bytes) { munmap(memory, MappedLength(bytes)); }

base::Result<std::string> DeriveKey(std::string_view password, const std::string& salt,
                                    uint32_t t, uint32_t m, uint32_t p, size_t key_len) {
  std::string key(key_len, '\0');
  // argon2_context takes non-const pointers; with the default flags nothing is written to them.
  argon2_context ctx{};
  ctx.out = reinterpret_cast<uint8_t*>(key.data());
  ctx.outlen = static_cast<uint32_t>(key.size());
  ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = reinterpret_cast<uint8_t*>(const_cast<char*>(salt.data()));
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.t_cost = t;
  ctx.m_cost = m;
  ctx.lanes = p;
  ctx.threads = p;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = MapMemory;
  ctx.free_cbk = UnmapMemory;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    return base::Failf("auth: argon2id: {}", argon2_error_message(rc));
  }
  return key;
}

}  // namespace

base::Status CheckStrength(std::string_view password) {
  if (password.size() > kMaxPasswordBytes || base::CountRunes(password) < kMinPasswordRunes) {
    return base::Fail(PasswordRuleError());
  }
  return {};
}

base::Result<std::string> HashPassword(std::string_view password, const RandomSource& random) {
  auto salt = random(kArgonSaltBytes);
  if (!salt) {
    return base::Fail(base::Error::Wrap(salt.error(), "auth: salt: "));
  }
  auto key = DeriveKey(password, *salt, kArgonPasses, kArgonMemoryKiB, kArgonLanes,
                       kArgonKeyBytes);
  if (!key) {
    return base::Fail(key.error());
  }
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", kArgonVersion, kArgonMemoryKiB,
                     kArgonPasses, kArgonLanes, base::Base64Encode(*salt, base::Base64::kStdRaw),
                     base::Base64Encode(*key, base::Base64::kStdRaw));
}

base::Result<ArgonHash> ParseArgon2id(std::string_view encoded) {
  auto unsupported = [] { return base::Fail(UnsupportedHashError()); };
  auto parts = Split(encoded, '$');
  if (parts.size() != 6 || !parts[0].empty() || parts[1] != "argon2id") {
    return unsupported();
  }
  auto version = ParseField(parts[2], "v");
  if (!version || *version != kArgonVersion) {
    return unsupported();
  }
  auto params = Split(parts[3], ',');
  if (params.size() != 3) {
    return unsupported();
  }
  auto m = ParseField(params[0], "m");
  auto t = ParseField(params[1], "t");
  auto p = ParseField(params[2], "p");
  if (!m || !t || !p || *m < kMinMemoryKiB || *m > kMaxMemoryKiB || *t < 1 || *t > kMaxPasses ||
      *p < 1 || *p > kMaxLanes || *m < 8 * *p) {  // libargon2 needs 8 KiB per lane
    return unsupported();
  }
  auto salt = base::Base64Decode(parts[4], base::Base64::kStdRaw);
  auto key = base::Base64Decode(parts[5], base::Base64::kStdRaw);
  if (!salt || salt->size() < kMinSaltBytes || !key || key->size() < kMinKeyBytes ||
      key->size() > kMaxKeyBytes) {
    return unsupported();
  }
  return ArgonHash{*m, *t, static_cast<uint8_t>(*p), std::move(*salt), std::move(*key)};
}

base::Status ValidHash(std::string_view hash) {
  if (IsBcrypt(hash)) {
    if (!ParseBcrypt(hash)) {
      return base::Fail(UnsupportedHashError());
    }
    return {};
  }
  auto parsed = ParseArgon2id(hash);
  if (!parsed) {
    return base::Fail(parsed.error());
  }
  return {};
}

bool VerifyPassword(std::string_view hash, std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return false;
  }
  if (IsBcrypt(hash)) {
    return VerifyBcrypt(hash, password);
  }
  auto parsed = ParseArgon2id(hash);
  if (!parsed) {
    return false;
  }
  auto key = DeriveKey(password, parsed->salt, parsed->t, parsed->m, parsed->p,
                       parsed->key.size());
  return key && base::ConstantTimeEqual(*key, parsed->key);
}

}  // namespace vantrel::admin
