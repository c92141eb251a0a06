/*
 * Unit and handler tests for the self test. FakeHTTP records each request and its deadline and
 * returns a preset answer, and Greeter is a one-connection loopback server for the SMTP probe.
 * FakeInterfaces supplies the MQTT record. The table-driven cases cover masking, the request each
 * input sends, how answer statuses map to codes, which switches stop a probe before anything is
 * sent, and the /selftest handler's masking and input errors.
 */
#include "admin/control/selftest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "admin/control/fixture_for_tests.hpp"
#include "base/utf8.hpp"
#include "net/test_socket.hpp"

namespace vantrel::control {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::kDSMToken;
using testing::kToken;

// The same three bytes as the ellipsis that MaskToken and RedactSecrets insert.
const std::string kEll = "\xE2\x80\xA6";

// Records the request and answers with a preset response or error.
class FakeHTTP : public net::HttpClient {
 public:
  // Keeps every request, so a test can assert how many were sent, and the deadline of the last
  // call.
  base::Result<net::ClientResponse> Do(const base::Context& ctx,
                                       const net::ClientRequest& req) override {
    requests.push_back(req);
    deadline = ctx.Deadline();
    return answer;
  }
  std::vector<net::ClientRequest> requests;
  std::optional<base::Context::SteadyTime> deadline;
  // The default answer, 422, is the ok status for the rest and get probes.
  base::Result<net::ClientResponse> answer = net::ClientResponse{422, {}, "{}"};
};

net::ClientResponse Answer(int status, std::string body) { return {status, {}, std::move(body)}; }

TEST(SelfTestTest, MaskAndRedact) {
  EXPECT_EQ(MaskToken("nas_abcdefgh"), "nas_" + kEll + "efgh");
  EXPECT_EQ(MaskToken("1234567"), kEll);

  config::Config c = testing::BaseConfig();
  // The space and "!" make the query-escaped form of the key differ from the plain one.
  c.APIKey = "secret key!";
  c.MQTT.Pass = "abc";  // too short to be searched for
  struct Case {
    std::string in;
    std::string want;
  };
  // "password=abcdefgh" keeps abcd and efgh, while "key=abc" is too short and becomes the ellipsis
  // alone. The plain and escaped API keys both go. "monkey=" is no pair because of the word
  // boundary, "pass=abc" is masked by the pattern rather than by MQTT.Pass, and an already masked
  // value stays as it is.
  for (const Case& t : std::vector<Case>{
           {"", ""},
           {"password=abcdefgh&a=1", "password=abcd" + kEll + "efgh&a=1"},
           {"key=abc&x", "key=" + kEll + "&x"},
           {"Bearer " + std::string(kToken), "Bearer nas_" + kEll + "stuv"},
           {"?key=" + std::string(kDSMToken) + "&text=", "?key=dsm_" + kEll + "stuv&text="},
           {"api said: secret key! and secret+key%21", "api said: " + kEll + " and " + kEll},
           {R"({"Token=verylongvalue"})", R"({"Token=very)" + kEll + R"(alue"})"},
           {"monkey=bananas1 pass=abc", "monkey=bananas1 pass=" + kEll},
           {"secret=abcd" + kEll + "wxyz", "secret=abcd" + kEll + "wxyz"},
       }) {
    EXPECT_EQ(RedactSecrets(t.in, c), t.want) << t.in;
  }
}

TEST(SelfTestTest, HTTPProbes) {
  config::Config c = testing::BaseConfig();
  // DSM is switched on so that the dsm and webhook probes are actually sent.
  c.DSMEnabled = true;
  c.DSMReceiver = "+491701234567";
  struct Case {
    const char* input;
    std::string auth_mode;
    std::string method, url, shown;
  };
  const std::string base = "http://127.0.0.1:3456";
  // Each case names the input, the auth mode, the method and URL actually sent, and the masked
  // text shown.
  for (const Case& t : std::vector<Case>{
           {"rest", "token", "POST", base + "/api/sms/send",
            "POST /api/sms/send\nContent-Type: application/json\nAuthorization: Bearer nas_" +
                kEll + "stuv\n\n{\"receiver\":\"\",\"body\":\"\"}"},
           {"rest", "lan_open", "POST", base + "/api/sms/send",
            "POST /api/sms/send\nContent-Type: application/json\n\n{\"receiver\":\"\",\"body\":\"\"}"},
           {"get", "token", "GET", base + "/send?token=" + kToken + "&to=&text=",
            "GET /send?token=nas_" + kEll + "stuv&to=&text="},
           {"get", "lan_open", "GET", base + "/send?to=&text=", "GET /send?to=&text="},
           {"dsm", "token", "GET", base + "/dsm?key=" + kDSMToken + "&text=",
            "GET /dsm?key=dsm_" + kEll + "stuv&text="},
           {"webhook", "token", "GET", base + "/webhook?key=" + kDSMToken + "&text=",
            "GET /webhook?key=dsm_" + kEll + "stuv&text="},
       }) {
    c.AuthMode = t.auth_mode;
    FakeHTTP http;
    SelfTest r = SelfTestHTTP(base::Context::Background(), http, "127.0.0.1", c, t.input);
    ASSERT_EQ(http.requests.size(), 1u) << t.input;
    EXPECT_EQ(http.requests[0].cut_body_at, kSelfTestBodyCap);
    EXPECT_EQ(http.requests[0].method, t.method);
    EXPECT_EQ(http.requests[0].url, t.url);
    EXPECT_EQ(r.Request, t.shown);
    if (t.input == std::string("rest")) {
      EXPECT_EQ(http.requests[0].body, R"({"receiver":"","body":""})");
      bool has_auth = false;
      for (const auto& [k, v] : http.requests[0].headers) {
        // Looks for the exact unmasked bearer header, which must be present only in token mode.
        has_auth |= k == "Authorization" && v == std::string("Bearer ") + kToken;
      }
      EXPECT_EQ(has_auth, t.auth_mode == "token");
    }
  }
  FakeHTTP http;
  (void)SelfTestHTTP(base::Context::Background(), http, "::1", c, "get");
  // An IPv6 host is bracketed in the URL.
  EXPECT_EQ(http.requests[0].url.substr(0, 18), "http://[::1]:3456/");
  // The gateway answers the probe in the administrator's language.
  auto language = [](const net::ClientRequest& req) {
    std::string v;
    for (const auto& [k, val] : req.headers) {
      v += k == "Accept-Language" ? val : "";
    }
    return v;
  };
  // Without an Accept-Language argument, no such header is added.
  EXPECT_EQ(language(http.requests[0]), "");
  (void)SelfTestHTTP(base::Context::Background(), http, "::1", c, "get", "", "en");
  EXPECT_EQ(language(http.requests[1]), "en");
}

TEST(SelfTestTest, HTTPOutcomes) {
  config::Config c = testing::BaseConfig();
  c.DSMEnabled = true;
  c.DSMReceiver = "+491701234567";
  struct Case {
    const char* input;
    base::Result<net::ClientResponse> answer;
    std::string code;
    int http_status;
  };
  // Pairs each fake answer with the expected code and HTTP status. A transport error leaves the
  // status at 0 and reports "not_running".
  for (const Case& t : std::vector<Case>{
           {"rest", Answer(422, "  {\"error\":{}}\n"), "ok", 422},
           {"get", Answer(422, ""), "ok", 422},
           {"dsm", Answer(400, "body_empty"), "ok", 400},
           {"dsm", Answer(422, ""), "unexpected", 422},
           {"rest", Answer(401, ""), "token_rejected", 401},
           {"rest", Answer(403, ""), "blocked", 403},
           {"webhook", Answer(404, "not_found"), "disabled", 404},
           {"rest", Answer(200, ""), "unexpected", 200},
           {"rest", base::Fail(base::Error("POST http://127.0.0.1:3456/api/sms/send: refused")),
            "not_running", 0},
           {"rest", base::Fail(base::DeadlineError()), "not_running", 0},
       }) {
    FakeHTTP http;
    http.answer = t.answer;
    // A deadline is set so that the check below proves ctx reaches the client unchanged.
    base::Context ctx = base::Context::Background().WithTimeout(kSelfTestTimeout);
    SelfTest r = SelfTestHTTP(ctx, http, "127.0.0.1", c, t.input);
    EXPECT_EQ(r.Code, t.code) << t.input << " " << t.http_status;
    EXPECT_EQ(r.OK, t.code == "ok");
    EXPECT_EQ(r.HTTPStatus, t.http_status);
    EXPECT_EQ(http.deadline, ctx.Deadline());
    if (t.answer) {
      // Answers come back trimmed; errors show their text.
      EXPECT_EQ(r.Response, std::string(base::TrimSpace(t.answer->body)));
    } else {
      EXPECT_EQ(r.Response, t.answer.error().Text());
    }
  }

  // A long answer is cut to what the self test reads.
  FakeHTTP http;
  // FakeHTTP ignores cut_body_at, so the 5000 bytes are cut to 2048 by SelfTestHTTP itself.
  http.answer = Answer(500, std::string(5000, 'x'));
  EXPECT_EQ(SelfTestHTTP(base::Context::Background(), http, "127.0.0.1", c, "rest").Response.size(),
            kSelfTestBodyCap);
}

TEST(SelfTestTest, AnUnservedRESTPortIsNotProbed) {
  // Whatever else holds the port must not be handed the tokens.
  config::Config c = testing::BaseConfig();
  c.DSMEnabled = true;
  c.DSMReceiver = "+491701234567";
  for (const char* input : {"rest", "get", "dsm", "webhook"}) {
    FakeHTTP http;
    // All four HTTP inputs probe the REST port, so all of them are held back.
    SelfTest r = SelfTestHTTP(base::Context::Background(), http, "127.0.0.1", c, input,
                              "rest: port 3456 is not available: address in use");
    EXPECT_EQ(r.Code, "not_running") << input;
    EXPECT_EQ(r.Response, "rest: port 3456 is not available: address in use") << input;
    // The request is still shown, though it is never sent.
    EXPECT_FALSE(r.Request.empty()) << input;
    EXPECT_TRUE(http.requests.empty()) << input;
  }
}

TEST(SelfTestTest, SwitchedOffInputsSendNothing) {
  struct Case {
    const char* input;
    std::function<void(config::Config&)> change;
    const char* code;
  };
  // dsm and webhook start out disabled with BaseConfig; the last case shows that dsm needs the GET
  // switch too.
  for (const Case& t : std::vector<Case>{
           {"rest", [](config::Config& c) { c.RESTEnabled = false; }, "disabled"},
           {"get", [](config::Config& c) { c.GETEnabled = false; }, "disabled"},
           {"dsm", [](config::Config&) {}, "disabled"},
           {"webhook", [](config::Config&) {}, "disabled"},
           {"dsm",
            [](config::Config& c) {
              c.DSMEnabled = true;
              c.GETEnabled = false;
            },
            "get_disabled"},
       }) {
    config::Config c = testing::BaseConfig();
    t.change(c);
    FakeHTTP http;
    SelfTest r = SelfTestHTTP(base::Context::Background(), http, "127.0.0.1", c, t.input);
    EXPECT_EQ(r.Code, t.code) << t.input;
    EXPECT_TRUE(http.requests.empty()) << t.input;
    // Only the three fixed keys appear, since Request, HTTPStatus and Response stay empty.
    EXPECT_EQ(ToJSON(r).dump(), std::string(R"({"input":")") + t.input +
                                    R"(","ok":false,"code":")" + t.code + R"("})");
  }
}

// A loopback listener that greets each connection with a fixed text and records what it got.
class Greeter {
 public:
  // Binds loopback with port 0 so the system picks a free port, then reads the port back with
  // getsockname. The thread serves exactly one connection: it sends the greeting, waits up to 5 s
  // for up to 64 bytes, then closes.
  explicit Greeter(std::string greeting) : greeting_(std::move(greeting)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        return;
      }
      ::send(c, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[64];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      received_ = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
      ::close(c);
    });
  }
  ~Greeter() {
    Stop();
    ::close(fd_);
  }
  int Port() const { return port_; }
  // What the client sent before it closed.
  std::string Received() {
    Stop();
    return received_;
  }

 private:
  std::string greeting_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string received_;

  // shutdown on the listening socket makes a pending accept fail, so join returns even when no
  // client ever connected.
  void Stop() {
    if (thread_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);  // ends a pending accept
      thread_.join();
    }
  }
};

TEST(SelfTestTest, SMTPGreeting) {
  config::Config c = testing::BaseConfig();
  base::Context ctx = base::Context::Background().WithTimeout(kSelfTestTimeout);
  // With SMTPEnabled off, nothing is dialled.
  EXPECT_EQ(SelfTestSMTP(ctx, DialTCP, "127.0.0.1", c).Code, "disabled");
  c.SMTPEnabled = true;

  Greeter smtp("220 nas ESMTP ready\r\n");
  c.SMTPPort = smtp.Port();
  SelfTest r = SelfTestSMTP(ctx, DialTCP, "127.0.0.1", c);
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Code, "ok");
  EXPECT_EQ(r.Request, "TCP 127.0.0.1:" + std::to_string(smtp.Port()) + "\nQUIT");
  EXPECT_EQ(r.Response, "220 nas ESMTP ready");
  EXPECT_EQ(smtp.Received(), "QUIT\r\n");

  // A non-SMTP greeting does not start with "220", so the probe reports unexpected and shows the
  // line.
  Greeter http("HTTP/1.1 400 Bad Request\r\n");
  c.SMTPPort = http.Port();
  r = SelfTestSMTP(ctx, DialTCP, "127.0.0.1", c);
  EXPECT_EQ(r.Code, "unexpected");
  EXPECT_EQ(r.Response, "HTTP/1.1 400 Bad Request");

  // The Greeter is destroyed at once, closing its socket, so dialling its port is expected to
  // fail.
  int closed_port = 0;
  {
    Greeter gone("");
    closed_port = gone.Port();
  }
  c.SMTPPort = closed_port;
  r = SelfTestSMTP(ctx, DialTCP, "127.0.0.1", c);
  EXPECT_EQ(r.Code, "not_running");
  EXPECT_THAT(r.Response, HasSubstr("dial tcp 127.0.0.1:" + std::to_string(closed_port)));

  // A peer that connects but never greets: the read ends at the deadline.
  class Silent : public Conn {
   public:
    // Returns an incomplete line and checks that the deadline is at most kSelfTestTimeout away.
    Line ReadLine(Deadline deadline, size_t) override {
      EXPECT_LE(deadline - std::chrono::steady_clock::now(), kSelfTestTimeout);
      return {"22", false};
    }
    base::Status Write(std::string_view, Deadline) override { return {}; }
  };
  DialFn silent = [](const base::Context&, const std::string&,
                     int) -> base::Result<std::unique_ptr<Conn>> {
    return std::make_unique<Silent>();
  };
  // c still names closed_port, and the IPv6 host is bracketed in Request.
  r = SelfTestSMTP(ctx, silent, "::1", c);
  EXPECT_EQ(r.Code, "unexpected");
  EXPECT_EQ(r.Request, "TCP [::1]:" + std::to_string(closed_port) + "\nQUIT");
}

TEST(SelfTestTest, MQTTFromTheListenerStatus) {
  testing::FakeInterfaces ifaces;
  config::Config c = testing::BaseConfig();
  // FakeInterfaces builds the mqtt record from c, so each change to c or to the fake's fields
  // shows up in the next SelfTestMQTT.
  EXPECT_EQ(SelfTestMQTT(ifaces.Status(c), c).Code, "disabled");
  c.MQTT.Enabled = true;
  SelfTest r = SelfTestMQTT(ifaces.Status(c), c);
  EXPECT_EQ(r.Code, "no_broker");
  EXPECT_EQ(r.Request, "CONNECT ");
  c.MQTT.Broker = "tcp://broker:1883";
  r = SelfTestMQTT(ifaces.Status(c), c);
  EXPECT_EQ(r.Code, "not_connected");
  EXPECT_EQ(r.Request, "CONNECT tcp://broker:1883");
  // No error text is shown while none is set.
  EXPECT_EQ(r.Response, "");
  ifaces.mqtt_error = "connection refused: not authorized";
  r = SelfTestMQTT(ifaces.Status(c), c);
  EXPECT_EQ(r.Code, "not_connected");
  EXPECT_EQ(r.Response, "connection refused: not authorized");
  ifaces.mqtt_error.clear();
  ifaces.mqtt_connected = true;
  r = SelfTestMQTT(ifaces.Status(c), c);
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Code, "ok");
}

class ControlSelfTestTest : public testing::ControlTest {
 protected:
  // self_test_http_ must be set before ControlTest::SetUp, which calls Rebuild and hands it to the
  // server.
  void SetUp() override {
    http_ = std::make_shared<FakeHTTP>();
    self_test_http_ = http_;
    ControlTest::SetUp();
  }
  std::shared_ptr<FakeHTTP> http_;
};

TEST_F(ControlSelfTestTest, HandlerMasksSecretsAndRefusesUnknownInputs) {
  // The answer echoes the token and the API key; the handler's output must mask both, while the
  // request itself still carries the token.
  http_->answer = Answer(401, std::string("wrong token ") + kToken + " key=" + testing::kAPIKey);
  net::Response r = Do("POST", "/selftest", R"({"input":"get"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, Not(HasSubstr(kToken)));
  EXPECT_THAT(r.body, Not(HasSubstr(testing::kAPIKey)));
  Json j = Body(r);
  EXPECT_EQ(j["code"], "token_rejected");
  EXPECT_EQ(j["http_status"], 401);
  // Matches what RedactSecrets gives: the first pass turns the token into "nas_…stuv" and the API
  // key into "…". The pattern then finds "key=…", whose value holds the ellipsis, and keeps it as
  // it is.
  EXPECT_EQ(j["response"], "wrong token nas_" + kEll + "stuv key=" + kEll);
  ASSERT_EQ(http_->requests.size(), 1u);
  EXPECT_THAT(http_->requests[0].url, HasSubstr(kToken));  // the real request carries it
  ASSERT_TRUE(http_->deadline.has_value());
  // The handler bounds the probe by kSelfTestTimeout.
  EXPECT_LE(*http_->deadline - std::chrono::steady_clock::now(), kSelfTestTimeout);

  struct Case {
    std::string body;
    int status;
    const char* code;
  };
  // An unknown or missing input is invalid_input, while a non-string input, a non-object body and
  // broken JSON are invalid_json. 65537 spaces exceed the body limit Do applies, which gives 413.
  for (const Case& t : std::vector<Case>{
           {R"({"input":"foo"})", 400, "invalid_input"},
           {R"({})", 400, "invalid_input"},
           {R"({"input":7})", 400, "invalid_json"},
           {"[]", 400, "invalid_json"},
           {"{", 400, "invalid_json"},
           {std::string(65537, ' '), 413, "payload_too_large"},
       }) {
    r = Do("POST", "/selftest", t.body);
    EXPECT_EQ(r.status, t.status) << t.body.substr(0, 40);
    EXPECT_EQ(Code(r), t.code) << t.body.substr(0, 40);
  }
  // Only the first value counts, whatever follows it.
  EXPECT_EQ(Do("POST", "/selftest", R"({"input":"mqtt"} trailing)").status, 200);
}

}  // namespace
}  // namespace vantrel::control
