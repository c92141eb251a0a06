#include "admin/control/environment.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits.h>
#include <set>

#include "inputs/localapi/policy.hpp"

namespace vantrel::control {
namespace {

bool HasPrefix(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return name.starts_with(p); });
}

bool InPrefix(const config::Addr& a, std::string_view prefix) {
  auto p = config::ParsePrefix(prefix);
  return p && p->Contains(a);
}

// Addresses that never reach this machine from another one.
bool Unusable(const config::Addr& a) {
  bool unspecified = std::all_of(a.bytes.begin(), a.bytes.begin() + (a.is4 ? 4 : 16),
                                 [](uint8_t b) { return b == 0; });
  if (a.is4) {
    return unspecified || InPrefix(a, "127.0.0.0/8") || InPrefix(a, "169.254.0.0/16") ||
           InPrefix(a, "224.0.0.0/4");
  }
  return unspecified || a.IsLoopback() || InPrefix(a, "fe80::/10") || InPrefix(a, "ff00::/8");
}

int BaseScore(const config::Addr& a, bool lan) {
  if (a.is4) {
    if (InPrefix(a, "192.168.0.0/16")) {
      return 40;
    }
    if (InPrefix(a, "10.0.0.0/8")) {
      return 35;
    }
    if (InPrefix(a, "172.16.0.0/12")) {
      return 30;
    }
    return 20;
  }
  return lan ? 10 : 5;
}

int InterfaceAdjustment(std::string_view name) {
  if (HasPrefix(name, {"eth", "ovs_eth", "ovs_bond", "bond", "en", "wl"})) {
    return 100;
  }
  if (HasPrefix(name, {"docker", "br-", "veth", "virbr", "lxc", "dummy", "tun", "tap", "wg",
                       "tailscale", "zt", "sit", "lo", "vEthernet"})) {
    return -100;
  }
  return 0;
}

int PrefixLength(const sockaddr* mask) {
  const uint8_t* bytes = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else {
    bytes = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    bits += std::popcount(bytes[i]);
  }
  return bits;
}

}  // namespace

nlohmann::ordered_json ToJSON(const Environment& e) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Address& a : e.Addresses) {
    list.push_back({{"ip", a.IP}, {"prefix", a.Prefix}, {"iface", a.Iface}, {"v6", a.V6},
                    {"lan", a.LAN}});
  }
  return {{"hostname", e.Hostname}, {"addresses", std::move(list)}, {"preferred", e.Preferred}};
}

Environment BuildEnvironment(std::string hostname, const std::vector<IfaceAddr>& addrs) {
  Environment env;
  env.Hostname = std::move(hostname);
  std::set<std::string> seen;
  for (const IfaceAddr& ia : addrs) {
    int max_bits = ia.IP.is4 ? 32 : 128;
    if (!ia.Up || ia.Bits < 0 || ia.Bits > max_bits || Unusable(ia.IP) ||
        HasPrefix(ia.Iface, {"docker", "br-", "veth"})) {
      continue;
    }
    std::string ip = ia.IP.String();
    if (!seen.insert(ip).second) {
      continue;
    }
    auto net = config::ParsePrefix(ip + "/" + std::to_string(ia.Bits));
    Address a;
    a.IP = ip;
    a.Prefix = net ? net->String() : ip;
    a.Iface = ia.Iface;
    a.V6 = !ia.IP.is4;
    a.LAN = localapi::IsLAN(ia.IP);
    a.Score = BaseScore(ia.IP, a.LAN) + InterfaceAdjustment(ia.Iface);
    env.Addresses.push_back(std::move(a));
  }
  std::stable_sort(env.Addresses.begin(), env.Addresses.end(),
                   [](const Address& x, const Address& y) { return x.Score > y.Score; });
  if (!env.Addresses.empty() && env.Addresses.front().Score > 0) {
    env.Preferred = env.Addresses.front().IP;
  }
  return env;
}

Environment DetectEnvironment() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  std::string hostname;
  if (::gethostname(name.data(), name.size() - 1) == 0) {
    hostname = name.data();
  }
  std::vector<IfaceAddr> list;
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) == 0) {
    for (const ifaddrs* i = head; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr ||
          (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) {
        continue;
      }
      IfaceAddr ia;
      ia.Iface = i->ifa_name != nullptr ? i->ifa_name : "";
      ia.Up = (i->ifa_flags & IFF_UP) != 0;
      if (i->ifa_addr->sa_family == AF_INET) {
        std::memcpy(ia.IP.bytes.data(),
                    &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
        ia.IP.is4 = true;
      } else {
        std::memcpy(ia.IP.bytes.data(),
                    reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr.s6_addr, 16);
      }
      ia.Bits = PrefixLength(i->ifa_netmask);
      if (ia.IP.Is4In6()) {
        ia.IP = ia.IP.Unmap();
        ia.Bits = std::max(0, ia.Bits - 96);
      }
      list.push_back(std::move(ia));
    }
    ::freeifaddrs(head);
  }
  return BuildEnvironment(std::move(hostname), list);
}

}  // namespace vantrel::control
