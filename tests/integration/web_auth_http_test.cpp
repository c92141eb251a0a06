// The web-interface server's login API and control gate over real loopback HTTP: first-run
// setup with and without the code, the failed-attempt limiter under a flood of forged
// addresses, sessions and CSRF tokens, password changes and the environment locks.
#include <gmock/gmock.h>

#include <algorithm>
#include <thread>

#include "admin/limiter.hpp"
#include "base/log.hpp"
#include "web_http_fixture.hpp"

namespace vantrel::web::testing {
namespace {

using ::testing::HasSubstr;

std::string SetupBody(std::string_view code, std::string_view password = "a fine new password") {
  return Json{{"password", password}, {"code", code}}.dump();
}

TEST_F(WebServerTest, SetupNeedsTheCodeUnlessTheClientIsThisMachine) {
  struct Case {
    std::string name;
    bool in_container;
    std::string forwarded;  // X-Forwarded-For sent by the loopback peer, "" for none
    bool needs_code;
  };
  const Case cases[] = {
      {"this machine", false, "", false},
      {"container", true, "", true},
      {"proxy for a neighbour", false, "192.168.1.20", true},
      {"proxy for this machine", false, "203.0.113.5, 127.0.0.1", false},
      {"proxy sending garbage", false, "unknown", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Restarting per case gives every case an unconfigured auth store and its own setup count.
    Start({.password = false, .env = {}, .in_container = tc.in_container});
    Headers h;
    if (!tc.forwarded.empty()) {
      h.emplace_back("X-Forwarded-For", tc.forwarded);
    }
    // The state endpoint must report the same decision that the setup route applies below.
    EXPECT_EQ(Do("GET", "/api/auth/state", h).JSON()["setup_code_required"], tc.needs_code);
    // An empty code succeeds only where no code is needed, so `without` either finishes setup or
    // is refused.
    Answer without = Do("POST", "/api/auth/setup", h, SetupBody(""));
    EXPECT_EQ(without.status, tc.needs_code ? 403 : 200);
    if (tc.needs_code) {
      EXPECT_EQ(without.Code(), "setup_code");
      // Typed in lower case with blanks for dashes.
      Answer with = Do("POST", "/api/auth/setup", h, SetupBody(" abcd efgh jklm "));
      EXPECT_EQ(with.status, 200) << with.body;
    }
    // Exactly one setup succeeds per case, either the codeless one or the coded retry, never both.
    EXPECT_EQ(setup_done_, 1);
    EXPECT_TRUE(auth_->Configured());
    // Once a password exists, even the correct code is refused, so setup cannot overwrite the
    // password.
    EXPECT_EQ(Do("POST", "/api/auth/setup", h, SetupBody(kSetupCode)).Code(), "already_set_up");
  }
}

// The request is built by hand and handed straight to the route handler, bypassing the listener.
TEST_F(WebServerTest, SetupFromANeighbourForgingLoopbackNeedsTheCode) {
  Start({.password = false, .env = {}, .in_container = false});
  // No neighbour can reach a loopback listener, so its request goes straight to the route.
  net::Request r;
  r.method = "POST";
  r.path = "/api/auth/setup";
  r.peer = "192.168.1.20:40000";
  r.headers = {{"Host", "127.0.0.1"},
               {"Content-Type", "application/json"},
               {"X-Forwarded-For", "127.0.0.1"}};
  r.body = SetupBody("");
  auto match = web_->Router()->Find(r.method, r.path);
  ASSERT_NE(match.handler, nullptr);
  net::Response resp = (*match.handler)(r);
  EXPECT_EQ(resp.status, 403);
  EXPECT_THAT(resp.body, HasSubstr("setup_code"));
  // The refused attempt must leave the server unconfigured.
  EXPECT_FALSE(auth_->Configured());
}

TEST_F(WebServerTest, SetupRefusalsAndItsLogLines) {
  // Running in a container makes the code mandatory even from loopback, so every failure below
  // comes from the code or body checks.
  Start({.password = false, .env = {}, .in_container = true});
  log::Capture logs;
  // The media-type check fires before the code is looked at: the correct code still gets 415.
  EXPECT_EQ(
      Do("POST", "/api/auth/setup", {{"Content-Type", "text/plain"}}, SetupBody(kSetupCode)).status,
      415);
  // A truncated JSON body is rejected as invalid_json.
  EXPECT_EQ(Do("POST", "/api/auth/setup", {}, "{\"password\":").Code(), "invalid_json");
  // The right code with a too-short password is refused on strength.
  EXPECT_EQ(Do("POST", "/api/auth/setup", {}, SetupBody(kSetupCode, "short")).Code(),
            "weak_password");
  // Five wrong codes from one forwarded address use up that client's allowance; each is still
  // answered with setup_code.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Do("POST", "/api/auth/setup", {{"X-Forwarded-For", "10.3.3.3"}},
                 SetupBody("WRONG-CODE-0000"))
                  .Code(),
              "setup_code");
  }
  // Ten milliseconds after the fifth failure the wait is still reported as 900 seconds. So a wait
  // of just under 900 seconds is rounded up, not down.
  clock_.Advance(std::chrono::milliseconds(10));
  // The sixth try is refused before the code is even compared, right code or not.
  Answer limited =
      Do("POST", "/api/auth/setup", {{"X-Forwarded-For", "10.3.3.3"}}, SetupBody(kSetupCode));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.Header("retry-after"), "900");
  // Failures are logged at WARN with the client address taken from the forwarded header.
  EXPECT_THAT(logs.All(),
              HasSubstr(R"(level=WARN msg="bridge: wrong setup code" client=10.3.3.3)"));

  // Two first-run requests at once: exactly one sets the password.
  std::vector<int> statuses(2);
  // Each thread writes only its own slot in `statuses`, so the two results need no lock.
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back(
        [&, i] { statuses[i] = Do("POST", "/api/auth/setup", {}, SetupBody(kSetupCode)).status; });
  }
  for (auto& t : threads) {
    t.join();
  }
  // Arrival order is unknown, so the statuses are sorted before comparing.
  std::sort(statuses.begin(), statuses.end());
  // The loser gets 409 rather than overwriting the winner's password.
  EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
  EXPECT_EQ(setup_done_, 1);
  // No forwarded header was sent, so the logged client is the loopback peer itself.
  EXPECT_THAT(logs.All(),
              HasSubstr(R"(level=INFO msg="bridge: admin password set" client=127.0.0.1)"));
  // wrong_password, not setup_required, proves a password is now stored.
  EXPECT_EQ(Do("POST", "/api/auth/login", {}, R"({"password":"x"})").Code(), "wrong_password");
}

TEST_F(WebServerTest, LoginRefusalsAndTheLimiter) {
  // With no password configured, login answers setup_required instead of checking anything.
  Start({.password = false, .env = {}, .in_container = false});
  EXPECT_EQ(Do("POST", "/api/auth/login", {}, Json{{"password", kPassword}}.dump()).Code(),
            "setup_required");

  // Start with no arguments gives a server whose password is kPassword, used by the logins below.
  Start();
  log::Capture logs;
  const Headers me{{"X-Forwarded-For", "10.1.1.1"}};
  EXPECT_EQ(Do("POST", "/api/auth/login", {{"Content-Type", "text/plain"}}, "{}").Code(),
            "unsupported_media_type");
  // A 5000-character password value is refused as invalid_json before any password check.
  EXPECT_EQ(
      Do("POST", "/api/auth/login", {}, R"({"password":")" + std::string(5000, 'x') + "\"}").Code(),
      "invalid_json");
  for (int i = 0; i < 5; ++i) {
    Answer a = Do("POST", "/api/auth/login", me, R"({"password":"not it"})");
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.Code(), "wrong_password");
  }
  EXPECT_THAT(logs.All(), HasSubstr(R"(level=WARN msg="bridge: failed login" client=10.1.1.1)"));
  clock_.Advance(std::chrono::milliseconds(10));
  // The sixth attempt is refused whether the password is wrong or right, and no session cookie is
  // issued.
  for (std::string_view password : {std::string_view("not it"), kPassword}) {
    Answer a = Do("POST", "/api/auth/login", me, Json{{"password", password}}.dump());
    EXPECT_EQ(a.status, 429);
    EXPECT_EQ(a.Code(), "too_many_attempts");
    EXPECT_EQ(a.Header("retry-after"), "900");
    EXPECT_FALSE(a.Has("set-cookie"));
  }
  // After the full fifteen minutes (900 seconds) the block lapses and the same address can log in.
  clock_.Advance(std::chrono::minutes(15));
  LogIn("10.1.1.1");
}

TEST_F(WebServerTest, WrongLoginsAtOnceAreLimitedLikeOneAfterAnother) {
  Start();
  // Slow checks, so that every request arrives while the first ones are still being checked.
  auth_->SetVerifyHookForTests([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
  std::vector<int> statuses(20);
  {
    // std::jthread joins on destruction, so leaving this block waits for every request to finish.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < statuses.size(); ++i) {
      threads.emplace_back([&, i] {
        statuses[i] = Do("POST", "/api/auth/login", {{"X-Forwarded-For", "10.9.9.9"}},
                         R"({"password":"not it"})")
                          .status;
      });
    }
  }
  // Exactly five passwords were checked even though all arrived at once. The attempt must
  // therefore be counted before the slow check finishes, not after it.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 5) << "five passwords tried";
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 15);
}

TEST_F(WebServerTest, ForgedAddressFloodKeepsTheLimiterBounded) {
  Start();
  log::Capture quiet;  // one warning per failure
  net::testing::RawConn conn(port_);
  // One raw connection carries every request, so the loop does not open ten thousand sockets.
  auto fail_from = [&](const std::string& client) {
    conn.Send(RequestText("POST", "/api/auth/login", {{"X-Forwarded-For", client}},
                          R"({"password":"guess"})"));
    return Parse(conn.ReadResponse()).status;
  };
  // 10,000 addresses, each failing once; the window moves on every 50 failures so that the
  // global limit never stops them.
  int wrong = 0;
  for (int i = 0; i < 10000; ++i) {
    if (i % 50 == 0) {
      clock_.Advance(admin::Limiter::kWindow);
    }
    // Builds 10.a.b.c from i; for example, i = 300 gives 10.0.1.44. Since i < 10000, the first
    // part is always 0.
    wrong += fail_from("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) +
                       "." + std::to_string(i % 256)) == 401;
  }
  EXPECT_EQ(wrong, 10000);
  // The per-client table stops growing at kMaxClients, even after 10,000 distinct addresses.
  EXPECT_EQ(auth_->limiter().ClientCount(), admin::Limiter::kMaxClients);
  clock_.Advance(admin::Limiter::kWindow);
  // One more window later, every earlier entry has expired, so this single failure is the only
  // client left.
  EXPECT_EQ(fail_from("10.200.0.1"), 401);
  EXPECT_EQ(auth_->limiter().ClientCount(), 1u);  // the stale keys were dropped

  // 49 more in the same window reach the global limit: everyone waits, this machine included.
  for (int i = 0; i < 49; ++i) {
    fail_from("10.201.0." + std::to_string(i));
  }
  // With the global limit reached, even this machine's correct password gets 429.
  Answer mine = Do("POST", "/api/auth/login", {}, Json{{"password", kPassword}}.dump());
  EXPECT_EQ(mine.status, 429);
  // The server's own retry-after is enough: advancing by exactly that much lets the same login
  // succeed.
  int wait = std::stoi(mine.Header("retry-after"));
  EXPECT_GT(wait, 0);
  clock_.Advance(std::chrono::seconds(wait));
  Answer later = Do("POST", "/api/auth/login", {}, Json{{"password", kPassword}}.dump());
  EXPECT_EQ(later.status, 200) << later.body;
}

TEST_F(WebServerTest, SessionCookieAttributesPerPolicy) {
  struct Case {
    std::string policy;
    Headers headers;
    bool secure;
  };
  const Case cases[] = {
      {"auto", {}, false},
      {"auto", {{"X-Forwarded-Proto", "HTTPS"}}, true},
      {"true", {}, true},
      {"false", {{"X-Forwarded-Proto", "https"}}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.policy);
    // VANTREL_COOKIE_SECURE picks the policy; "true" and "false" override the forwarded protocol
    // either way.
    Start({.password = true, .env = {{"VANTREL_COOKIE_SECURE", tc.policy}}, .in_container = false});
    Answer in = Do("POST", "/api/auth/login", tc.headers, Json{{"password", kPassword}}.dump());
    ASSERT_EQ(in.status, 200);
    std::string csrf = in.JSON()["csrf"];
    EXPECT_EQ(csrf.size(), 43u);
    std::string cookie = in.Header("set-cookie");
    // Skips the 16 characters of "vantrel_session=" and stops at the first attribute separator.
    std::string token = cookie.substr(16, cookie.find(';') - 16);
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(cookie, "vantrel_session=" + token + "; Path=/; Max-Age=604800; HttpOnly" +
                          (tc.secure ? "; Secure" : "") + "; SameSite=Strict");
    // Logout needs both the cookie and the CSRF token. Resending the case's headers makes the
    // clearing cookie carry the same Secure choice.
    Headers out = tc.headers;
    out.emplace_back("Cookie", "vantrel_session=" + token);
    out.emplace_back("X-CSRF-Token", csrf);
    Answer bye = Do("POST", "/api/auth/logout", out);
    EXPECT_EQ(bye.status, 200);
    EXPECT_EQ(bye.JSON(), (Json{{"ok", true}}));
    // The clearing cookie repeats the same attributes, with an empty value and Max-Age=0.
    EXPECT_EQ(bye.Header("set-cookie"),
              std::string("vantrel_session=; Path=/; Max-Age=0; HttpOnly") +
                  (tc.secure ? "; Secure" : "") + "; SameSite=Strict");
    // After logout the old token no longer yields a session.
    EXPECT_EQ(Do("GET", "/api/auth/state", out).JSON()["logged_in"], false);
  }
}

TEST_F(WebServerTest, SessionGuardAndCSRF) {
  Start();
  Login a = LogIn("10.2.0.1");
  Login b = LogIn("10.2.0.2");
  // `many` holds one bogus session cookie followed by 999 copies of a's live token: 1,000 in all.
  std::string many = "vantrel_session=bogus";
  for (int i = 0; i < 999; ++i) {
    many += "; vantrel_session=" + a.cookie.substr(16);
  }
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    Headers headers;
    int status;
    std::string code;  // "" when the control API answered
  };
  const Case cases[] = {
      {"no cookie", "GET", "/api/control/status", {}, 401, "login_required"},
      {"unknown session",
       "GET",
       "/api/control/status",
       {{"Cookie", "vantrel_session=nope"}},
       401,
       "login_required"},
      {"first of 1,000 is bogus",
       "GET",
       "/api/control/status",
       {{"Cookie", many}},
       401,
       "login_required"},
      {"first of 1,000 is live",
       "GET",
       "/api/control/status",
       {{"Cookie", a.cookie + "; " + many}},
       200,
       ""},
      {"read needs no token", "GET", "/api/control/status", With(a, false), 200, ""},
      {"write without token", "POST", "/api/control/send", With(a, false), 403, "csrf"},
      {"write with wrong token",
       "POST",
       "/api/control/send",
       {{"Cookie", a.cookie}, {"X-CSRF-Token", "x"}},
       403,
       "csrf"},
      {"token of another session",
       "POST",
       "/api/control/send",
       {{"Cookie", a.cookie}, {"X-CSRF-Token", b.csrf}},
       403,
       "csrf"},
      {"write with its token", "POST", "/api/control/send", With(a), 200, ""},
      {"logout without token", "POST", "/api/auth/logout", With(a, false), 403, "csrf"},
      {"password without cookie", "POST", "/api/auth/password", {}, 401, "login_required"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Writes get a "{}" body and reads get none.
    Answer r = Do(tc.method, tc.target, tc.headers, tc.method == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.Code(), tc.code);
    if (tc.code.empty()) {
      // The echoing control handler returns the path it received, showing the /api/control prefix
      // is kept.
      EXPECT_EQ(r.JSON()["path"], tc.target);  // handed on with its full path
    }
  }
  // A 1 MB cookie is refused by the HTTP server before any handler.
  Answer huge = Do("GET", "/api/control/status",
                   {{"Cookie", "vantrel_session=" + std::string(1 << 20, 'a')}});
  // The 1 MB Cookie header is refused with 431, before the session guard ever sees it.
  EXPECT_EQ(huge.status, 431);
  // Logging b out must not end a's separate session.
  EXPECT_EQ(Do("POST", "/api/auth/logout", With(b)).status, 200);
  EXPECT_EQ(Do("GET", "/api/control/status", With(b)).Code(), "login_required");
  EXPECT_EQ(Do("GET", "/api/control/status", With(a)).status, 200);
}

TEST_F(WebServerTest, PasswordChange) {
  Start();
  Login a = LogIn("10.5.0.1");
  Login b = LogIn("10.5.0.2");
  auto change = [&](const Login& l, std::string_view current, std::string_view next) {
    return Do("POST", "/api/auth/password", With(l),
              Json{{"current", current}, {"new", next}}.dump());
  };
  EXPECT_EQ(change(a, "wrong", "another good password").Code(), "wrong_password");
  // Each wrong current password is also a failed attempt; these two calls add two failures.
  EXPECT_EQ(change(a, "wrong", "another good password").status, 403);
  EXPECT_EQ(change(a, kPassword, "short").Code(), "weak_password");
  // "[]" is valid JSON but not an object, and is still refused as invalid_json.
  EXPECT_EQ(Do("POST", "/api/auth/password", With(a), "[]").Code(), "invalid_json");
  Answer ok = change(a, kPassword, "another good password");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.JSON(), (Json{{"ok", true}}));
  // A password change keeps the session that made it but ends every other one, as b shows.
  EXPECT_EQ(Do("GET", "/api/control/status", With(a)).status, 200);
  EXPECT_EQ(Do("GET", "/api/control/status", With(b)).Code(), "login_required");
  LogIn("10.5.0.3", "another good password");
  // Wrong current passwords count as failed attempts (the two above, three more here).
  for (int i = 0; i < 3; ++i) {
    // Three more wrong current passwords bring the count to five, the limit.
    change(a, "wrong", "x");
  }
  clock_.Advance(std::chrono::milliseconds(10));
  // Even the now-correct password is refused once the limit is reached.
  EXPECT_EQ(change(a, "another good password", "third good password").status, 429);

  // With the password hash taken from the environment, the password is locked against changes from
  // the web.
  Start({.password = true,
         .env = {{"VANTREL_ADMIN_PASSWORD_HASH", CheapHash(kPassword)}},
         .in_container = false});
  Login c = LogIn();
  EXPECT_EQ(Do("GET", "/api/auth/state", {{"Cookie", c.cookie}}).JSON()["password_locked"], true);
  Answer locked = change(c, kPassword, "another good password");
  EXPECT_EQ(locked.status, 409);
  EXPECT_EQ(locked.Code(), "locked");
}

TEST_F(WebServerTest, ControlGateEnforcesEnvironmentLocks) {
  Start({.password = true,
         .env = {{"VANTREL_REST_PORT", "4000"},
                 {"VANTREL_LOCAL_TOKEN", "nas_0123456789abcdefghijklmnopqrstuv"},
                 {"VANTREL_API_KEY", "key-from-env"},
                 {"VANTREL_MQTT_PASS", "pass-from-env"}},
         .in_container = false});
  {
    // The running server reads config_ under mu_, so the test writes it under the same lock.
    std::lock_guard lock(mu_);
    // A broker must be set for the broker case to have a locked value to compare with.
    config_.MQTT.Broker = "tcp://home:1883";
  }
  Login l = LogIn();
  const std::string url = config_.CloudURL;
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string field;  // of the locked error; "" otherwise
    std::string env;
    std::string message;
  };
  // "same value passes" shows 4000.0 compares equal to the locked 4000. The cloud URL case shows a
  // trailing slash is ignored. The last case shows only PUT to the config path is checked by the
  // gate.
  const Case cases[] = {
      {"changed locked port", "PUT", "/api/control/config", R"({"rest_port":4001})", 409,
       "rest_port", "VANTREL_REST_PORT", "set by environment variable VANTREL_REST_PORT"},
      {"same value passes", "PUT", "/api/control/config",
       R"({"rest_port":4000.0,"smtp_port":2600})", 200, "", "", ""},
      {"cloud url bound to the key", "PUT", "/api/control/config",
       R"({"cloud_url":"https://other.example"})", 409, "cloud_url", "VANTREL_API_KEY",
       "bound to the API key set by environment variable VANTREL_API_KEY"},
      {"same cloud url passes", "PUT", "/api/control/config", Json{{"cloud_url", url + "/"}}.dump(),
       200, "", "", ""},
      {"broker bound to the MQTT password", "PUT", "/api/control/config",
       R"({"mqtt":{"broker":"tcp://elsewhere:1883"}})", 409, "mqtt.broker", "VANTREL_MQTT_PASS",
       "bound to the MQTT password set by environment variable VANTREL_MQTT_PASS"},
      {"token rotation", "POST", "/api/control/token/rotate", "{}", 409, "local_token",
       "VANTREL_LOCAL_TOKEN", "set by environment variable VANTREL_LOCAL_TOKEN"},
      {"DSM token is not locked", "POST", "/api/control/dsm/rotate", "{}", 200, "", "", ""},
      {"other paths are not tested", "POST", "/api/control/config", R"({"rest_port":1})", 200, "",
       "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Answer a = Do(tc.method, tc.target, With(l), tc.body);
    EXPECT_EQ(a.status, tc.status);
    Json j = a.JSON();
    if (tc.status == 409) {
      EXPECT_EQ(j, (Json{{"error",
                          {{"code", "locked"},
                           {"message", tc.message},
                           {"field", tc.field},
                           {"env", tc.env}}}}));
    } else {
      // Requests that pass reach the echo handler with their body unchanged.
      EXPECT_EQ(j["body"], tc.body);
      EXPECT_EQ(j["path"], tc.target);
    }
  }
  EXPECT_EQ(Do("PUT", "/api/control/config", With(l), "not json").Code(), "invalid_json");
  // A 65,537-byte body is refused as payload_too_large before the gate parses it.
  EXPECT_EQ(Do("PUT", "/api/control/config", With(l), std::string(65537, ' ')).Code(),
            "payload_too_large");

  // A chunked body is read whole and handed on with its length.
  net::testing::RawConn c(port_);
  // The chunk sizes are hexadecimal: 5 carries {"smt, and f (15) carries p_port":2700} plus two
  // spaces. Joined, they give the 20-byte body checked below.
  c.Send("PUT /api/control/config HTTP/1.1\r\nHost: localhost\r\nCookie: " + l.cookie +
         "\r\nX-CSRF-Token: " + l.csrf +
         "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\n{\"smt\r\nf\r\np_port\":2700}  \r\n0\r\n\r\n");
  Answer chunked = Parse(c.ReadResponse());
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.JSON()["body"], "{\"smtp_port\":2700}  ");
  EXPECT_EQ(chunked.JSON()["content_length"], "20");
}

}  // namespace
}  // namespace vantrel::web::testing
