/*
 * Tests the local API by calling its router directly, with no sockets. Each test gets a fresh
 * SQLite store in its own temporary directory, an in-memory config holder, and a FakeSubmitter
 * that records every submission and returns a preset result. Do and Post build a request with
 * MakeRequest, look the route up with Router::Find, and run it with RunRoute, which runs coroutine
 * routes to their end on the calling thread. Edits to cfg_ only take effect after Rebuild, which
 * replaces the holder, the server and the router. The last two tests check the message JSON
 * helpers without a server.
 */
#include "inputs/localapi/server.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "base/log.hpp"
#include "cloud/client.hpp"
#include "inputs/localapi/message_json.hpp"
#include "inputs/localapi/test_request.hpp"
#include "net/await.hpp"
#include "queue/errors.hpp"
#include "store/kv.hpp"

#include "net/coro_warning.hpp"

namespace vantrel::localapi {
namespace {

namespace fs = std::filesystem;
using testing::MakeRequest;
using Headers = std::initializer_list<std::pair<std::string, std::string>>;

// Fixture credentials: kToken authorizes the REST and GET-link routes, kDSMToken authorizes the
// DSM hook and the webhook, and DSM hook submissions must go to kDSMReceiver.
constexpr char kToken[] = "nas_0123456789abcdefghijklmnopqrstuv";
constexpr char kDSMToken[] = "dsm_0123456789abcdefghijklmnopqrstuv";
constexpr char kDSMReceiver[] = "+491701234567";

// Records what reaches the queue and answers with a preset result.
class FakeSubmitter : public queue::AsyncSubmitter {
 public:
  // One SubmitAsync call, with its arguments copied into owned strings so they outlive the
  // request.
  struct Call {
    std::string receiver, body, source, note;
  };
  // Returns without suspending, so RunSync finishes the route in one pass.
  boost::asio::awaitable<queue::SubmitResult> SubmitAsync(const base::Context&,
                                                          const std::string& receiver,
                                                          const std::string& body,
                                                          const std::string& source,
                                                          const std::string& note) override {
    co_return Record(receiver, body, source, note);
  }
  // Appends the call under mu before checking throw_, so a submit that throws still shows up in
  // calls.
  queue::SubmitResult Record(std::string_view receiver, std::string_view body,
                             std::string_view source, std::string_view note) {
    std::lock_guard lock(mu);
    calls.push_back({std::string(receiver), std::string(body), std::string(source), std::string(note)});
    // Set by FaultInHandlerAnswers500AndIsLogged to make an exception escape the route's handler.
    if (throw_) {
      throw std::runtime_error("submitter exploded");
    }
    return result;
  }
  std::mutex mu;
  std::vector<Call> calls;
  // The preset answer for every call: a message plus an optional error. A default-constructed
  // result carries no error.
  queue::SubmitResult result;
  bool throw_ = false;
};

// Runs the matched route's handler as the server would, to its end.
net::Response RunRoute(const net::Router::Match& m, net::Request& r) {
  // Coroutine routes set async_handler and are driven to completion by RunSync. Plain routes such
  // as health and message lookup are called directly.
  if (m.async_handler != nullptr) {
    return net::RunSync([&] { return (*m.async_handler)(r); });
  }
  return (*m.handler)(r);
}

// A message as the store holds it. SubmitAnswers checks the JSON rendering of the fixed
// timestamps. Pass 0 to let Store::Insert assign the local id.
store::Message Stored(int64_t id) {
  store::Message m;
  m.LocalID = id;
  m.Receiver = "+491701234567";
  m.Body = "hi";
  m.Source = "rest";
  m.Status = "queued_local";
  m.Segments = 1;
  m.Encoding = "gsm7";
  m.CreatedAt = base::FromUnixMillis(1714564800123);
  m.UpdatedAt = base::FromUnixMillis(1714564801000);
  return m;
}

class LocalAPIServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and separate tests from sharing a
    // database file. remove_all first clears anything left by an aborted run.
    dir_ = fs::temp_directory_path() /
           ("vantrel-localapi-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto s = store::Store::Open((dir_ / "vantrel.db").string());
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    store_ = std::move(*s);
    // DSM is switched on with a receiver and a token. The REST and GET switches keep their
    // defaults, which the tests rely on being on.
    cfg_.APIKey = "key";
    cfg_.LocalToken = kToken;
    cfg_.DSMEnabled = true;
    cfg_.DSMReceiver = kDSMReceiver;
    cfg_.DSMToken = kDSMToken;
    Rebuild();
  }
  void TearDown() override {
    // The server goes first because it holds references to the holder and the store. The directory
    // is removed only after the store is closed.
    server_.reset();
    holder_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }

  // Applies cfg_ to a fresh holder and server.
  void Rebuild() {
    // The old server is dropped before its holder is replaced, because it refers to that holder.
    // router_ is reassigned last, so Do and Post always use the current server's routes.
    server_.reset();
    holder_ = std::make_unique<config::Holder>(kv_, cfg_);
    server_ = std::make_unique<Server>(queue_, *store_, *holder_,
                                       [](int64_t id) { return "nas-inst-" + std::to_string(id); });
    // "nas" is the host name that RefusalsCarryStatusCodeAndChallenge uses in its Host headers.
    server_->SetHostnames([] { return std::vector<std::string>{"nas"}; });
    router_ = server_->Handler();
  }

  // The default peer is a private LAN address. The route's path values are copied from the match
  // because MakeRequest leaves them empty, and GET /api/sms/{id} reads its id from them. The
  // EXPECT_NE holds for unknown paths too, since they still get a handler that answers 404.
  net::Response Do(std::string method, std::string target, Headers headers = {},
                   std::string body = "", std::string peer = "192.168.1.10:5000") {
    net::Request r = MakeRequest(std::move(method), std::move(target), headers, std::move(body),
                                 std::move(peer));
    auto m = router_->Find(r.method, r.path);
    EXPECT_NE(m.handler, nullptr);
    r.path_values = m.path_values;
    return RunRoute(m, r);
  }
  // Always targets the send route with kToken as bearer. An empty content_type leaves the header
  // out, which gives the "no content type" case. The extra headers go in before Authorization.
  net::Response Post(std::string body, std::string content_type = "application/json",
                     Headers extra = {}) {
    net::Request r = MakeRequest("POST", "/api/sms/send", extra, std::move(body));
    r.headers.emplace("Authorization", std::string("Bearer ") + kToken);
    if (!content_type.empty()) {
      r.headers.emplace("Content-Type", content_type);
    }
    auto m = router_->Find(r.method, r.path);
    return RunRoute(m, r);
  }

  // Parse throws on a non-JSON body, so Code only works on JSON error answers, not on the hooks'
  // plain-text ones.
  static Json Parse(const net::Response& r) { return Json::parse(r.body); }
  static std::string Code(const net::Response& r) { return Parse(r)["error"]["code"]; }

  fs::path dir_;
  std::unique_ptr<store::Store> store_;
  store::MemKV kv_;
  config::Config cfg_;
  std::unique_ptr<config::Holder> holder_;
  FakeSubmitter queue_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<const net::Router> router_;
};

// Every refusal must happen before the queue, so the failing cases expect no call. The media type
// is compared case-insensitively and may carry parameters, but a parameter without "=" is refused.
// A 70000-byte body gets 413. Deep array nesting, whether left open or closed, gets 400
// invalid_json.
TEST_F(LocalAPIServerTest, SendChecksMediaTypeSizeAndJSON) {
  queue_.result.message = Stored(7);
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    int status;
    std::string code;  // "" for success
  } cases[] = {
      {"charset allowed", "application/json; charset=utf-8", R"({"receiver":"+49170","body":"x"})", 202, ""},
      {"type compared lower-cased", "Application/JSON", R"({"receiver":"+49170","body":"x"})", 202, ""},
      {"text/plain", "text/plain", R"({"receiver":"+49170","body":"x"})", 415, "unsupported_media_type"},
      {"no content type", "", R"({"receiver":"+49170","body":"x"})", 415, "unsupported_media_type"},
      {"malformed parameter", "application/json; charset", "{}", 415, "unsupported_media_type"},
      {"too large", "application/json", std::string(70000, ' '), 413, "payload_too_large"},
      {"number for receiver", "application/json", R"({"receiver":1})", 400, "invalid_json"},
      {"object for body", "application/json", R"({"body":{"a":1}})", 400, "invalid_json"},
      {"array", "application/json", R"([1,2])", 400, "invalid_json"},
      {"empty body", "application/json", "", 400, "invalid_json"},
      {"syntax error", "application/json", R"({"receiver":)", 400, "invalid_json"},
      {"nested thousands deep", "application/json", "{\"x\":" + std::string(60000, '['), 400, "invalid_json"},
      {"deep but closed", "application/json",
       "{\"x\":" + std::string(20000, '[') + std::string(20000, ']') + "}", 400, "invalid_json"},
  };
  for (const auto& c : cases) {
    // Cleared on each case so that the count reflects only that case.
    queue_.calls.clear();
    net::Response r = Post(c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.code.empty()) {
      EXPECT_EQ(queue_.calls.size(), 1u) << c.name;
    } else {
      EXPECT_EQ(Code(r), c.code) << c.name;
      EXPECT_TRUE(queue_.calls.empty()) << c.name;
    }
  }
}

// JSON keys match regardless of case, and unknown keys are ignored, whatever their nesting. Text
// after the top-level value is ignored too. The route submits with source "rest" and an empty
// note.
TEST_F(LocalAPIServerTest, SendDecodesLenientlyAndSubmitsAsRest) {
  queue_.result.message = Stored(7);
  net::Response r = Post(R"({"Receiver":"+491701234567","BODY":"Hallo","extra":[1,{"a":null}]} trailing junk)");
  EXPECT_EQ(r.status, 202);
  ASSERT_EQ(queue_.calls.size(), 1u);
  EXPECT_EQ(queue_.calls[0].receiver, "+491701234567");
  EXPECT_EQ(queue_.calls[0].body, "Hallo");
  EXPECT_EQ(queue_.calls[0].source, "rest");
  EXPECT_EQ(queue_.calls[0].note, "");

  // null fills nothing: the queue refuses the empty receiver.
  queue_.calls.clear();
  // A JSON null fills no field, so the empty receiver still reaches the queue. The queue's
  // validation error then becomes 422, with the English message chosen through Accept-Language.
  queue_.result = {store::Message{}, queue::MakeValidationError("invalid_receiver")};
  r = Post("null", "application/json", {{"Accept-Language", "en"}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, "{\"error\":{\"code\":\"invalid_receiver\",\"message\":\"Invalid receiver number.\"}}\n");
  ASSERT_EQ(queue_.calls.size(), 1u);
  EXPECT_EQ(queue_.calls[0].receiver, "");
}

// Checks how each submit result maps to an answer. A success gives 202 with the full message JSON,
// where the id is a string and absent optionals are null. send_unknown still gives 202 but adds
// the idempotency key. A cloud API error passes its status and message through. A store failure
// becomes 500 internal and is logged once, with the local id.
TEST_F(LocalAPIServerTest, SubmitAnswers) {
  store::Message m = Stored(42);
  m.CloudID = "c-1";
  m.Status = "failed";
  m.ErrorCode = "send_unknown";
  m.ExpiresAt = base::FromUnixMillis(1714651200000);

  queue_.result = {m, std::nullopt};
  net::Response ok = Post(R"({"receiver":"x","body":"y"})");
  EXPECT_EQ(ok.status, 202);
  EXPECT_EQ(ok.body,
            R"({"id":"42","cloud_id":"c-1","receiver":"+491701234567","status":"failed","segments":1,)"
            R"("encoding":"gsm7","price":null,"error_code":"send_unknown","note":null,"source":"rest",)"
            R"("created_at":"2024-05-01T12:00:00.123Z","updated_at":"2024-05-01T12:00:01.000Z",)"
            R"("expires_at":"2024-05-02T12:00:00.000Z"})"
            "\n");

  queue_.result = {m, queue::SendUnknownError()};
  net::Response unknown = Post(R"({"receiver":"x","body":"y"})");
  EXPECT_EQ(unknown.status, 202);
  EXPECT_EQ(Parse(unknown)["idempotency_key"], "nas-inst-42");

  queue_.result = {m, cloud::MakeAPIError({422, "invalid_number", "The cloud says no"})};
  net::Response rejected = Post(R"({"receiver":"x","body":"y"})");
  EXPECT_EQ(rejected.status, 422);
  EXPECT_EQ(Parse(rejected)["error"]["message"], "The cloud says no");

  // Collects log lines from here on. The line count is checked again after the not_configured
  // case.
  log::Capture cap;
  queue_.result = {m, queue::MakeStoreError(base::Error("store: disk full"))};
  net::Response failed = Post(R"({"receiver":"x","body":"y"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Code(failed), "internal");
  ASSERT_EQ(cap.Lines().size(), 1u);
  EXPECT_NE(cap.All().find("msg=\"localapi: submit\" err=\"queue: store: store: disk full\" local_id=42"),
            std::string::npos)
      << cap.All();

  // not_configured is not a 500, so the line count stays at one.
  queue_.result = {store::Message{}, queue::CloudNotConfiguredError()};
  EXPECT_EQ(Code(Post(R"({"receiver":"x","body":"y"})")), "not_configured");
  EXPECT_EQ(cap.Lines().size(), 1u);  // only 500s are logged
}

// Inserting seven messages gives local ids 1 through 7. A leading "+" is accepted, so "+7" finds
// 7. Zero, negative numbers, non-digits, trailing junk, 8 (no such row) and values past the int64
// range all answer 404 not_found.
TEST_F(LocalAPIServerTest, GetLooksUpLocalIDs) {
  store::Message m = Stored(0);
  ASSERT_TRUE(store_->Insert(base::Context::Background(), m).has_value());
  ASSERT_EQ(m.LocalID, 1);
  for (int i = 0; i < 6; ++i) {
    store::Message more = Stored(0);
    ASSERT_TRUE(store_->Insert(base::Context::Background(), more).has_value());
  }
  Headers auth = {{"Authorization", std::string("Bearer ") + kToken}};
  net::Response r = Do("GET", "/api/sms/1", auth);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Parse(r)["id"], "1");
  EXPECT_EQ(Parse(Do("GET", "/api/sms/+7", auth))["id"], "7");
  // 19, 20 and 21 digits: past the 64-bit range, the last two wrap around to 7.
  for (std::string id : {"0", "-4", "abc", "8", "99999999999999999999", "1x",
                         "9223372036854775808", "18446744073709551623", "184467440737095516167",
                         "-9223372036854775809"}) {
    net::Response nf = Do("GET", "/api/sms/" + id, auth);
    EXPECT_EQ(nf.status, 404) << id;
    EXPECT_EQ(Code(nf), "not_found") << id;
  }
  // The same lookup without credentials is refused before the store is read.
  EXPECT_EQ(Do("GET", "/api/sms/1").status, 401);

  // Dropping the messages table through a separate connection makes the store's lookup fail. The
  // route must then answer 500 and log "localapi: get".
  log::Capture cap;
  // Break the database behind the store's back.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "vantrel.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE messages", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  net::Response broken = Do("GET", "/api/sms/1", auth);
  EXPECT_EQ(broken.status, 500);
  EXPECT_NE(cap.All().find("localapi: get"), std::string::npos);
}

// In the GET link's query, a "+" in "to" stays a plus sign while a "+" in "text" becomes a space,
// and %21 decodes to "!". The token travels as a query parameter, and the source is "get".
TEST_F(LocalAPIServerTest, GetLinkKeepsPlusInToAndDecodesText) {
  queue_.result.message = Stored(3);
  net::Response r = Do("GET", std::string("/send?token=") + kToken + "&to=+491701234567&text=Hallo+Welt%21");
  EXPECT_EQ(r.status, 202);
  ASSERT_EQ(queue_.calls.size(), 1u);
  EXPECT_EQ(queue_.calls[0].receiver, "+491701234567");
  EXPECT_EQ(queue_.calls[0].body, "Hallo Welt!");
  EXPECT_EQ(queue_.calls[0].source, "get");

  // A garbled escape drops the value rather than storing it literally.
  queue_.calls.clear();
  // The garbled escape empties both values, yet the call still reaches the queue, which is left to
  // refuse the empty receiver.
  Do("GET", std::string("/send?token=") + kToken + "&to=%2B49170%zz&text=a%zzb");
  ASSERT_EQ(queue_.calls.size(), 1u);
  EXPECT_EQ(queue_.calls[0].receiver, "");
  EXPECT_EQ(queue_.calls[0].body, "");
}

// With the REST and GET switches off, the send, lookup, GET-link and /dsm routes all answer 404
// without asking for credentials, so no WWW-Authenticate header appears. /dsm follows the GET
// switch even though DSM is on. Health still answers, and reports configured true because an API
// key is set.
TEST_F(LocalAPIServerTest, DisabledInputsAnswer404BeforeAuth) {
  cfg_.RESTEnabled = false;
  cfg_.GETEnabled = false;
  Rebuild();
  Headers none = {};
  std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/api/sms/send"}, {"GET", "/api/sms/1"}, {"GET", "/send"},
      {"GET", std::string("/dsm?key=") + kDSMToken + "&text=x"}};
  for (const auto& [method, target] : routes) {
    net::Response r = Do(method, target, none);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(Code(r), "not_found") << target;
    EXPECT_EQ(r.headers.count("WWW-Authenticate"), 0u);
  }
  net::Response health = Do("GET", "/api/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\",\"configured\":true}\n");
  EXPECT_TRUE(queue_.calls.empty());
}

TEST_F(LocalAPIServerTest, RefusalsCarryStatusCodeAndChallenge) {
  // No token gives 401 with a Bearer challenge naming the realm.
  net::Response r = Do("POST", "/api/sms/send", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.headers.find("WWW-Authenticate")->second, "Bearer realm=\"vantrel-nas\"");

  // In lan_open mode a request from a public peer address is refused with 403 and no challenge. A
  // LAN peer whose Host is NAS.local gets through without any token.
  cfg_.AuthMode = "lan_open";
  Rebuild();
  r = Do("GET", "/send?to=1&text=x", {{"Host", "nas:3456"}}, "", "203.0.113.5:1");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Code(r), "forbidden");
  EXPECT_EQ(r.headers.count("WWW-Authenticate"), 0u);
  queue_.result.message = Stored(1);
  EXPECT_EQ(Do("GET", "/send?to=1&text=x", {{"Host", "NAS.local"}}, "", "192.168.1.9:1").status, 202);

  // An unknown method or path answers 404 not_found, not 405.
  std::vector<std::pair<std::string, std::string>> unknown = {
      {"PUT", "/api/sms/send"}, {"GET", "/other"}, {"DELETE", "/webhook"}};
  for (const auto& [method, target] : unknown) {
    net::Response nf = Do(method, target);
    EXPECT_EQ(nf.status, 404) << target;
    EXPECT_EQ(Code(nf), "not_found");
  }
}

// HEAD on the three submitting routes answers 405, with an Allow header naming the accepted
// methods. The webhook also accepts POST. The GET link answers 202 while the hooks answer 200.
TEST_F(LocalAPIServerTest, HeadNeverSubmits) {
  Headers auth = {{"Authorization", std::string("Bearer ") + kToken}};
  const std::string k = std::string("key=") + kDSMToken;
  queue_.result.message = Stored(1);
  struct Case {
    std::string target;
    std::string allow;
    int get_status;
  } cases[] = {
      {"/send?to=%2B4915112345678&text=hi", "GET", 202},
      {"/dsm?" + k + "&text=Disk%20full", "GET", 200},
      {"/webhook?" + k + "&text=Disk%20full", "GET, POST", 200},
  };
  for (const auto& c : cases) {
    net::Response r = Do("HEAD", c.target, auth);
    EXPECT_EQ(r.status, 405) << c.target;
    auto allow = r.headers.find("Allow");
    ASSERT_NE(allow, r.headers.end()) << c.target;
    EXPECT_EQ(allow->second, c.allow);
    // The same link with GET does submit.
    EXPECT_EQ(Do("GET", c.target, auth).status, c.get_status) << c.target;
  }
  // All three calls come from the follow-up GETs. None comes from a HEAD.
  EXPECT_EQ(queue_.calls.size(), 3u);
  // Routes that only read still answer HEAD.
  EXPECT_EQ(Do("HEAD", "/api/health").status, 200);
}

// The "@@TEXT@@" placeholder is skipped, and the last real text value wins. A wrong or missing key
// gives plain-text 401 without a challenge. An optional "to" must match the configured receiver:
// the national form with a space matches, while a different, ambiguous or invalid number is
// refused before the queue.
TEST_F(LocalAPIServerTest, DSMHook) {
  const std::string k = std::string("key=") + kDSMToken;
  struct Case {
    std::string name;
    std::string target;
    int status;
    std::string body;
    std::optional<std::string> submitted;  // text that reached the queue
  } cases[] = {
      {"placeholder skipped", "/dsm?" + k + "&text=@@TEXT@@&text=Disk%20full", 200, "OK", "Disk full"},
      {"last real text wins", "/dsm?" + k + "&text=a&text=b&text=@@TEXT@@", 200, "OK", "b"},
      {"wrong key", "/dsm?key=dsm_wrong&text=x", 401, "unauthorized", std::nullopt},
      {"no key", "/dsm?text=x", 401, "unauthorized", std::nullopt},
      {"matching to", "/dsm?" + k + "&to=0170%201234567&text=x", 200, "OK", "x"},
      {"mismatching to", "/dsm?" + k + "&to=01709999999&text=x", 422, "receiver_mismatch", std::nullopt},
      {"ambiguous to", "/dsm?" + k + "&to=1701234567&text=x", 422, "ambiguous_receiver", std::nullopt},
      {"invalid to", "/dsm?" + k + "&to=abc&text=x", 422, "invalid_receiver", std::nullopt},
  };
  // One preset result serves every case. Successful cases must submit the text to kDSMReceiver
  // with source "dsm".
  queue_.result.message = Stored(5);
  for (const auto& c : cases) {
    queue_.calls.clear();
    net::Response r = Do("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.headers.find("Content-Type")->second, "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(r.headers.count("WWW-Authenticate"), 0u) << c.name;
    if (c.submitted) {
      ASSERT_EQ(queue_.calls.size(), 1u) << c.name;
      EXPECT_EQ(queue_.calls[0].body, *c.submitted) << c.name;
      EXPECT_EQ(queue_.calls[0].receiver, kDSMReceiver) << c.name;
      EXPECT_EQ(queue_.calls[0].source, "dsm") << c.name;
    } else {
      EXPECT_TRUE(queue_.calls.empty()) << c.name;
    }
  }

  // How queue and cloud errors map to the hook's status and code word. send_unknown still answers
  // 202. A cloud 500 becomes 502 cloud_error, and a cloud 429 keeps both its status and its code.
  struct Outcome {
    std::optional<base::Error> err;
    int status;
    std::string body;
  } outcomes[] = {
      {queue::MakeValidationError("body_empty"), 400, "body_empty"},
      {queue::SendUnknownError(), 202, "send_unknown"},
      {queue::CloudUnreachableError(), 503, "cloud_unreachable"},
      {cloud::MakeAPIError({500, "x", "y"}), 502, "cloud_error"},
      {cloud::MakeAPIError({429, "rate_limited", "slow down"}), 429, "rate_limited"},
      {queue::MakeStoreError(base::Error("store: x")), 500, "internal"},
  };
  log::Capture cap;
  for (const auto& o : outcomes) {
    queue_.result = {Stored(5), o.err};
    net::Response r = Do("GET", "/dsm?" + k + "&text=@@TEXT@@");
    EXPECT_EQ(r.status, o.status) << o.body;
    EXPECT_EQ(r.body, o.body);
  }

  // An empty DSM receiver switches the hook off, even with DSM enabled, giving a plain-text
  // "not_found".
  cfg_.DSMReceiver = "";
  Rebuild();
  net::Response off = Do("GET", "/dsm?" + k + "&text=x");
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, "not_found");
}

// Every case answers 200 and submits exactly once, even when the text comes out empty. In JSON, a
// blank or non-string value is skipped and msg is taken before body. A title is prefixed with ": "
// unless the text already starts with it, and a title alone is used as the text. Anything that is
// not an object, or does not parse, gives an empty text. Form bodies take text over message. Plain
// bodies are trimmed. A query text beats the body, and GET ignores the body.
TEST_F(LocalAPIServerTest, WebhookTextSources) {
  queue_.result.message = Stored(5);
  const std::string bearer = std::string("Bearer ") + kDSMToken;
  struct Case {
    std::string name;
    std::string method, target, content_type, body;
    std::string want;
  } cases[] = {
      {"title prefix of text", "POST", "/webhook", "application/json",
       R"({"title":"Backup","message":"Backup failed"})", "Backup failed"},
      {"title joined", "POST", "/webhook", "application/json; charset=utf-8",
       R"({"title":"NAS","text":"Disk full"})", "NAS: Disk full"},
      {"key order and blank values", "POST", "/webhook", "application/json",
       R"({"text":"  ","message":5,"msg":" m ","body":"b"})", "m"},
      {"only a title", "POST", "/webhook", "application/json", R"({"title":"T","text":null})", "T"},
      {"not an object", "POST", "/webhook", "application/json", R"(["text"])", ""},
      {"trailing garbage", "POST", "/webhook", "application/json", R"({"text":"a"} x)", ""},
      {"deep nesting", "POST", "/webhook", "application/json", "{\"a\":" + std::string(50000, '['), ""},
      {"form", "POST", "/webhook", "application/x-www-form-urlencoded", "message=hi", "hi"},
      {"form text first", "POST", "/webhook", "application/x-www-form-urlencoded", "message=m&text=t+1", "t 1"},
      {"form bad escape", "POST", "/webhook", "application/x-www-form-urlencoded", "text=%zz", ""},
      {"plain", "POST", "/webhook", "text/plain", "  hello  ", "hello"},
      {"no media type", "POST", "/webhook", "", "\thello\n", "hello"},
      {"query text wins", "POST", "/webhook?text=abc", "text/plain", "ignored", "abc"},
      {"GET ignores the body", "GET", "/webhook?text=", "text/plain", "ignored", ""},
      {"too large", "POST", "/webhook", "text/plain", std::string(70000, 'a'), ""},
  };
  for (const auto& c : cases) {
    queue_.calls.clear();
    // Built by hand so that body_too_large can be set: an oversized body is cleared and flagged,
    // and the webhook then finds no text.
    net::Request r = MakeRequest(c.method, c.target, {{"Authorization", bearer}}, c.body);
    if (!c.content_type.empty()) {
      r.headers.emplace("Content-Type", c.content_type);
    }
    r.body_too_large = r.body.size() > 65536;
    if (r.body_too_large) {
      r.body.clear();
    }
    auto m = router_->Find(r.method, r.path);
    net::Response resp = RunRoute(m, r);
    EXPECT_EQ(resp.status, 200) << c.name;
    ASSERT_EQ(queue_.calls.size(), 1u) << c.name;
    EXPECT_EQ(queue_.calls[0].body, c.want) << c.name;
    EXPECT_EQ(queue_.calls[0].source, "dsm") << c.name;
  }

  // The key parameter takes precedence over a bearer token.
  EXPECT_EQ(Do("GET", "/webhook?key=wrong&text=x", {{"Authorization", bearer}}).status, 401);
  // A "token" query parameter is accepted as well. The failing case above shows that a "key"
  // parameter is tried before the bearer token.
  EXPECT_EQ(Do("GET", std::string("/webhook?token=") + kDSMToken + "&text=x").status, 200);
  // The webhook keeps answering when the GET link is switched off.
  cfg_.GETEnabled = false;
  Rebuild();
  EXPECT_EQ(Do("GET", std::string("/webhook?key=") + kDSMToken + "&text=x").status, 200);
}

// The exception from the fake queue reaches Recoverer. It answers a generic 500 and logs the
// exception's text together with the request path.
TEST_F(LocalAPIServerTest, FaultInHandlerAnswers500AndIsLogged) {
  log::Capture cap;
  queue_.throw_ = true;
  net::Response r = Post(R"({"receiver":"x","body":"y"})", "application/json", {{"Accept-Language", "en"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":{\"code\":\"internal\",\"message\":\"Internal error.\"}}\n");
  EXPECT_NE(cap.All().find("msg=\"localapi: panic\" panic=\"submitter exploded\" path=/api/sms/send"),
            std::string::npos)
      << cap.All();
}

// DSMTemplate puts brackets around an IPv6 host and form-encodes the key: a space becomes "+", and
// "&" and "=" are percent-escaped. HostPort keeps a host that is already bracketed, and an empty
// host leaves only ":port". FmtTime renders UTC with milliseconds.
TEST(MessageJSONTest, TemplatesAndHostPort) {
  EXPECT_EQ(DSMTemplate("fd00::5", 8080, "a b"), "http://[fd00::5]:8080/dsm?key=a+b");
  EXPECT_EQ(DSMTemplate("192.168.1.2", 8080, "a b"), "http://192.168.1.2:8080/dsm?key=a+b");
  EXPECT_EQ(DSMTemplate("nas", 3456, "dsm_x&y=z"), "http://nas:3456/dsm?key=dsm_x%26y%3Dz");
  EXPECT_EQ(HostPort("[::1]", 1), "[::1]:1");
  EXPECT_EQ(HostPort("", 80), ":80");
  EXPECT_EQ(FmtTime(base::FromUnixMillis(0)), "1970-01-01T00:00:00.000Z");
}

// When DumpPlain gives a text, it must match nlohmann's compact dump with the replace error
// handler exactly. sparse covers absent optionals, empty strings and a negative segment count.
TEST(MessageJSONTest, DirectTextIsTheTreesDumpOrLeftToIt) {
  MessageJSON full;
  full.id = "42";
  full.cloud_id = "msg_1";
  full.receiver = "+491701234567";
  full.status = "sent";
  full.segments = 3;
  full.encoding = "GSM-7";
  full.price = "0.07";
  full.error_code = "E1";
  full.note = "a note/with (symbols) & more {}:,";
  full.source = "rest";
  full.created_at = "2024-05-01T12:00:00.000Z";
  full.updated_at = "2024-05-01T12:00:01.000Z";
  full.expires_at = "2024-05-02T12:00:00.000Z";
  full.idempotency_key = "k-1";
  MessageJSON sparse;  // every optional absent, empty texts, no key
  sparse.segments = -1;

  for (const MessageJSON& j : {full, sparse}) {
    auto text = j.DumpPlain();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, j.Encode().dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  // Texts that need escaping (or replacing) are left to the tree.
  for (std::string odd :
       {"quote \"", "back\\slash", "line\nbreak", "tab\t", "\x7f", "caf\xc3\xa9", "bad \xff"}) {
    // Quotes, backslashes, control characters, DEL, valid non-ASCII UTF-8 and invalid bytes, in
    // either the note or the key, make DumpPlain return nullopt, so encoding falls back to the
    // tree.
    MessageJSON j = full;
    j.note = odd;
    EXPECT_FALSE(j.DumpPlain().has_value()) << odd;
    j = full;
    j.idempotency_key = odd;
    EXPECT_FALSE(j.DumpPlain().has_value()) << odd;
  }
}

}  // namespace
}  // namespace vantrel::localapi
