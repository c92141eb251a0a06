/*
 * Table-driven tests of the web-interface request helpers. They check which address decides for a
 * client and when setup needs no code, how setup codes are normalised, the cookie's Secure choice
 * and its exact Set-Cookie text, and which form bodies ReadJSON reads or refuses. They also check
 * that the security headers never override what an answer set itself. Requests are built by hand
 * with only the fields each helper reads.
 */
#include "admin/web/request.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantrel::web {
namespace {

// Each forwarded element becomes its own X-Forwarded-For header line, so cases can test values
// spread over several lines.
net::Request From(std::string peer, std::vector<std::string> forwarded = {}) {
  net::Request r;
  r.method = "POST";
  r.peer = std::move(peer);
  for (auto& f : forwarded) {
    r.headers.emplace("X-Forwarded-For", std::move(f));
  }
  return r;
}

TEST(WebRequestTest, ClientAddressTrustsForwardingOnlyFromLoopback) {
  struct Case {
    std::string peer;
    std::vector<std::string> forwarded;
    std::string key;  // "invalid" for an invalid address
    bool setup_open;
  };
  // The cases show unmapping, forwarded headers ignored from non-loopback peers, and the last
  // element of all lines chosen. Elements that carry a port, are empty or are not addresses make
  // the client invalid, and an empty peer stays invalid even with a forwarded header.
  const Case cases[] = {
      {"127.0.0.1:5000", {}, "127.0.0.1", true},
      {"[::1]:5000", {}, "::1", true},
      {"[::ffff:127.0.0.1]:5000", {}, "127.0.0.1", true},
      {"[fe80::1%eth0]:5000", {}, "fe80::1", false},
      {"192.168.1.20:5000", {}, "192.168.1.20", false},
      // A neighbour cannot pass for this machine by naming it.
      {"192.168.1.20:5000", {"127.0.0.1"}, "192.168.1.20", false},
      {"[2001:db8::5]:5000", {"::1"}, "2001:db8::5", false},
      // Through a proxy on this machine the last forwarded element is the client.
      {"127.0.0.1:5000", {"127.0.0.1, 192.168.1.20"}, "192.168.1.20", false},
      {"127.0.0.1:5000", {"192.168.1.20", " 127.0.0.1 "}, "127.0.0.1", true},
      {"127.0.0.1:5000", {"::ffff:10.0.0.7"}, "10.0.0.7", false},
      {"127.0.0.1:5000", {"10.0.0.7, not-an-ip"}, "invalid", false},
      {"127.0.0.1:5000", {"10.0.0.7:1234"}, "invalid", false},
      {"127.0.0.1:5000", {""}, "invalid", false},
      {"garbage", {}, "invalid", false},
      {"", {"127.0.0.1"}, "invalid", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.peer + " / " + (tc.forwarded.empty() ? "-" : tc.forwarded.front()));
    net::Request r = From(tc.peer, tc.forwarded);
    EXPECT_EQ(ClientKey(r), tc.key);
    EXPECT_EQ(SetupOpen(r, false), tc.setup_open);
    EXPECT_FALSE(SetupOpen(r, true));  // in a container the code is always needed
  }
}

// Case, spaces, dashes and surrounding whitespace are ignored; length and any other character
// still count.
TEST(WebRequestTest, SetupCodeComparisonNormalises) {
  struct Case {
    std::string expected;
    std::string given;
    bool match;
  };
  const Case cases[] = {
      {"ABCD-EFGH-JKLM", "ABCD-EFGH-JKLM", true},
      {"ABCD-EFGH-JKLM", "abcd efgh jklm", true},
      {"ABCD-EFGH-JKLM", "  abcdefghjklm\n", true},
      {"ABCD-EFGH-JKLM", "a-b-c-d e f g h j k l m", true},
      {"ABCD-EFGH-JKLM", "ABCD-EFGH-JKLN", false},
      {"ABCD-EFGH-JKLM", "ABCD-EFGH-JKL", false},
      {"ABCD-EFGH-JKLM", "ABCD-EFGH-JKLMN", false},
      {"ABCD-EFGH-JKLM", "", false},
      {"ABCD-EFGH-JKLM", "ABCD_EFGH_JKLM", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(SetupCodeMatches(tc.expected, tc.given), tc.match) << tc.given;
  }
}

TEST(WebRequestTest, SessionCookieAttributesFollowThePolicy) {
  struct Case {
    std::string policy;
    std::string proto;  // X-Forwarded-Proto, "" for none
    bool secure;
  };
  // "HTTPS" shows the header value is compared without regard to case, and "true" or "false"
  // ignore the header entirely.
  const Case cases[] = {
      {"auto", "", false},     {"auto", "http", false}, {"auto", "HTTPS", true},
      {"auto", "https", true}, {"true", "", true},      {"false", "https", false},
  };
  for (const auto& tc : cases) {
    net::Request r;
    if (!tc.proto.empty()) {
      r.headers.emplace("X-Forwarded-Proto", tc.proto);
    }
    EXPECT_EQ(SecureCookie(r, tc.policy), tc.secure) << tc.policy << " " << tc.proto;
  }
  // Attributes come in a fixed order, and Secure appears only when asked for.
  EXPECT_EQ(SessionCookie("tok", false),
            "vantrel_session=tok; Path=/; Max-Age=604800; HttpOnly; SameSite=Strict");
  EXPECT_EQ(SessionCookie("tok", true),
            "vantrel_session=tok; Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Strict");
  // An empty token yields an empty value with Max-Age=0, the deleting cookie.
  EXPECT_EQ(SessionCookie("", false),
            "vantrel_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
}

TEST(WebRequestTest, ReadJSONRefusesWhatItCannotRead) {
  // The order of names fixes the order of the returned values.
  static constexpr std::string_view kNames[] = {"password", "code"};
  struct Case {
    std::string type;
    std::string body;
    int status;  // 0: read
    std::vector<std::string> values;
  };
  // "Password" fills password, so member names match without regard to case. Null members and a
  // null body give empty strings, and text after the object is accepted. Arrays, non-string
  // members, empty or broken bodies and bodies over 4096 bytes are refused with 400.
  const Case cases[] = {
      {"application/json", R"({"password":"p","code":"c"})", 0, {"p", "c"}},
      {"Application/JSON ; charset=utf-8", R"({"Password":"p","extra":[1,{"a":2}]})", 0, {"p", ""}},
      {"application/json", R"({"password":null})", 0, {"", ""}},
      {"application/json", "null", 0, {"", ""}},
      {"application/json", R"({"password":"p"} trailing)", 0, {"p", ""}},
      {"text/plain", R"({"password":"p"})", 415, {}},
      {"", R"({"password":"p"})", 415, {}},
      {"application/jsonx", R"({"password":"p"})", 415, {}},
      {"application/json", "", 400, {}},
      {"application/json", "{", 400, {}},
      {"application/json", "[]", 400, {}},
      {"application/json", R"({"password":12})", 400, {}},
      {"application/json", R"({"password":"x")" + std::string(4100, 'x') + R"("})", 400, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.type + " " + tc.body.substr(0, 40));
    net::Request r;
    if (!tc.type.empty()) {
      r.headers.emplace("Content-Type", tc.type);
    }
    r.body = tc.body;
    Form f = ReadJSON(r, kNames);
    if (tc.status == 0) {
      ASSERT_FALSE(f.refusal.has_value());
      EXPECT_EQ(f.values, tc.values);
      continue;
    }
    ASSERT_TRUE(f.refusal.has_value());
    EXPECT_EQ(f.refusal->status, tc.status);
    // The refusal's body is JSON with the error code under error.code.
    auto code = nlohmann::json::parse(f.refusal->body)["error"]["code"];
    EXPECT_EQ(code, tc.status == 415 ? "unsupported_media_type" : "invalid_json");
  }
}

TEST(WebRequestTest, SecurityHeadersKeepWhatTheAnswerSet) {
  net::Response api;
  SetSecurityHeaders("/api/auth/state", api);
  EXPECT_EQ(api.headers.find("Cache-Control")->second, "no-store");
  EXPECT_EQ(api.headers.find("X-Frame-Options")->second, "DENY");
  EXPECT_EQ(api.headers.count("Content-Security-Policy"), 1u);

  net::Response page;
  page.SetHeader("Cache-Control", "no-cache");
  SetSecurityHeaders("/", page);
  // The second call must not add duplicate headers or replace the answer's own Cache-Control.
  SetSecurityHeaders("/", page);  // twice changes nothing
  EXPECT_EQ(page.headers.count("Cache-Control"), 1u);
  EXPECT_EQ(page.headers.find("Cache-Control")->second, "no-cache");
  EXPECT_EQ(page.headers.count("X-Content-Type-Options"), 1u);

  net::Response file;
  // "/api" is not below "/api/", so no Cache-Control is added.
  SetSecurityHeaders("/api", file);  // not below /api/
  EXPECT_EQ(file.headers.count("Cache-Control"), 0u);
}

}  // namespace
}  // namespace vantrel::web
