#include "config/prefix.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "base/utf8.hpp"

namespace vantrel::config {
namespace {

constexpr std::array<uint8_t, 12> kMappedHead = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

base::Error BadAddr(std::string_view text) {
  return base::Error("invalid IP address " + base::Quote(text));
}

// inet_pton over a text that must not hide a NUL byte.
bool Pton(int family, std::string_view text, void* out) {
  if (text.find('\0') != std::string_view::npos) {
    return false;
  }
  return inet_pton(family, std::string(text).c_str(), out) == 1;
}

// A prefix length: decimal digits, no sign, no leading zero.
bool ParseBits(std::string_view s, int max, int& bits) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) {
    return false;
  }
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
    v = v * 10 + (c - '0');
  }
  if (v > max) {
    return false;
  }
  bits = v;
  return true;
}

Addr Masked(Addr a, int bits) {
  int total = a.is4 ? 4 : 16;
  for (int i = 0; i < total; ++i) {
    int keep = std::clamp(bits - i * 8, 0, 8);
    a.bytes[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  return a;
}

}  // namespace

bool Addr::Is4In6() const {
  return !is4 && std::equal(kMappedHead.begin(), kMappedHead.end(), bytes.begin());
}

Addr Addr::Unmap() const {
  if (!Is4In6()) {
    return *this;
  }
  Addr v4;
  v4.is4 = true;
  std::copy(bytes.begin() + 12, bytes.end(), v4.bytes.begin());
  return v4;
}

bool Addr::IsLoopback() const {
  Addr a = Unmap();
  if (a.is4) {
    return a.bytes[0] == 127;
  }
  return std::all_of(a.bytes.begin(), a.bytes.begin() + 15, [](uint8_t b) { return b == 0; }) &&
         a.bytes[15] == 1;
}

std::string Addr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(is4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

bool Prefix::Contains(const Addr& a) const {
  if (a.is4 != addr.is4) {
    return false;
  }
  return Masked(a, bits) == addr;
}

std::string Prefix::String() const { return addr.String() + "/" + std::to_string(bits); }

base::Result<Addr> ParseAddr(std::string_view text) {
  Addr a;
  if (Pton(AF_INET, text, a.bytes.data())) {
    a.is4 = true;
    return a;
  }
  std::string_view host = text;
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    if (pct + 1 == text.size()) {
      return base::Fail(BadAddr(text));  // an empty zone
    }
    host = text.substr(0, pct);
  }
  if (!Pton(AF_INET6, host, a.bytes.data())) {
    return base::Fail(BadAddr(text));
  }
  return a;
}

base::Result<Prefix> ParsePrefix(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) {
    auto a = ParseAddr(s);
    if (!a) {
      return base::Fail(a.error());
    }
    Addr u = a->Unmap();
    return Prefix{u, u.is4 ? 32 : 128};
  }
  std::string_view addr_text = s.substr(0, slash);
  if (addr_text.find('%') != std::string_view::npos) {
    return base::Fail(base::Error("invalid prefix " + base::Quote(s) + ": zones are not allowed"));
  }
  auto a = ParseAddr(addr_text);
  if (!a) {
    return base::Fail(a.error());
  }
  int bits = 0;
  if (!ParseBits(s.substr(slash + 1), a->is4 ? 32 : 128, bits)) {
    return base::Fail(base::Error("invalid prefix length in " + base::Quote(s)));
  }
  if (a->Is4In6()) {
    return base::Fail(base::Error("config: use plain IPv4 in " + base::Quote(s)));
  }
  return Prefix{Masked(*a, bits), bits};
}

}  // namespace vantrel::config
