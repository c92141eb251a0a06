// IP addresses and address prefixes for the local API's allow list. Plain values, safe to share.
// Parsing is strict: dotted-decimal IPv4 without leading zeros, RFC 4291 IPv6 text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vantrel::config {

struct Addr {
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first 4 bytes
  bool is4 = false;

  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d).
  bool Is4In6() const;
  // The IPv4 address for an IPv4-mapped one; any other address unchanged.
  Addr Unmap() const;
  // 127.0.0.0/8, ::1, or an IPv4-mapped address in 127.0.0.0/8.
  bool IsLoopback() const;
  std::string String() const;

  bool operator==(const Addr&) const = default;
};

struct Prefix {
  Addr addr;     // host bits cleared
  int bits = 0;  // 0..32 for IPv4, 0..128 for IPv6

  // Whether a lies in the prefix. Families must match: unmap a peer address first.
  bool Contains(const Addr& a) const;
  std::string String() const;  // "10.0.0.0/8"

  bool operator==(const Prefix&) const = default;
};

// An IPv4 or IPv6 address; an IPv6 zone ("%eth0") is accepted and dropped. Mapped addresses stay
// as they are (call Unmap).
[[nodiscard]] base::Result<Addr> ParseAddr(std::string_view text);

// An allow-list entry: a single address (trimmed; IPv4-mapped becomes IPv4; /32 or /128) or
// "address/length" with the host bits cleared. "::ffff:a.b.c.d/n" fails with
// "config: use plain IPv4 in %q".
[[nodiscard]] base::Result<Prefix> ParsePrefix(std::string_view text);

}  // namespace vantrel::config
