/*
 * Checks how BuildEnvironment filters, ranks and de-duplicates interface addresses, and how ToJSON
 * lays an environment out. It also checks that DetectEnvironment never lists loopback and that the
 * /environment handler answers with the expected JSON shape. The ranking cases go through two
 * local helpers: A turns "iface, ip/prefix" text into an IfaceAddr, and IPs flattens the result
 * into strings that can be compared.
 */
#include "admin/control/environment.hpp"

#include <gtest/gtest.h>

#include "admin/control/fixture_for_tests.hpp"

namespace vantrel::control {
namespace {

IfaceAddr A(std::string iface, std::string_view cidr, bool up = true) {
  size_t slash = cidr.find('/');
  auto ip = config::ParseAddr(cidr.substr(0, slash));
  EXPECT_TRUE(ip.has_value()) << cidr;
  return {std::move(iface), up, ip.value_or(config::Addr{}),
          std::stoi(std::string(cidr.substr(slash + 1)))};
}

// Each entry becomes "ip@iface:score", so one comparison checks which addresses survived, their
// rank order, the owning interface and the score.
std::vector<std::string> IPs(const Environment& e) {
  std::vector<std::string> out;
  for (const Address& a : e.Addresses) {
    out.push_back(a.IP + "@" + a.Iface + ":" + std::to_string(a.Score));
  }
  return out;
}

TEST(EnvironmentTest, Ranking) {
  struct Case {
    const char* name;
    std::vector<IfaceAddr> in;
    std::vector<std::string> want;
    std::string preferred;
  };
  // Each case gives the input addresses, the expected survivors in rank order and the expected
  // preferred address. An empty string means no address is preferred, as when only a VPN address
  // is left.
  for (const Case& c : std::vector<Case>{
           {"lan wins, bridges and loopback go",
            {A("eth0", "192.168.1.20/24"), A("docker0", "172.17.0.1/16"),
             A("tailscale0", "100.64.0.5/32"), A("lo", "127.0.0.1/8")},
            {"192.168.1.20@eth0:140", "100.64.0.5@tailscale0:-80"},
            "192.168.1.20"},
           {"a vpn is never preferred", {A("wg0", "10.8.0.2/24")}, {"10.8.0.2@wg0:-65"}, ""},
           {"first interface keeps a repeated ip",
            {A("eth0", "192.168.1.5/24"), A("eth1", "192.168.1.5/24")},
            {"192.168.1.5@eth0:140"},
            "192.168.1.5"},
           {"down, link-local, multicast and unspecified contribute nothing",
            {A("eth0", "192.168.1.9/24", false), A("eth1", "fe80::1/64"),
             A("eth2", "169.254.3.4/16"), A("eth3", "0.0.0.0/0"), A("eth4", "::/0"),
             A("eth5", "224.0.0.1/32"), A("br-1a2b", "192.168.5.1/24"),
             A("veth9", "10.1.1.1/24")},
            {},
            ""},
           {"class and interface order, stable on ties",
            {A("eth1", "172.16.0.9/12"), A("ens18", "10.0.0.5/8"), A("foo", "192.168.9.9/24"),
             A("bar", "192.168.8.8/24"), A("eth0", "fd00::20/64"), A("wlan0", "2001:db8::5/64")},
            {"10.0.0.5@ens18:135", "172.16.0.9@eth1:130", "fd00::20@eth0:110",
             "2001:db8::5@wlan0:105", "192.168.9.9@foo:40", "192.168.8.8@bar:40"},
            "10.0.0.5"},
       }) {
    Environment e = BuildEnvironment("nas", c.in);
    EXPECT_EQ(IPs(e), c.want) << c.name;
    EXPECT_EQ(e.Preferred, c.preferred) << c.name;
  }
}

TEST(EnvironmentTest, JSONForm) {
  Environment e = BuildEnvironment("nas", {A("eth0", "192.168.1.20/24"), A("eth0", "fd00::20/64")});
  EXPECT_EQ(ToJSON(e).dump(),
            R"({"hostname":"nas","addresses":[)"
            R"({"ip":"192.168.1.20","prefix":"192.168.1.0/24","iface":"eth0","v6":false,"lan":true},)"
            R"({"ip":"fd00::20","prefix":"fd00::/64","iface":"eth0","v6":true,"lan":true}],)"
            R"("preferred":"192.168.1.20"})");
  // An empty environment still carries all three keys, with empty strings and an empty array.
  EXPECT_EQ(ToJSON(BuildEnvironment("", {})).dump(),
            R"({"hostname":"","addresses":[],"preferred":""})");
}

// The machine's own list never offers loopback; the handler computes it per request.
TEST(EnvironmentTest, DetectionSkipsLoopback) {
  // Reads the real machine, so only the absence of both loopback addresses is checked, not any
  // particular address.
  Environment e = DetectEnvironment();
  for (const Address& a : e.Addresses) {
    EXPECT_NE(a.IP, "127.0.0.1");
    EXPECT_NE(a.IP, "::1");
  }
}

class ControlEnvironmentTest : public testing::ControlTest {};

TEST_F(ControlEnvironmentTest, HandlerAnswersTheDetectedEnvironment) {
  net::Response r = Do("GET", "/environment");
  ASSERT_EQ(r.status, 200);
  Json j = Body(r);
  EXPECT_TRUE(j["addresses"].is_array());
  EXPECT_TRUE(j["hostname"].is_string());
}

}  // namespace
}  // namespace vantrel::control
