/*
 * Unit tests for the HTTP helpers and the router: percent decoding and escaping, path cleaning,
 * query, cookie and header access on a Request, the Response header helpers, route selection and
 * Set-Cookie formatting. Each test runs a table of cases through one function and passes the case
 * input as the failure message, so a failing row names itself. The router test registers handlers
 * that answer with their own pattern text, so the response body shows which route was picked.
 */
#include "net/http.hpp"

#include <gtest/gtest.h>

#include "net/server.hpp"

namespace vantrel::net {
namespace {

TEST(HttpTest, PercentDecodingAndEscaping) {
  struct Case {
    std::string in;
    bool form;
    std::optional<std::string> out;
  };
  // Form mode changes only how "+" is read: "a%20b+c" keeps its plus without form and gets a blank
  // with it. Truncated or non-hex escapes such as "%", "%4" and "%zz" give nullopt rather than
  // passing through.
  const Case cases[] = {
      {"a%20b+c", false, "a b+c"}, {"a%20b+c", true, "a b c"}, {"%41%6a", false, "Aj"},
      {"%", false, std::nullopt},  {"%4", false, std::nullopt}, {"%zz", true, std::nullopt},
      {"", false, ""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(PercentDecode(tc.in, tc.form), tc.out) << tc.in;
  }
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c?d:e@f"), "a%20b%2Fc%3Fd:e@f");
  // Round trip: QueryEscape has to escape the "+" and "%" of the input, or form decoding would
  // turn them into a blank or a bad escape.
  EXPECT_EQ(PercentDecode(QueryEscape("x y+z%"), true), "x y+z%");
}

TEST(HttpTest, CleanPath) {
  // ".." above the root is dropped rather than failing ("/../../x" gives "/x"). A trailing slash
  // survives only when the input ends in "/" itself, as "/a/b/.." against "/a/b/../" shows.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},          {"/", "/"},         {"a/b", "/a/b"},        {"/a//b", "/a/b"},
      {"/a/./b/", "/a/b/"}, {"/a/../b", "/b"}, {"/../../x", "/x"},    {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
  };
  for (auto [in, out] : cases) {
    EXPECT_EQ(CleanPath(in), out) << in;
  }
}

TEST(HttpTest, QueryCookiesAndHeaders) {
  Request r;
  // The query holds a repeated key, an empty pair "&&", a key without "=", a bad escape and a good
  // one, so the lookups below cover each case.
  r.raw_query = "a=1&b=x+y&a=2&&c&d=%zz&e=%41";
  EXPECT_EQ(r.Query("a"), "1");
  EXPECT_EQ(r.QueryAll("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r.Query("b"), "x y");
  // A key written without "=" is present with an empty value, unlike an absent key, which gives
  // nullopt.
  EXPECT_EQ(r.Query("c"), "");
  EXPECT_EQ(r.Query("d"), "%zz");  // malformed escapes stay as written
  EXPECT_EQ(r.Query("e"), "A");
  EXPECT_EQ(r.Query("zz"), std::nullopt);
  // Two Cookie headers differing only in case are both kept by the case-insensitive map, and
  // Cookie searches every one of them; the quotes around b's value are removed.
  r.headers.emplace("cookie", "a=1; vantrel_session=tok; b=\"q\"");
  r.headers.emplace("COOKIE", "c=3");
  EXPECT_EQ(r.Cookie("vantrel_session"), "tok");
  EXPECT_EQ(r.Cookie("b"), "q");
  EXPECT_EQ(r.Cookie("c"), "3");
  EXPECT_EQ(r.Cookie("session"), std::nullopt);
  EXPECT_EQ(r.Header("Cookie"), "a=1; vantrel_session=tok; b=\"q\"");
  EXPECT_EQ(r.HeaderAll("cookie").size(), 2u);

  Response j = Response::Json(200, "{}");
  EXPECT_EQ(j.body, "{}\n");
  // Json appends a line feed only when the text lacks one, so "{}\n" is not doubled.
  EXPECT_EQ(Response::Json(200, "{}\n").body, "{}\n");
  // "X" and "x" give two entries under one case-insensitive name; SetHeader then replaces both,
  // leaving a single value.
  j.AddHeader("X", "1");
  j.AddHeader("x", "2");
  j.SetHeader("X", "3");
  EXPECT_EQ(j.headers.count("x"), 1u);
}

TEST(RouterTest, MostSpecificPatternWins) {
  Router router;
  auto named = [](std::string name) { return [name](Request&) { return Response::Text(200, name); }; };
  for (const char* p : {"GET /api/health", "/api/", "/", "GET /api/sms/{id}", "POST /api/sms/send",
                        "/api/control/", "GET /api/control/status", "HEAD /api/head", "GET /api/head",
                        "/exact", "GET /exact", "GET /a/{x}/c", "GET /a/b/{y}"}) {
    router.Handle(p, named(p));
  }
  router.Fallback(named("fallback"));
  struct Case {
    const char* method;
    const char* path;
    const char* want;
    const char* value;  // "name=value" of a path value, or ""
  };
  // The rows show the precedence: a pattern with a method beats one without, HEAD falls back to a
  // GET route, "{id}" takes exactly one segment, a pattern ending in "/" covers its whole subtree
  // but not the path without that slash, and at the same position a literal segment beats a
  // placeholder ("/a/b/{y}" over "/a/{x}/c" for "/a/b/c").
  const Case cases[] = {
      {"GET", "/api/health", "GET /api/health", ""},
      {"HEAD", "/api/health", "GET /api/health", ""},
      {"POST", "/api/health", "/api/", ""},
      {"GET", "/api/sms/42", "GET /api/sms/{id}", "id=42"},
      {"GET", "/api/sms/", "/api/", ""},
      {"GET", "/api/sms/42/x", "/api/", ""},
      {"GET", "/api/sms/send", "GET /api/sms/{id}", "id=send"},
      {"POST", "/api/sms/send", "POST /api/sms/send", ""},
      {"DELETE", "/api/control/x/y", "/api/control/", ""},
      {"GET", "/api/control/status", "GET /api/control/status", ""},
      {"GET", "/api/control", "/api/", ""},
      {"HEAD", "/api/head", "HEAD /api/head", ""},
      {"GET", "/exact", "GET /exact", ""},
      {"PUT", "/exact", "/exact", ""},
      {"GET", "/a/b/c", "GET /a/b/{y}", "y=c"},
      {"GET", "/index.html", "/", ""},
      {"GET", "/", "/", ""},
      {"GET", "*", "fallback", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path);
    auto m = router.Find(tc.method, tc.path);
    ASSERT_NE(m.handler, nullptr);
    Request r;
    EXPECT_EQ((*m.handler)(r).body, tc.want);
    std::string value;
    for (auto& [k, v] : m.path_values) {
      value += k + "=" + v;
    }
    EXPECT_EQ(value, tc.value);
  }
  // With no fallback set, a method or path that no pattern matches gives a null handler; "GET /x"
  // does not cover "/x/".
  Router get_only;
  get_only.Handle("GET /x", named("x"));
  EXPECT_EQ(get_only.Find("POST", "/x").handler, nullptr);
  EXPECT_EQ(get_only.Find("GET", "/x/").handler, nullptr);
}

TEST(HttpTest, SetCookieValueWritesAttributesAndDropsBytesThatCouldAddOne) {
  struct Case {
    SetCookie cookie;
    std::string want;
  };
  // The last case drops ";", blanks, CR, LF, quotes, commas and backslashes from name, value and
  // path, and leaves out an unknown SameSite value; a negative Max-Age is written as 0.
  const Case cases[] = {
      {{"sid", "abc", "/", 60, true, true, "Strict"}, "sid=abc; Path=/; Max-Age=60; HttpOnly; Secure; SameSite=Strict"},
      {{"sid", "", "/", 0, false, false, "Lax"}, "sid=; Path=/; Max-Age=0; SameSite=Lax"},
      {{"sid", "x", "", -5, false, false, ""}, "sid=x; Max-Age=0"},
      {{"sid", "x", "", std::nullopt, false, false, ""}, "sid=x"},
      {{"s;id", "a; Domain=evil\r\n\"b,c\\", "/p;q", std::nullopt, false, false, "Bogus"},
       "sid=aDomain=evilbc; Path=/pq"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(SetCookieValue(tc.cookie), tc.want);
  }
}

}  // namespace
}  // namespace vantrel::net
