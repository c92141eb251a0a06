// The web-interface server's entry checks and static files over real loopback HTTP: security
// headers on every answer, hostile Host and cross-site requests, traversal attempts against the
// embedded tree, caching headers and fallbacks.
#include <gmock/gmock.h>

#include "admin/webui/webui.hpp"
#include "web_http_fixture.hpp"

namespace vantrel::web::testing {
namespace {

using ::testing::HasSubstr;

// Checks the headers every answer must carry. Cache-Control is checked only for /api/ answers
// because static files set their own, checked in StaticFilesCachingAndFallbacks.
void ExpectSecurityHeaders(const Answer& a, bool api) {
  EXPECT_EQ(a.Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(a.Header("x-frame-options"), "DENY");
  EXPECT_EQ(a.Header("referrer-policy"), "no-referrer");
  EXPECT_EQ(a.Header("cross-origin-opener-policy"), "same-origin");
  EXPECT_THAT(a.Header("content-security-policy"),
              HasSubstr("default-src 'self'; script-src 'self';"));
  EXPECT_THAT(a.Header("content-security-policy"), HasSubstr("frame-ancestors 'none'"));
  if (api) {
    EXPECT_EQ(a.Header("cache-control"), "no-store");
  }
}

TEST_F(WebServerTest, SecurityHeadersOnEveryAnswer) {
  Start({.password = true, .env = {{"VANTREL_REST_PORT", "4000"}}, .in_container = false});
  Login l = LogIn();
  for (int i = 0; i < 5; ++i) {
    Do("POST", "/api/auth/login", {{"X-Forwarded-For", "10.4.2.9"}}, R"({"password":"wrong"})");
  }
  clock_.Advance(std::chrono::milliseconds(10));
  struct Case {
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
    int status;
  };
  // Each case reaches a different kind of answer. The 70000-byte PUT carries a valid cookie and
  // token, so only its size can refuse it with 413.
  const Case cases[] = {
      {"GET", "/", {}, "", 200},
      {"GET", "/api/health", {}, "", 200},
      {"GET", "/api/auth/state", {}, "", 200},
      {"GET", "/api/nope", {}, "", 404},
      {"DELETE", "/", {}, "", 405},
      {"GET", "/", {{"Host", "evil.com"}}, "", 403},
      {"GET", "/api/control/status", {}, "", 401},
      {"PUT", "/api/control/config", With(l), std::string(70000, ' '), 413},
      {"POST", "/api/auth/login", {{"X-Forwarded-For", "10.4.2.9"}}, R"({"password":"x"})", 429},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    Answer a = Do(tc.method, tc.target, tc.headers, tc.body);
    EXPECT_EQ(a.status, tc.status);
    // Whether an answer counts as API depends only on the target's /api/ prefix.
    ExpectSecurityHeaders(a, tc.target.starts_with("/api/"));
  }
  // The HTTP server's own answers: a clean-path redirect and refusals of broken requests.
  struct Raw {
    std::string bytes;
    int status;
  };
  // Raw bytes skip RequestText: a dot segment that is redirected, two Host lines, and a cookie of
  // 70 << 10 = 71680 bytes.
  const Raw raws[] = {
      {"GET /api/x/../health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 301},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nCookie: vantrel_session=" + std::string(70 << 10, 'a') +
           "\r\n\r\n",
       431},
  };
  for (const auto& raw : raws) {
    SCOPED_TRACE(raw.status);
    net::testing::RawConn c(port_);
    c.Send(raw.bytes);
    Answer a = Parse(c.ReadResponse());
    EXPECT_EQ(a.status, raw.status);
    // Refusals come before the path is known, so only the redirect is known to be under /api/.
    ExpectSecurityHeaders(a, raw.status == 301);
  }
}

// Every host is tried on four routes, and a refusal must be both a 403 and host_not_allowed;
// /api/health must answer 200 whatever the host.
TEST_F(WebServerTest, HostNamesOfThisMachineOnlyExceptForHealth) {
  Start();
  struct Case {
    std::string host;
    bool allowed;
  };
  // Names must match whole labels, so "mybox.evil.com" fails. Case, a trailing dot and a port are
  // ignored. "gateway.example" comes from AllowHosts set in Start, "MyBox" from the Hostnames
  // callback, also under ".local". IP literals, including a bracketed IPv6 address with an encoded
  // zone, and localhost names pass. An empty Host is refused.
  const Case cases[] = {
      {"evil.com", false},
      {"127.0.0.1.evil.com", false},
      {"evil.com.", false},
      {"EVIL.COM:8080", false},
      {"mybox.evil.com", false},
      {"", false},
      {"MYBOX.", true},
      {"mybox.local:8080", true},
      {"MyBox.Local.", true},
      {"Gateway.Example:8080", true},
      {"127.0.0.1:8080", true},
      {"[::1]:8080", true},
      {"[fe80::1%25eth0]:8080", true},
      {"localhost", true},
      {"ui.localhost:8080", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE("Host: " + tc.host);
    for (const auto& [method, target] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/"},
                                                          {"GET", "/api/auth/state"},
                                                          {"POST", "/api/auth/login"},
                                                          {"GET", "/api/control/status"}}) {
      Answer a =
          Do(method, target, {{"Host", tc.host}}, method == "POST" ? R"({"password":"x"})" : "");
      // The code must appear exactly when the host is refused, whatever the status; the next check
      // ties it to 403.
      EXPECT_EQ(a.Code() == "host_not_allowed", !tc.allowed) << method << " " << target;
      EXPECT_EQ(a.status == 403 && a.Code() == "host_not_allowed", !tc.allowed);
    }
    Answer health = Do("GET", "/api/health", {{"Host", tc.host}});
    EXPECT_EQ(health.status, 200);
  }
}

// Only the login POST is sent. An allowed request fails the password with 401 wrong_password, so a
// 403 cross_site proves the refusal came before the password check.
TEST_F(WebServerTest, CrossSiteWritesAreRefused) {
  Start();
  const std::string self = "http://127.0.0.1:" + std::to_string(port_);
  struct Case {
    Headers headers;
    bool refused;
  };
  // Missing headers pass. Sec-Fetch-Site same-site is refused too, and value case is ignored. An
  // Origin passes only with this scheme, host and port, and scheme case is ignored. Sec-Fetch-Site
  // cross-site wins over a matching Origin.
  const Case cases[] = {
      {{}, false},
      {{{"Sec-Fetch-Site", "same-origin"}}, false},
      {{{"Sec-Fetch-Site", "none"}}, false},
      {{{"Sec-Fetch-Site", "same-site"}}, true},
      {{{"Sec-Fetch-Site", "Cross-Site"}}, true},
      {{{"Origin", self}}, false},
      {{{"Origin", "HTTP://127.0.0.1:" + std::to_string(port_)}}, false},
      {{{"Origin", "null"}}, true},
      {{{"Origin", "http://evil.com"}}, true},
      {{{"Origin", "http://127.0.0.1:1"}}, true},
      {{{"Origin", "::not a url"}}, true},
      {{{"Origin", self}, {"Sec-Fetch-Site", "cross-site"}}, true},
  };
  int n = 0;
  for (const auto& tc : cases) {
    Headers h = tc.headers;
    // Each case gets its own client address, so the wrong passwords of twelve cases never add up
    // to a 429.
    h.emplace_back("X-Forwarded-For", "10.7.0." + std::to_string(++n));  // a fresh limiter key
    Answer a = Do("POST", "/api/auth/login", h, R"({"password":"wrong"})");
    SCOPED_TRACE(tc.headers.empty() ? "no headers"
                                    : tc.headers.front().first + ": " + tc.headers.front().second);
    EXPECT_EQ(a.status, tc.refused ? 403 : 401);
    EXPECT_EQ(a.Code(), tc.refused ? "cross_site" : "wrong_password");
  }
  // Reads are never cross-site refusals.
  EXPECT_EQ(
      Do("GET", "/api/auth/state", {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "null"}}).status,
      200);
}

TEST_F(WebServerTest, HealthStateAndUnknownApiPaths) {
  // Two variables lock settings; the logged-in state lists each locked field with its variable,
  // and VANTREL_MQTT_BROKER locks both mqtt.broker and mqtt.enabled.
  Start({.password = true,
         .env = {{"VANTREL_REST_PORT", "4000"}, {"VANTREL_MQTT_BROKER", "tcp://b:1883"}},
         .in_container = false});
  Answer health = Do("GET", "/api/health");
  EXPECT_EQ(health.JSON(), (Json{{"status", "ok"}, {"version", "9.9.9"}}));
  EXPECT_EQ(health.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(Do("HEAD", "/api/health").body, "");

  Answer anon = Do("GET", "/api/auth/state");
  // Compared byte for byte, so field order and the trailing newline matter; an anonymous state has
  // no csrf and no locked list.
  EXPECT_EQ(
      anon.body,
      R"({"version":"9.9.9","setup_required":false,"logged_in":false,"password_locked":false})"
      "\n");
  Login l = LogIn();
  // A GET with only the cookie; reads need no CSRF token.
  Answer in = Do("GET", "/api/auth/state", {{"Cookie", l.cookie}});
  Json want{{"version", "9.9.9"},
            {"setup_required", false},
            {"logged_in", true},
            {"password_locked", false},
            {"csrf", l.csrf},
            {"locked",
             {{"rest_port", "VANTREL_REST_PORT"},
              {"mqtt.broker", "VANTREL_MQTT_BROKER"},
              {"mqtt.enabled", "VANTREL_MQTT_BROKER"}}}};
  EXPECT_EQ(in.JSON(), want);

  // A listed path with another method, and anything else below /api/, is not_found.
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/api/health"},
                                                        {"GET", "/api/auth/login"},
                                                        {"GET", "/api/"},
                                                        {"GET", "/api/control"},
                                                        {"DELETE", "/api/auth/state"}}) {
    Answer a = Do(method, target, {}, method == "POST" ? "{}" : "");
    EXPECT_EQ(a.status, 404) << method << " " << target;
    EXPECT_EQ(a.Code(), "not_found") << method << " " << target;
  }
}

// The first embedded file under assets/, and its bytes.
std::pair<std::string, std::string_view> HashedAsset() {
  for (const auto& f : webui::Files()) {
    if (f.path.starts_with("assets/")) {
      return {std::string(f.path), f.data};
    }
  }
  return {};
}

// Gives an empty view when no index.html is embedded.
std::string_view IndexPage() {
  for (const auto& f : webui::Files()) {
    if (f.path == "index.html") {
      return f.data;
    }
  }
  return {};
}

TEST_F(WebServerTest, StaticFilesCachingAndFallbacks) {
  Start();
  const auto [asset, asset_data] = HashedAsset();
  ASSERT_FALSE(asset.empty());
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string cache;  // "" when none is expected
    std::string body;   // "=index" for the index page, "=asset" for the asset
  };
  // Unknown paths outside /api/, including missing files under assets/, fall back to the index
  // page with no-cache. Bare /assets and /assets/ give a plain 404, and other methods a 405
  // listing GET and HEAD.
  const Case cases[] = {
      {"GET", "/", 200, "no-cache", "=index"},
      {"GET", "/index.html", 200, "no-cache", "=index"},
      {"GET", "/" + asset, 200, "public, max-age=31536000, immutable", "=asset"},
      {"GET", "/settings/inputs", 200, "no-cache", "=index"},
      {"GET", "/assets/missing-1234.js", 200, "no-cache", "=index"},
      {"GET", "/assets/", 404, "", "404 page not found\n"},
      {"GET", "/assets", 404, "", "404 page not found\n"},
      {"HEAD", "/", 200, "no-cache", ""},
      {"DELETE", "/", 405, "", "method not allowed\n"},
      {"POST", "/index.html", 405, "", "method not allowed\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    Answer a = Do(tc.method, tc.target);
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.Header("cache-control"), tc.cache);
    EXPECT_FALSE(a.Has("last-modified"));
    std::string want = tc.body == "=index"   ? std::string(IndexPage())
                       : tc.body == "=asset" ? std::string(asset_data)
                                             : tc.body;
    EXPECT_EQ(a.body, want);
    if (tc.status == 405) {
      EXPECT_EQ(a.Header("allow"), "GET, HEAD");
    }
  }
  // HEAD must report the length of the body a GET returns.
  Answer head = Do("HEAD", "/favicon.svg");
  EXPECT_EQ(head.Header("content-type"), "image/svg+xml");
  EXPECT_EQ(head.Header("content-length"), std::to_string(Do("GET", "/favicon.svg").body.size()));

  Answer page = Do("GET", "/");
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  ASSERT_TRUE(page.Has("etag"));
  // A conditional request with the page's own ETag gets a 304 with no body that still says
  // no-cache.
  Answer again = Do("GET", "/", {{"If-None-Match", page.Header("etag")}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(again.Header("cache-control"), "no-cache");

  // "bytes=1-4" is inclusive, so four bytes from offset 1, substr(1, 4), and Content-Range gives
  // the asset's full size.
  Answer part = Do("GET", "/" + asset, {{"Range", "bytes=1-4"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, asset_data.substr(1, 4));
  EXPECT_EQ(part.Header("content-range"), "bytes 1-4/" + std::to_string(asset_data.size()));
}

// Raw, encoded, backslash, NUL and double-slash forms must end either at the index page or at the
// plain 404 page, never at another file.
TEST_F(WebServerTest, TraversalNeverLeavesTheEmbeddedTree) {
  Start();
  const std::string index(IndexPage());
  const char* targets[] = {
      "/../../../../etc/passwd",
      "/%2e%2e/%2e%2e/etc/passwd",
      "/assets/%2E%2E/%2E%2E/CMakeLists.txt",
      "/assets%2f..%2f..%2f..%2fetc%2fpasswd",
      "/assets/..%2f..%2fsrc%2fadmin%2fweb%2fserver.cpp",
      "/..%5c..%5cwindows%5cwin.ini",
      "/index.html%00.js",
      "/%00",
      "//etc/passwd",
      "/./assets/../index.html",
  };
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    std::string t = target;
    Answer a;
    // Up to four redirects are followed; every Location must be a local path, and a target still
    // redirecting after four hops fails at the status check below.
    for (int hops = 0; hops < 4; ++hops) {
      a = Do("GET", t);
      if (a.status != 301) {
        break;
      }
      t = a.Header("location");
      ASSERT_TRUE(t.starts_with("/")) << t;
    }
    ASSERT_TRUE(a.status == 200 || a.status == 404) << a.status;
    if (a.status == 200) {
      EXPECT_EQ(a.body, index);
    } else {
      EXPECT_EQ(a.body, "404 page not found\n");
    }
  }
}

}  // namespace
}  // namespace vantrel::web::testing
