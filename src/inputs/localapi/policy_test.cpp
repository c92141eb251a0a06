/*
 * Table-driven tests that fix how the access-policy functions behave, from token and address
 * extraction through the single rules to the combined Authorize decision. Each test builds
 * requests with MakeRequest from a target, headers and optionally a peer address. It checks every
 * case in a loop and streams the case's input as the failure message, so a failing row names
 * itself. Addresses are compared as text through Show. The last test also fixes the order in which
 * Authorize applies its refusals in each mode.
 */
#include "inputs/localapi/policy.hpp"

#include <gtest/gtest.h>

#include "inputs/localapi/test_request.hpp"

namespace vantrel::localapi {
namespace {

using testing::MakeRequest;
using Headers = std::initializer_list<std::pair<std::string, std::string>>;

// nullopt prints as "invalid", so parse failures compare as strings next to real addresses. Valid
// ones print through Addr::String, which is why a mapped input is expected back in dotted IPv4
// form.
std::string Show(const ClientIP& a) { return a ? a->String() : "invalid"; }

TEST(PolicyTest, TokenFromBearerHeaderOrQuery) {
  // The header wins whenever it is present, even when it is not Bearer, and the query is read only
  // when there is no Authorization header. The scheme matches case-insensitively, blanks around
  // the token are trimmed, and the query value is percent-decoded.
  struct Case {
    std::string target;
    std::string auth;  // "" for no header
    std::string want;
  } cases[] = {
      {"/send", "Bearer abc", "abc"},
      {"/send", "bearer   abc  ", "abc"},
      {"/send?token=q", "Basic xyz", ""},  // a header that is not Bearer hides the query
      {"/send?token=q", "Bearer", ""},     // no space: no token
      {"/send?token=q&token=r", "", "q"},
      {"/send?token=a%2Bb", "", "a+b"},
      {"/send", "", ""},
  };
  for (const auto& c : cases) {
    net::Request r = MakeRequest("GET", c.target);
    // An empty auth string means no header at all, not an empty header.
    if (!c.auth.empty()) {
      r.headers.emplace("Authorization", c.auth);
    }
    EXPECT_EQ(TokenFrom(r), c.want) << c.target << " / " << c.auth;
  }
}

// Ports, brackets, quotes and zone IDs are stripped, and mapped IPv6 is reduced, while
// leading-zero octets and extra colons are refused rather than interpreted.
TEST(PolicyTest, ParseAddrStripsDecorationAndRefusesGarbage) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"192.168.1.5", "192.168.1.5"},
      {" 192.168.1.5:4711 ", "192.168.1.5"},
      {"\"[2001:db8::1]:4711\"", "2001:db8::1"},
      {"[::1]", "::1"},
      {"::ffff:192.168.1.5", "192.168.1.5"},
      {"fe80::1%eth0", "fe80::1"},
      {"unknown", "invalid"},
      {"192.168.001.5", "invalid"},
      {"", "invalid"},
      {"1.2.3.4:5:6", "invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Show(ParseAddr(c.in)), c.want) << c.in;
  }
}

TEST(PolicyTest, ForwardingHeadersAreTrustedOnlyFromLoopback) {
  // A 20000-comma header with an unparseable first entry shows that only the last entry is parsed.
  std::string many(20000, ',');
  many = "garbage" + many + "192.168.1.77";
  // Forwarding headers count only from a loopback peer, in IPv4, IPv6 or mapped form.
  // X-Forwarded-For outranks Forwarded, which outranks X-Real-IP, and a chosen header that is
  // empty or unparseable yields invalid instead of falling through. With repeated X-Forwarded-For
  // headers the last value counts, and Forwarded uses its last element, with the parameter name
  // matched case-insensitively.
  struct Case {
    std::string peer;
    Headers headers;
    std::string want;
  } cases[] = {
      {"127.0.0.1:1", {{"X-Forwarded-For", "203.0.113.9, 192.168.1.20"}}, "192.168.1.20"},
      {"127.0.0.1:1", {{"X-Forwarded-For", "203.0.113.9"}, {"X-Forwarded-For", "10.0.0.3"}}, "10.0.0.3"},
      {"192.168.1.10:1", {{"X-Forwarded-For", "203.0.113.9"}}, "192.168.1.10"},
      {"127.0.0.1:1", {{"X-Forwarded-For", "nonsense"}}, "invalid"},
      {"127.0.0.1:1", {{"X-Forwarded-For", ""}, {"X-Real-IP", "10.0.0.1"}}, "invalid"},
      {"127.0.0.1:1", {{"X-Forwarded-For", many}}, "192.168.1.77"},
      {"127.0.0.1:1", {{"Forwarded", "proto=http;for=198.51.100.7:4711"}}, "198.51.100.7"},
      {"127.0.0.1:1", {{"Forwarded", "for=10.0.0.1, FOR=\"[fd00::5]:80\";by=x"}}, "fd00::5"},
      {"127.0.0.1:1", {{"Forwarded", "proto=https"}}, "invalid"},
      {"127.0.0.1:1", {{"Forwarded", "for=10.0.0.9"}, {"X-Real-IP", "10.0.0.1"}}, "10.0.0.9"},
      {"127.0.0.1:1", {{"X-Real-IP", "10.0.0.1"}}, "10.0.0.1"},
      {"[::1]:1", {{"X-Real-IP", "10.0.0.1"}}, "10.0.0.1"},
      {"[::ffff:127.0.0.1]:1", {{"X-Real-IP", "10.0.0.1"}}, "10.0.0.1"},
      {"127.0.0.1:1", {}, "127.0.0.1"},
      {"[::ffff:192.168.1.5]:9", {}, "192.168.1.5"},
      {"not-an-address", {{"X-Real-IP", "10.0.0.1"}}, "invalid"},
  };
  for (const auto& c : cases) {
    net::Request r = MakeRequest("GET", "/", c.headers, "", c.peer);
    EXPECT_EQ(Show(ClientAddr(r)), c.want) << c.peer;
  }
}

TEST(PolicyTest, LANAndNetworkRules) {
  struct Case {
    std::string addr;
    bool lan;
  } cases[] = {
      {"10.1.2.3", true},        {"172.16.0.1", true},     {"172.31.255.255", true},
      {"172.32.0.1", false},     {"192.168.0.1", true},    {"127.0.0.5", true},
      {"169.254.1.1", true},     {"fd00::1", true},        {"fc00::1", true},
      {"fe80::1", true},         {"::1", true},            {"::ffff:192.168.1.5", true},
      {"8.8.8.8", false},        {"2001:db8::1", false},   {"fec0::1", false},
      {"::", false},             {"0.0.0.0", false},
  };
  config::Config c;
  // In lan_open mode NetworkAllowed has to agree with IsLAN on every case.
  for (const auto& tc : cases) {
    EXPECT_EQ(IsLAN(ParseAddr(tc.addr)), tc.lan) << tc.addr;
    c.AuthMode = "lan_open";
    EXPECT_EQ(NetworkAllowed(ParseAddr(tc.addr), c), tc.lan) << tc.addr;
  }
  EXPECT_FALSE(IsLAN(std::nullopt));

  // An empty allow list admits nobody, not even a LAN address. In the next list the malformed
  // entry is skipped, a bare address matches only itself and blanks around an entry are tolerated.
  // A mapped client matches the IPv4 range because it is reduced first.
  c.AuthMode = "ip_allowlist";
  c.AllowCIDRs = {};
  EXPECT_FALSE(NetworkAllowed(ParseAddr("192.168.1.7"), c));
  c.AllowCIDRs = {"bogus/99", "192.168.1.7", " 10.0.0.0/8 ", "2001:db8::/32"};
  EXPECT_TRUE(NetworkAllowed(ParseAddr("192.168.1.7"), c));
  EXPECT_FALSE(NetworkAllowed(ParseAddr("192.168.1.8"), c));
  EXPECT_TRUE(NetworkAllowed(ParseAddr("10.200.0.1"), c));
  EXPECT_TRUE(NetworkAllowed(ParseAddr("::ffff:10.200.0.1"), c));
  EXPECT_TRUE(NetworkAllowed(ParseAddr("2001:db8:1::5"), c));
  EXPECT_FALSE(NetworkAllowed(ParseAddr("8.8.8.8"), c));
  EXPECT_FALSE(NetworkAllowed(std::nullopt, c));
}

// Sec-Fetch-Site matches case-insensitively and same-site counts as cross. An empty Origin counts
// as absent, while "null" or an Origin that does not parse counts as cross. Otherwise the Origin
// host (case ignored) and port must equal the Host header, and a mismatching Origin overrides a
// same-origin Sec-Fetch-Site.
TEST(PolicyTest, CrossSite) {
  struct Case {
    Headers headers;
    bool cross;
  } cases[] = {
      {{}, false},
      {{{"Sec-Fetch-Site", "same-site"}}, true},
      {{{"Sec-Fetch-Site", "Cross-Site"}}, true},
      {{{"Sec-Fetch-Site", "same-origin"}}, false},
      {{{"Sec-Fetch-Site", "none"}, {"Origin", ""}}, false},
      {{{"Origin", "null"}, {"Host", "nas:3456"}}, true},
      {{{"Origin", "http://NAS:3456"}, {"Host", "nas:3456"}}, false},
      {{{"Origin", "http://nas:8080"}, {"Host", "nas:3456"}}, true},
      {{{"Origin", "http://evil.example"}, {"Host", "nas:3456"}}, true},
      {{{"Origin", "http://[fd00::5]:3456"}, {"Host", "[fd00::5]:3456"}}, false},
      {{{"Origin", "http://nas:port"}, {"Host", "nas:port"}}, true},  // does not parse
      {{{"Origin", "://nas"}, {"Host", "nas"}}, true},
      {{{"Origin", "http://na s"}, {"Host", "na s"}}, true},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://x"}, {"Host", "y"}}, true},
  };
  for (const auto& c : cases) {
    net::Request r = MakeRequest("GET", "/", c.headers);
    EXPECT_EQ(CrossSite(r), c.cross) << r.Header("Origin") << " " << r.Header("Sec-Fetch-Site");
  }
}

TEST(PolicyTest, HostNames) {
  // Names are trimmed before matching, and the empty name matches nothing.
  std::vector<std::string> names = {"nas", " sms.example.lan ", ""};
  // A trailing dot and one ".local" suffix are accepted, and localhost names and IP literals pass
  // without being listed. A doubled ".local", an empty host, or a name that only starts like a
  // listed one is refused.
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"nas:8080", true},          {"NAS.local", true},         {"nas.", true},
      {"[::1]:8080", true},        {"192.168.1.2", true},       {"printer.localhost", true},
      {"localhost:3456", true},    {"SMS.example.lan", true},   {"sms.example.lan.local", true},
      {"nas.example.com", false},  {"", false},                 {":8080", false},
      {"nas.local.local", false},  {"evil-nas", false},         {"[]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostAllowed(c.host, names), c.ok) << c.host;
  }
  EXPECT_FALSE(HostAllowed("nas", {}));
}

// Needs a readable host name on the machine running the tests; without one the test fails rather
// than skips.
TEST(PolicyTest, OSHostnamesGivesThisMachinesName) {
  auto names = OSHostnames();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_FALSE(names[0].empty());
}

TEST(PolicyTest, AuthorizeChecksInOrderPerMode) {
  const std::vector<std::string> names = {"nas"};
  // Every mode gets the same token, extra host and one-address allow list, so only the mode
  // differs between rows.
  auto cfg = [](std::string mode) {
    config::Config c;
    c.AuthMode = std::move(mode);
    c.LocalToken = "nas_secret";
    c.AllowHosts = {"sms.example.lan"};
    c.AllowCIDRs = {"192.168.1.7"};
    return c;
  };
  // In token mode an exact token admits any address, host and origin, while a case change or a
  // prefix fails. In the other modes the token is ignored, and cross-site is refused before the
  // host, the host before the address. A public client forwarded through loopback is refused, and
  // an unknown mode refuses everything.
  struct Case {
    std::string name;
    std::string mode;
    std::string peer;
    Headers headers;
    std::string target;
    Verdict want;
  } cases[] = {
      {"token from a public address", "token", "203.0.113.1:1",
       {{"Authorization", "Bearer nas_secret"}, {"Origin", "http://evil"}, {"Host", "x.com"}}, "/", {}},
      {"token in the query", "token", "203.0.113.1:1", {}, "/?token=nas_secret", {}},
      {"wrong token", "token", "192.168.1.7:1", {{"Authorization", "Bearer nas_secreT"}}, "/",
       {401, "unauthorized"}},
      {"prefix of the token", "token", "192.168.1.7:1", {{"Authorization", "Bearer nas_"}}, "/",
       {401, "unauthorized"}},
      {"no token", "token", "127.0.0.1:1", {}, "/", {401, "unauthorized"}},
      {"lan open, LAN peer", "lan_open", "192.168.1.20:1", {{"Host", "nas:3456"}}, "/", {}},
      {"lan open ignores a token", "lan_open", "203.0.113.1:1",
       {{"Host", "nas:3456"}, {"Authorization", "Bearer nas_secret"}}, "/", {403, "forbidden"}},
      {"cross site beats host and address", "lan_open", "203.0.113.1:1",
       {{"Host", "evil.com"}, {"Origin", "http://evil.com:1"}}, "/", {403, "cross_site"}},
      {"same origin, foreign host", "lan_open", "192.168.1.20:1",
       {{"Host", "evil.com"}, {"Origin", "http://evil.com"}}, "/", {403, "host_not_allowed"}},
      {"allow_hosts extends the names", "lan_open", "192.168.1.20:1",
       {{"Host", "SMS.example.lan"}}, "/", {}},
      {"missing host", "lan_open", "192.168.1.20:1", {}, "/", {403, "host_not_allowed"}},
      {"forwarded public client", "lan_open", "127.0.0.1:1",
       {{"Host", "localhost"}, {"Forwarded", "proto=http;for=198.51.100.7:4711"}}, "/",
       {403, "forbidden"}},
      {"unparseable forwarding header", "lan_open", "127.0.0.1:1",
       {{"Host", "localhost"}, {"X-Forwarded-For", "x"}}, "/", {403, "forbidden"}},
      {"allow list admits its entry", "ip_allowlist", "192.168.1.7:1", {{"Host", "nas"}}, "/", {}},
      {"allow list refuses others", "ip_allowlist", "192.168.1.8:1", {{"Host", "nas"}}, "/",
       {403, "forbidden"}},
      {"unknown mode", "open", "192.168.1.7:1",
       {{"Host", "nas"}, {"Authorization", "Bearer nas_secret"}}, "/", {403, "forbidden"}},
  };
  for (const auto& c : cases) {
    net::Request r = MakeRequest("GET", c.target, c.headers, "", c.peer);
    EXPECT_EQ(Authorize(r, names, cfg(c.mode)), c.want) << c.name;
  }

  // An empty configured token must not match an empty presented one, whether it comes from the
  // header or the query.
  config::Config empty_token = cfg("token");
  empty_token.LocalToken = "";
  net::Request r = MakeRequest("GET", "/?token=", {{"Authorization", "Bearer "}});
  EXPECT_EQ(Authorize(r, names, empty_token), (Verdict{401, "unauthorized"}));

  // With the list emptied, a good host still fails on the address, while a bad host is reported as
  // host_not_allowed, so the host rule runs first in this mode too.
  config::Config empty_list = cfg("ip_allowlist");
  empty_list.AllowCIDRs.clear();
  r = MakeRequest("GET", "/", {{"Host", "nas"}}, "", "192.168.1.7:1");
  EXPECT_EQ(Authorize(r, names, empty_list), (Verdict{403, "forbidden"}));
  r = MakeRequest("GET", "/", {{"Host", "evil"}}, "", "192.168.1.7:1");
  EXPECT_EQ(Authorize(r, names, empty_list), (Verdict{403, "host_not_allowed"}));
}

}  // namespace
}  // namespace vantrel::localapi
