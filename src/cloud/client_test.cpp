#include "cloud/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

namespace vantrel::cloud {
namespace {

using ::testing::ElementsAre;

// Records every request and answers with a canned response or error; calls the
// headers-written hook like a real client that reached the server.
class FakeHttp : public net::HttpClient {
 public:
  // An injected error is returned before the hook runs, like a client that never reached the
  // server.
  base::Result<net::ClientResponse> Do(const base::Context& ctx,
                                       const net::ClientRequest& req) override {
    // The lock guards the request log against concurrent calls.
    std::lock_guard lock(mu_);
    requests.push_back(req);
    if (error) {
      return base::Fail(*error);
    }
    if (const auto* hook = ctx.HeadersWrittenHook()) {
      (*hook)();
    }
    return response;
  }

  std::mutex mu_;
  std::vector<net::ClientRequest> requests;
  // The default answer is the smallest message DecodeOneMessage accepts, so Send and Get succeed
  // unless a test changes it.
  net::ClientResponse response{.status = 200, .headers = {}, .body = R"({"id":"m1","status":"queued"})"};
  std::optional<base::Error> error;
};

struct Fixture {
  std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
  // Each Fixture gets its own FakeHttp, so the request log starts empty.
  Client client = Client::New("https://cloud.test", "key-123", http);
  base::Context ctx = base::Context::Background();

  void Answer(int status, std::string body) {
    http->response = net::ClientResponse{.status = status, .headers = {}, .body = std::move(body)};
  }
  // Only valid after at least one recorded request.
  const net::ClientRequest& Last() { return http->requests.back(); }
};

TEST(CloudClientTest, TrailingSlashesAreRemovedFromTheBaseURL) {
  // All three spellings collapse to the same base, and the path joins with exactly one slash.
  for (const char* base : {"http://127.0.0.1:9/", "http://127.0.0.1:9///", "http://127.0.0.1:9"}) {
    auto http = std::make_shared<FakeHttp>();
    Client c = Client::New(base, "k", http);
    EXPECT_EQ(c.BaseURL(), "http://127.0.0.1:9");
    ASSERT_TRUE(c.Account(base::Context::Background()).has_value());
    EXPECT_EQ(http->requests.at(0).url, "http://127.0.0.1:9/api/account") << base;
  }
}

// Header lists are compared whole and in order, so an extra, missing or reordered header fails the
// case.
TEST(CloudClientTest, EachOperationSendsItsMethodPathAndHeaders) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers plain = {{"Authorization", "Bearer key-123"}, {"Accept", "application/json"}};
  Headers json_body = plain;
  json_body.emplace_back("Content-Type", "application/json");
  Headers keyed = json_body;
  keyed.emplace_back("Idempotency-Key", "nas-abc-42");

  SendRequest sr{.receiver = "+4915112345678", .receivers = {}, .body = "hi", .send_at = {}};
  struct Case {
    const char* name;
    std::function<bool(Fixture&)> call;
    const char* method;
    const char* url;
    Headers headers;
    const char* body;
  };
  // An empty SendRequest still encodes its body, giving {"body":""}. GET requests carry no body
  // and no Content-Type.
  const Case cases[] = {
      {"send with key", [&](Fixture& f) { return f.client.Send(f.ctx, sr, "nas-abc-42").has_value(); },
       "POST", "https://cloud.test/api/sms/send", keyed,
       R"({"receiver":"+4915112345678","body":"hi"})"},
      {"send without key", [&](Fixture& f) { return f.client.Send(f.ctx, sr, "").has_value(); },
       "POST", "https://cloud.test/api/sms/send", json_body,
       R"({"receiver":"+4915112345678","body":"hi"})"},
      {"estimate", [&](Fixture& f) { return f.client.Estimate(f.ctx, {.receiver = "", .receivers = {}, .body = "", .send_at = {}}).has_value(); },
       "POST", "https://cloud.test/api/sms/estimate", json_body, R"({"body":""})"},
      {"get", [](Fixture& f) { return f.client.Get(f.ctx, "m1").has_value(); },
       "GET", "https://cloud.test/api/sms/m1", plain, ""},
      {"since", [](Fixture& f) { return f.client.Since(f.ctx, "", 0).has_value(); },
       "GET", "https://cloud.test/api/sms", plain, ""},
      {"account", [](Fixture& f) { return f.client.Account(f.ctx).has_value(); },
       "GET", "https://cloud.test/api/account", plain, ""},
  };
  // A fresh Fixture per case keeps Last() pointing at that case's request.
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_TRUE(c.call(f)) << c.name;
    EXPECT_EQ(f.Last().method, c.method) << c.name;
    EXPECT_EQ(f.Last().url, c.url) << c.name;
    EXPECT_EQ(f.Last().headers, c.headers) << c.name;
    EXPECT_EQ(f.Last().body, c.body) << c.name;
  }
}

TEST(CloudClientTest, SinceQueryIsSortedAndOmitsEmptyParameters) {
  struct Case {
    const char* cursor;
    int limit;
    const char* url;
  };
  // The negative limit is dropped like zero. In the last case, sorting puts limit first. Query
  // escaping turns space into "+" and "&", "=", "/", "+" into %26, %3D, %2F and %2B.
  const Case cases[] = {
      {"", 500, "https://cloud.test/api/sms?limit=500"},
      {"", 0, "https://cloud.test/api/sms"},
      {"c1", -3, "https://cloud.test/api/sms?since=c1"},
      {"a b&c=/+", 10, "https://cloud.test/api/sms?limit=10&since=a+b%26c%3D%2F%2B"},
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.client.Since(f.ctx, c.cursor, c.limit).has_value());
    EXPECT_EQ(f.Last().url, c.url) << c.cursor << " " << c.limit;
  }
}

TEST(CloudClientTest, GetEscapesTheIdAsOnePathSegment) {
  Fixture f;
  // Path escaping writes a space as %20, not "+", and escapes "/", "?" and "%" so the id stays one
  // segment.
  ASSERT_TRUE(f.client.Get(f.ctx, "a/b?c%d e").has_value());
  EXPECT_EQ(f.Last().url, "https://cloud.test/api/sms/a%2Fb%3Fc%25d%20e");
}

TEST(CloudClientTest, DecodesAnswersAndIgnoresUnknownKeys) {
  Fixture f;
  // The body has extra keys, a null error_code, and trailing bytes after the object. All are
  // accepted: null becomes an empty string and the bytes after the first value are ignored.
  f.Answer(200, R"({"data":[{"id":"m1","status":"delivered","segments":2,"encoding":"ucs2",
      "price":"0.15","error_code":null,"sent_at":"2024-05-01T12:00:00.000Z","extra":{"x":1}},
      {"id":"m2","status":"failed","error_code":"undeliverable","refunded":true}],
      "next_cursor":"c9","more":true} trailing bytes)");
  auto page = f.client.Since(f.ctx, "c8", 2);
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  EXPECT_EQ(page->next_cursor, "c9");
  ASSERT_EQ(page->data.size(), 2u);
  EXPECT_EQ(page->data[0].id, "m1");
  EXPECT_EQ(page->data[0].segments, 2);
  EXPECT_EQ(page->data[0].encoding, "ucs2");
  EXPECT_EQ(page->data[0].price, "0.15");
  EXPECT_EQ(page->data[0].error_code, "");
  EXPECT_EQ(page->data[0].sent_at, "2024-05-01T12:00:00.000Z");
  EXPECT_FALSE(page->data[0].delivered_at.has_value());
  EXPECT_EQ(page->data[1].error_code, "undeliverable");
  EXPECT_TRUE(page->data[1].refunded);

  // 201 is inside 200..299, so it decodes like 200.
  f.Answer(201, R"({"plan":"pro","included_left":7,"balance":"1.50","daily_left":3})");
  auto acc = f.client.Account(f.ctx);
  ASSERT_TRUE(acc.has_value());
  EXPECT_EQ(acc->plan, "pro");
  EXPECT_EQ(acc->included_left, 7);
  EXPECT_EQ(acc->balance, "1.50");
}

TEST(CloudClientTest, ErrorAnswersBecomeAPIErrors) {
  struct Case {
    int status;
    const char* body;
    APIError want;
    const char* text;
    bool retryable;
  };
  // Bodies that are empty, HTML, use a string for "error", or use a number for "code" still give
  // an APIError, with empty code and message. 301 is neither success nor retryable.
  const Case cases[] = {
      {503, R"({"error":{"code":"unavailable","message":"try later"}})",
       {503, "unavailable", "try later"}, "vantrel api: HTTP 503 unavailable: try later", true},
      {400, R"({"error":{"code":"invalid_receiver","message":"bad number"}})",
       {400, "invalid_receiver", "bad number"}, "vantrel api: HTTP 400 invalid_receiver: bad number", false},
      {429, "", {429, "", ""}, "vantrel api: HTTP 429 : ", true},
      {502, "<html><body>Bad Gateway</body></html>", {502, "", ""}, "vantrel api: HTTP 502 : ", true},
      {401, R"({"error":"nope"})", {401, "", ""}, "vantrel api: HTTP 401 : ", false},
      {404, R"({"error":{"code":7}})", {404, "", ""}, "vantrel api: HTTP 404 : ", false},
      {301, R"({"error":{"code":"moved","message":""}})", {301, "moved", ""}, "vantrel api: HTTP 301 moved: ", false},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.Answer(c.status, c.body);
    auto r = f.client.Send(f.ctx, {.receiver = "+1", .receivers = {}, .body = "x", .send_at = {}}, "k");
    ASSERT_FALSE(r.has_value()) << c.status;
    const APIError* api = AsAPIError(r.error());
    ASSERT_NE(api, nullptr) << c.status;
    EXPECT_EQ(api->http, c.want.http);
    EXPECT_EQ(api->code, c.want.code);
    EXPECT_EQ(api->message, c.want.message);
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_EQ(IsRetryable(r.error()), c.retryable) << c.status;
  }
}

TEST(CloudClientTest, UndecodableSuccessBodiesFailRetryably) {
  // Each body either is not JSON or gives a field the wrong type (string or fractional segments,
  // top-level array). None has an HTTP error, so each fails retryably with the JSON decoder's
  // prefix.
  for (const char* body : {"not json", "<html>ok</html>", "", R"({"id":"m1","segments":"3"})",
                           R"(["id"])", R"({"id":"m1","segments":1.5})"}) {
    Fixture f;
    f.Answer(200, body);
    auto r = f.client.Get(f.ctx, "m1");
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(AsAPIError(r.error()), nullptr);
    EXPECT_TRUE(IsRetryable(r.error())) << body;
    EXPECT_THAT(r.error().Text(), ::testing::StartsWith("vantrel api: decode answer: json: "));
  }
}

TEST(CloudClientTest, MessageAnswersWithoutIdOrStatusFailRetryably) {
  const SendRequest sr{.receiver = "+1", .receivers = {}, .body = "x", .send_at = {}};
  // "null" decodes to an empty message, and an explicit null status counts as missing. Both end in
  // the same id-or-status failure for Send and Get alike.
  for (const char* body : {"{}", "null", R"({"id":"m1"})", R"({"status":"queued"})",
                           R"({"id":"","status":"queued"})", R"({"id":"m1","status":null})"}) {
    Fixture f;
    f.Answer(200, body);
    // Both calls run against the same Fixture and the same canned answer.
    for (auto r : {f.client.Send(f.ctx, sr, "k"), f.client.Get(f.ctx, "m1")}) {
      ASSERT_FALSE(r.has_value()) << body;
      EXPECT_EQ(AsAPIError(r.error()), nullptr);
      EXPECT_TRUE(IsRetryable(r.error())) << body;
      EXPECT_EQ(r.error().Text(), "vantrel api: decode answer: message without id or status")
          << body;
    }
  }
}

TEST(CloudClientTest, BodiesAreCutAtFourMebibytes) {
  Fixture f;
  // A success body whose only value runs past the cap fails to decode.
  f.Answer(200, R"({"id":"m1","status":")" + std::string(kMaxBody, 'a') + R"("})");
  auto cut = f.client.Get(f.ctx, "m1");
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(IsRetryable(cut.error()));
  // Bytes beyond the first value do not matter, however many there are.
  f.Answer(200, R"({"id":"m1","status":"sent"})" + std::string(kMaxBody, ' ') + "junk");
  auto ok = f.client.Get(f.ctx, "m1");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->status, "sent");
}

TEST(CloudClientTest, TransportFailuresFollowTheRetryRule) {
  struct Case {
    base::Error err;
    bool retryable;
  };
  // A wrapped cancellation stays non-retryable. A deadline or connect failure is retryable because
  // no answer arrived.
  const Case cases[] = {
      {base::CanceledError(), false},
      {base::Error::Wrap(base::CanceledError(), "curl: "), false},
      {base::DeadlineError(), true},
      {base::Error::WithDetail("connection refused",
                               net::TransportDetail{.connect_failed = true, .body_too_large = false}),
       true},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.http->error = c.err;
    auto r = f.client.Account(f.ctx);
    ASSERT_FALSE(r.has_value());
    // The client adds only the method and path, so the original text is kept after them.
    EXPECT_EQ(r.error().Text(), "vantrel api: GET /api/account: " + c.err.Text());
    EXPECT_EQ(IsRetryable(r.error()), c.retryable) << c.err.Text();
    // The rule gives the same result on the unwrapped error as on the client's wrapped one.
    EXPECT_EQ(IsRetryable(c.err), c.retryable) << c.err.Text();
  }
  EXPECT_FALSE(IsRetryable(nullptr));
}

TEST(CloudClientTest, CallerContextReachesTheHttpClient) {
  Fixture f;
  int fired = 0;
  // Exactly one call of the hook shows the caller's context reached FakeHttp unchanged.
  base::Context with_hook = f.ctx.WithHook([&] { ++fired; });
  ASSERT_TRUE(f.client.Send(with_hook, {.receiver = "", .receivers = {}, .body = "x", .send_at = {}}, "k").has_value());
  EXPECT_EQ(fired, 1);
}

TEST(CloudClientTest, InvalidBaseURLFailsBeforeAnyRequest) {
  // These fail in order: no scheme twice, a non-HTTP scheme, and a space caught by the control
  // check. In none of them is a request recorded.
  for (const char* base : {"", "cloud.test", "ftp://cloud.test", "http://clo ud.test"}) {
    auto http = std::make_shared<FakeHttp>();
    auto r = Client::New(base, "k", http).Account(base::Context::Background());
    ASSERT_FALSE(r.has_value()) << base;
    EXPECT_THAT(r.error().Text(), ::testing::StartsWith("vantrel api: invalid base URL"));
    EXPECT_TRUE(http->requests.empty());
  }
}

TEST(CloudClientTest, UnencodableRequestFailsBeforeAnyRequest) {
  Fixture f;
  // These body bytes make the encoder throw, and Request turns the throw into an encode failure.
  auto r = f.client.Send(f.ctx, {.receiver = "+1", .receivers = {}, .body = "\xff\xfe", .send_at = {}}, "k");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), ::testing::StartsWith("vantrel api: encode request: "));
  EXPECT_TRUE(f.http->requests.empty());
}

TEST(CloudRecordsTest, SendRequestOmitsEmptyFields) {
  // Empty receiver, empty receivers and unset send_at are left out. The body is always written,
  // even when empty.
  EXPECT_EQ(ToJSON(SendRequest{.receiver = "", .receivers = {}, .body = "", .send_at = {}}).dump(),
            R"({"body":""})");
  EXPECT_EQ(ToJSON(SendRequest{.receiver = "+1", .receivers = {"+2"}, .body = "b", .send_at = "t"}).dump(),
            R"({"receiver":"+1","receivers":["+2"],"body":"b","send_at":"t"})");
  auto back = DecodeSendRequest(R"({"receivers":["+2","+3"],"body":"b"})");
  ASSERT_TRUE(back.has_value());
  EXPECT_THAT(back->receivers, ElementsAre("+2", "+3"));
  EXPECT_FALSE(back->send_at.has_value());
}

TEST(CloudRecordsTest, SendRequestTextIsTheTreesText) {
  // Quotes, backslashes, control bytes and multibyte text in every string field must come out
  // byte-for-byte as the JSON tree's dump.
  const SendRequest cases[] = {
      {.receiver = "+4917012345678", .receivers = {}, .body = "load test message", .send_at = {}},
      {.receiver = "", .receivers = {}, .body = "", .send_at = {}},
      {.receiver = "", .receivers = {"+1", "+2", "+3"}, .body = "b / c", .send_at = "2024-05-01T12:00:00Z"},
      {.receiver = "+1", .receivers = {"+2"}, .body = "say \"hi\"", .send_at = {}},
      {.receiver = "+1", .receivers = {}, .body = "back\\slash", .send_at = {}},
      {.receiver = "+1", .receivers = {}, .body = "line\nbreak\ttab\x01\x7f", .send_at = {}},
      {.receiver = "+1", .receivers = {}, .body = "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", .send_at = {}},
      {.receiver = "+1", .receivers = {"+2\""}, .body = "b", .send_at = {}},
      {.receiver = "+1", .receivers = {}, .body = "b", .send_at = "t\\"},
  };
  for (const SendRequest& r : cases) {
    EXPECT_EQ(EncodeSendRequest(r), ToJSON(r).dump()) << r.body;
  }
  // Both byte strings must make the encoder throw the JSON library's exception.
  for (const char* bad : {"\xff\xfe", "ok \xc3"}) {
    EXPECT_THROW(EncodeSendRequest({.receiver = "+1", .receivers = {}, .body = bad, .send_at = {}}),
                 nlohmann::json::exception);
  }
}

TEST(CloudRecordsTest, MessageRoundTripsWithNullsForUnsetTimes) {
  Message m;
  m.id = "m1";
  m.status = "queued";
  m.segments = 1;
  std::string text = ToJSON(m).dump();
  // Unset optional fields of a message encode as null and decode back as unset.
  EXPECT_THAT(text, ::testing::HasSubstr(R"("error_code":null)"));
  EXPECT_THAT(text, ::testing::HasSubstr(R"("sent_at":null)"));
  auto back = DecodeMessage(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->id, "m1");
  EXPECT_EQ(back->segments, 1);
  EXPECT_FALSE(back->sent_at.has_value());
  // An Estimate with an empty code leaves the key out.
  EXPECT_EQ(ToJSON(Estimate{.encoding = "gsm7", .segments = 1, .price = "0.07", .allowed = true, .code = ""}).dump(),
            R"({"encoding":"gsm7","segments":1,"price":"0.07","allowed":true})");
}

TEST(CloudRecordsTest, MessageDecodesAsTheGeneralTreeDoes) {
  // A page's elements go through the JSON tree; a single message is read without one. Both must
  // agree on values, repeated keys, nulls, nesting and which wrong type is told.
  const char* cases[] = {
      R"({"id":"m1","mode":"live","receiver":"+491701234567","status":"sent","segments":2,)"
      R"("encoding":"gsm7","price":"0.14","error_code":null,"created_at":"t0","send_at":"t1",)"
      R"("sent_at":"t2","delivered_at":null,"refunded":true})",
      R"({})",
      R"({"id":"a","id":"b","segments":1,"segments":"x"})",
      R"({"id":"a","status":{"id":"inner","status":"x"},"extra":[1,{"id":"no"}],"id":"c"})",
      R"({"extra":{"id":"deep","x":[{"status":"deep"}]},"status":"ok"})",
      R"({"segments":-3,"refunded":false,"sent_at":"s"})",
      R"({"segments":9223372036854775807})",
      R"({"segments":9223372036854775808})",
      R"({"segments":1.5})",
      R"({"segments":true,"id":7})",
      R"({"id":7,"segments":true})",
      R"({"refunded":"yes"})",
      R"({"send_at":[]})",
      R"({"id":"caf\u00e9 \"q\"","status":"x"})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto one = DecodeMessage(text);
    auto page = DecodePage(std::string(R"({"data":[)") + text + "]}");
    if (!page) {
      ASSERT_FALSE(one.has_value());
      EXPECT_EQ(one.error().Text(), page.error().Text());
      continue;
    }
    ASSERT_TRUE(one.has_value()) << one.error().Text();
    ASSERT_EQ(page->data.size(), 1u);
    EXPECT_EQ(ToJSON(*one).dump(), ToJSON(page->data[0]).dump());
  }
  // Whatever the tree would make of the first value alone.
  EXPECT_EQ(ToJSON(DecodeMessage("null").value()).dump(), ToJSON(Message{}).dump());
  EXPECT_EQ(DecodeMessage("[]").error().Text(), "json: message is not an object");
  EXPECT_EQ(DecodeMessage(R"("text")").error().Text(), "json: message is not an object");
  // Malformed or empty input fails with the same text the Estimate decoder gives, so every decoder
  // reports syntax errors alike.
  EXPECT_EQ(DecodeMessage(R"({"id":"a",})").error().Text(),
            DecodeEstimate(R"({"id":"a",})").error().Text());
  EXPECT_EQ(DecodeMessage("").error().Text(), DecodeEstimate("").error().Text());
  // Words after the first value are ignored, as in page and account answers.
  EXPECT_EQ(DecodeMessage(R"({"id":"a"} trailing words)").value().id, "a");
}

}  // namespace
}  // namespace vantrel::cloud
