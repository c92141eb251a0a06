// The machine's host name and usable network addresses, ranked so that the web interface can
// offer the address most likely to reach this machine from the LAN. BuildEnvironment is the pure
// ranking; DetectEnvironment feeds it from the operating system. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/prefix.hpp"

namespace vantrel::control {

// One address of one interface, as the operating system lists it.
struct IfaceAddr {
  std::string Iface;
  bool Up = false;
  config::Addr IP;
  int Bits = 0;  // prefix length
};

struct Address {
  std::string IP;      // "192.168.1.20", "fd00::20"
  std::string Prefix;  // the network with host bits cleared: "192.168.1.0/24"
  std::string Iface;
  bool V6 = false;
  bool LAN = false;
  int Score = 0;  // ranking only; not part of the JSON
};

struct Environment {
  std::string Hostname;
  std::vector<Address> Addresses;  // best first
  std::string Preferred;           // IP of the first address when its score is positive
};

// {"hostname","addresses":[{"ip","prefix","iface","v6","lan"}...],"preferred"}.
nlohmann::ordered_json ToJSON(const Environment& e);

// Drops down interfaces, loopback, link-local, multicast and unspecified addresses, container
// bridges and repeated IPs; scores by address class and interface name; stable sort, best first.
Environment BuildEnvironment(std::string hostname, const std::vector<IfaceAddr>& addrs);

// The host name ("" when unreadable) and every interface address of this machine, ranked.
Environment DetectEnvironment();

}  // namespace vantrel::control
