/*
 * Tests the local API's error helpers: the language taken from Accept-Language, the shape and
 * language of JSON error bodies, the UTF-8 repair in WriteJSON, and the order in which MapError's
 * rules fire. Requests come from MakeRequest, and most checks compare whole bodies byte for byte,
 * so member order and the closing line feed are part of what is tested.
 */
#include "inputs/localapi/errors.hpp"

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "cloud/client.hpp"
#include "inputs/localapi/test_request.hpp"
#include "queue/errors.hpp"
#include "store/store.hpp"

namespace vantrel::localapi {
namespace {

using testing::MakeRequest;

// The cases trace the first-match rule. "fr-CH, en;q=0.5, de" is English because en comes before
// de, whatever the q values. "en;q=0, de;q=1" is English although q=0. "*, en" skips the wildcard.
// " ,, EN-gb" skips empty elements and folds case. "english, de" is German because the primary
// subtag "english" is not "en".
TEST(ErrorsTest, LanguageFromAcceptLanguage) {
  struct Case {
    const char* header;  // nullptr: absent
    Lang want;
  } cases[] = {
      {nullptr, kGerman},
      {"fr, it", kGerman},
      {"en-US,en;q=0.9", kEnglish},
      {"fr-CH, en;q=0.5, de", kEnglish},
      {"DE-de", kGerman},
      {"*, en", kEnglish},
      {"en;q=0, de;q=1", kEnglish},
      {" ,, EN-gb", kEnglish},
      {"english, de", kGerman},
  };
  for (const auto& c : cases) {
    net::Request r = MakeRequest("GET", "/");
    if (c.header != nullptr) {
      r.headers.emplace("Accept-Language", c.header);
    }
    // The header text is streamed into the failure message so a failing case can be told apart.
    EXPECT_EQ(LangOf(r), c.want) << (c.header ? c.header : "(absent)");
  }
}

TEST(ErrorsTest, ErrorBodyInTheCallersLanguage) {
  // Without Accept-Language this request gets the German default.
  net::Request de = MakeRequest("GET", "/");
  net::Request en = MakeRequest("GET", "/", {{"Accept-Language", "en"}});

  net::Response r = WriteError(en, 404, "not_found");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.headers.find("Content-Type")->second, "application/json; charset=utf-8");
  EXPECT_EQ(r.body, "{\"error\":{\"code\":\"not_found\",\"message\":\"Not found.\"}}\n");

  EXPECT_EQ(WriteError(de, 401, "unauthorized").body,
            "{\"error\":{\"code\":\"unauthorized\",\"message\":\"Lokaler Token fehlt oder ist "
            "ungültig.\"}}\n");
  // The ellipsis is the single character U+2026.
  EXPECT_NE(WriteError(de, 422, "ambiguous_receiver").body.find("(+49\xE2\x80\xA6), 00 (0049\xE2\x80\xA6)"),
            std::string::npos);
  // The expected body shows that login_required has no table text, so the message falls back to
  // the code itself.
  EXPECT_EQ(WriteError(en, 401, "login_required").body,
            "{\"error\":{\"code\":\"login_required\",\"message\":\"login_required\"}}\n");
  // A message passed by the caller wins over the table, even in a request whose language is
  // English.
  EXPECT_EQ(WriteError(en, 422, "invalid_receiver", "Nummer kaputt").body,
            "{\"error\":{\"code\":\"invalid_receiver\",\"message\":\"Nummer kaputt\"}}\n");
  // Further members follow the message in their given order; the table still fills the message.
  Json extra = Json::object();
  extra["interface"] = "rest";
  extra["port"] = 3456;
  // The empty message counts as not given, so the table still fills it. The status 409 and the
  // code not_found are independent of each other.
  EXPECT_EQ(WriteError(en, 409, "not_found", "", extra).body,
            "{\"error\":{\"code\":\"not_found\",\"message\":\"Not found.\",\"interface\":"
            "\"rest\",\"port\":3456}}\n");
}

// The byte 0xFF is not valid UTF-8; the writer puts EF BF BD, the UTF-8 form of U+FFFD, in its
// place.
TEST(ErrorsTest, WriteJSONReplacesInvalidUTF8) {
  Json j = {{"a", std::string("x\xff")}};
  net::Response r = WriteJSON(200, j);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"a\":\"x\xEF\xBF\xBD\"}\n");
}

// The cases show the precedence of the rules. A store error that wraps a cancellation is internal,
// not canceled. Validation is found through Wrap. Cloud 401 becomes 502 whatever its code. A 4xx
// with a code passes through unchanged; a 4xx without a code, a 5xx or a 3xx becomes 502
// cloud_error. A deadline has no rule of its own and falls to internal.
TEST(ErrorsTest, MapErrorRulesInOrder) {
  auto api = [](int http, std::string code, std::string msg) {
    return cloud::MakeAPIError({http, std::move(code), std::move(msg)});
  };
  struct Case {
    std::string name;
    base::Error err;
    Mapped want;
  } cases[] = {
      {"store error wrapping a cancellation", queue::MakeStoreError(base::CanceledError()),
       {500, "internal", ""}},
      {"store error", queue::MakeStoreError(store::NotFoundError()), {500, "internal", ""}},
      {"validation", queue::MakeValidationError("body_too_long"), {422, "body_too_long", ""}},
      {"wrapped validation", base::Error::Wrap(queue::MakeValidationError("invalid_source"), "x: "),
       {422, "invalid_source", ""}},
      {"not configured", queue::CloudNotConfiguredError(), {503, "not_configured", ""}},
      {"unreachable", queue::CloudUnreachableError(), {503, "cloud_unreachable", ""}},
      {"cloud 401", api(401, "unauthorized", "bad key"), {502, "cloud_unauthorized", ""}},
      {"cloud 422 with code", api(422, "invalid_number", "Nope"), {422, "invalid_number", "Nope"}},
      {"cloud 400 without code", api(400, "", "x"), {502, "cloud_error", ""}},
      {"cloud 500 with code", api(500, "oops", "x"), {502, "cloud_error", ""}},
      {"cloud 302", api(302, "moved", "x"), {502, "cloud_error", ""}},
      {"canceled", base::CanceledError(), {503, "canceled", ""}},
      {"deadline", base::DeadlineError(), {500, "internal", ""}},
      {"anything else", base::Error("boom"), {500, "internal", ""}},
  };
  for (const auto& c : cases) {
    Mapped m = MapError(c.err);
    EXPECT_EQ(m.status, c.want.status) << c.name;
    EXPECT_EQ(m.code, c.want.code) << c.name;
    EXPECT_EQ(m.message, c.want.message) << c.name;
  }
}

}  // namespace
}  // namespace vantrel::localapi
