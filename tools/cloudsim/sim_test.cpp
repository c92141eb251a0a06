/*
 * Drives the simulator end to end through the real cloud client over curl. Each test builds a Sim
 * with chosen Options in SimTest::Start, talks to its base URL, and checks both the answers the
 * client sees and the simulator's own Stats, Find and SetStatus views. Tests that depend on time
 * give the Sim a TestClock, so statuses change only when the test advances it and never by
 * waiting. Faults are switched between requests with SetFault or the admin route, and the last
 * test runs the built cloudsim program as a child process.
 */
#include "cloudsim/sim.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>

#include <csignal>

#include "cloud/client.hpp"
#include "net/curl_client.hpp"

namespace vantrel::cloudsim {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A clock the test moves; read by the simulator's handler threads.
struct TestClock {
  std::atomic<int64_t> ms{1'714'564'800'000};  // 2024-05-01T12:00:00Z
  // The returned function reads ms on every call, so an Advance takes effect on the simulator's
  // next request.
  base::NowFn Fn() {
    return [this] { return base::FromUnixMillis(ms.load()); };
  }
  // ms is atomic, so this add is seen by the simulator's handler threads without further locking.
  void Advance(milliseconds d) { ms += d.count(); }
};

// One receiver, no bulk receivers and no scheduled time; the invalid-message and estimate tests
// also pass an empty receiver through here.
cloud::SendRequest Req(std::string receiver, std::string body) {
  return cloud::SendRequest{.receiver = std::move(receiver), .receivers = {}, .body = std::move(body), .send_at = {}};
}

class SimTest : public ::testing::Test {
 protected:
  void Start(Options o = {}) {
    sim_ = std::make_unique<Sim>(std::move(o));
    auto url = sim_->Start();
    ASSERT_TRUE(url.has_value()) << url.error().Text();
    url_ = *url;
  }
  // The default key matches the default Options::api_key, so clients built without an argument
  // authenticate.
  cloud::Client Client(std::string key = "sim-key") { return cloud::Client::New(url_, key, http_); }
  base::Context Ctx(milliseconds timeout = seconds(10)) {
    return base::Context::Background().WithTimeout(timeout);
  }
  // A raw request to the simulator (admin routes and non-client checks).
  net::ClientResponse Raw(std::string method, std::string url, std::string body = "") {
    net::ClientRequest req{.method = std::move(method), .url = std::move(url), .headers = {}, .body = std::move(body)};
    auto r = http_->Do(Ctx(), req);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(net::ClientResponse{});
  }

  // One curl client serves every Client and Raw call in a test.
  std::shared_ptr<net::HttpClient> http_ = std::make_shared<net::CurlClient>();
  std::unique_ptr<Sim> sim_;
  std::string url_;
};

TEST_F(SimTest, RefusesWrongOrMissingKeyWithErrorBody) {
  Start();
  auto r = Client("wrong").Account(Ctx());
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(cloud::AsAPIError(r.error()), nullptr);
  EXPECT_EQ(cloud::AsAPIError(r.error())->http, 401);
  EXPECT_EQ(cloud::AsAPIError(r.error())->code, "unauthorized");
  // Raw sends no bearer key at all, so this covers the missing-key case; with the wrong key above,
  // unauthorized counts 2.
  EXPECT_EQ(Raw("GET", url_ + "/api/account").status, 401);
  EXPECT_EQ(sim_->GetStats().unauthorized, 2);
  EXPECT_TRUE(Client().Account(Ctx()).has_value());
}

TEST_F(SimTest, SameIdempotencyKeyGivesTheSameMessageOnce) {
  Start();
  auto c = Client();
  auto first = c.Send(Ctx(), Req("+4915112345678", "hello"), "nas-x-1");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->status, "queued");
  EXPECT_EQ(first->segments, 1);
  EXPECT_EQ(first->encoding, "gsm7");
  auto again = c.Send(Ctx(), Req("+4915112345678", "hello"), "nas-x-1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, first->id);
  auto other = c.Send(Ctx(), Req("+4915112345678", "hello"), "nas-x-2");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->id, first->id);
  // The same key with another message is refused, not merged.
  auto reused = c.Send(Ctx(), Req("+4915112345678", "changed"), "nas-x-1");
  ASSERT_FALSE(reused.has_value());
  EXPECT_EQ(cloud::AsAPIError(reused.error())->code, "idempotency_key_reused");

  // Four sends reach the route; only first and other create messages, because the repeat returns
  // the stored message and the reused key is refused. nas-x-1 was used by first, again and reused,
  // giving 3.
  Stats s = sim_->GetStats();
  EXPECT_EQ(s.Requests("send"), 4);
  EXPECT_EQ(s.messages, 2);
  EXPECT_EQ(s.IdempotencyKeys(), 2);
  EXPECT_EQ(s.key_requests.at("nas-x-1"), 3);
}

TEST_F(SimTest, KeyStillBeingHandledAnswers409) {
  Options o;
  // The added latency keeps the first send holding its key for about 400 ms.
  o.latency = milliseconds(400);
  Start(o);
  auto c = Client();
  auto slow = std::async(std::launch::async, [&] {
    return c.Send(Ctx(), Req("+4915112345678", "hi"), "k1");
  });
  // Wait until the first request holds the key.
  for (int i = 0; i < 200 && sim_->GetStats().Requests("send") == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  // The second send is answered at once, while the first is still inside its latency.
  sim_->SetLatency(milliseconds(0));
  auto second = c.Send(Ctx(), Req("+4915112345678", "hi"), "k1");
  ASSERT_FALSE(second.has_value());
  const cloud::APIError* api = cloud::AsAPIError(second.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->http, 409);
  EXPECT_EQ(api->code, "idempotency_in_progress");
  auto first = slow.get();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  // The refused duplicate created nothing.
  EXPECT_EQ(sim_->GetStats().messages, 1);
}

TEST_F(SimTest, RefusesInvalidMessages) {
  Start();
  struct Case {
    cloud::SendRequest req;
    const char* code;
  };
  const Case cases[] = {
      {Req("", "x"), "invalid_receiver"},
      {Req("015112345678", "x"), "invalid_receiver"},
      {Req("+4915112345678", ""), "body_empty"},
      {Req("+4915112345678", std::string(1531, 'a')), "body_too_long"},
  };
  for (const Case& c : cases) {
    // Each case is sent with an empty idempotency key.
    auto r = Client().Send(Ctx(), c.req, "");
    ASSERT_FALSE(r.has_value()) << c.code;
    EXPECT_EQ(cloud::AsAPIError(r.error())->http, 400);
    EXPECT_EQ(cloud::AsAPIError(r.error())->code, c.code);
  }
  EXPECT_EQ(sim_->GetStats().messages, 0);
}

TEST_F(SimTest, MessagesMoveOnScheduleAndThePageCursorFollowsChanges) {
  TestClock clock;
  Options o;
  o.now = clock.Fn();
  // Dispatched at 1 s, sent at 2 s and final at 3 s after acceptance; all three sends happen at
  // the start time because the clock does not move between them.
  o.schedule = Schedule{.dispatched = seconds(1), .sent = seconds(2), .final = seconds(3),
                        .final_status = "delivered", .final_error_code = ""};
  Start(o);
  auto c = Client();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto m = c.Send(Ctx(), Req("+4915112345678", "m" + std::to_string(i)), "");
    ASSERT_TRUE(m.has_value());
    ids.push_back(m->id);
  }
  // An empty cursor lists from the beginning; all three come back in send order and still queued,
  // since the clock has not moved.
  auto all = c.Since(Ctx(), "", 0);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  ASSERT_EQ(all->data.size(), 3u);
  EXPECT_EQ(all->data[0].id, ids[0]);
  EXPECT_EQ(all->data[2].status, "queued");
  std::string cursor = all->next_cursor;
  ASSERT_FALSE(cursor.empty());

  // With no change after the cursor, the page is empty and hands back the same cursor.
  auto none = c.Since(Ctx(), cursor, 500);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->data.empty());
  EXPECT_EQ(none->next_cursor, cursor);

  // At 1.5 s every message has passed its dispatched time but not its sent time.
  clock.Advance(milliseconds(1500));
  // A limit of 2 splits the three dispatched messages over two pages.
  auto p1 = c.Since(Ctx(), cursor, 2);
  ASSERT_TRUE(p1.has_value());
  ASSERT_EQ(p1->data.size(), 2u);
  EXPECT_EQ(p1->data[0].status, "dispatched");
  auto p2 = c.Since(Ctx(), p1->next_cursor, 2);
  ASSERT_TRUE(p2.has_value());
  ASSERT_EQ(p2->data.size(), 1u);
  EXPECT_EQ(p2->data[0].id, ids[2]);

  // Two changes of one message after the cursor list it once, in its latest state.
  clock.Advance(seconds(5));
  auto done = c.Since(Ctx(), p2->next_cursor, 500);
  ASSERT_TRUE(done.has_value());
  ASSERT_EQ(done->data.size(), 3u);
  for (const auto& m : done->data) {
    EXPECT_EQ(m.status, "delivered");
    EXPECT_TRUE(m.sent_at.has_value());
    // The delivery time is acceptance plus the 3 s schedule, not the clock's current time.
    EXPECT_EQ(m.delivered_at, "2024-05-01T12:00:03.000Z");
  }
  // SetStatus adds a change after done's cursor, so the next listing holds only this message.
  ASSERT_TRUE(sim_->SetStatus(ids[1], "failed", "blocked").has_value());
  auto failed = c.Get(Ctx(), ids[1]);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->error_code, "blocked");
  auto last = c.Since(Ctx(), done->next_cursor, 500);
  ASSERT_TRUE(last.has_value());
  ASSERT_EQ(last->data.size(), 1u);
  EXPECT_EQ(last->data[0].id, ids[1]);

  // Each malformed cursor is refused with invalid_cursor instead of being read as a position.
  for (const char* bad : {"nonsense", "x.1", "zzzzzz.999999"}) {
    auto r = c.Since(Ctx(), bad, 10);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(cloud::AsAPIError(r.error())->code, "invalid_cursor") << bad;
  }
  auto unknown = c.Get(Ctx(), "msg_none");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(cloud::AsAPIError(unknown.error())->http, 404);
}

TEST_F(SimTest, FinalStatusCanBeFailure) {
  TestClock clock;
  Options o;
  o.now = clock.Fn();
  o.schedule.final_status = "expired";
  Start(o);
  auto m = Client().Send(Ctx(), Req("+4915112345678", "x"), "");
  ASSERT_TRUE(m.has_value());
  // One second passes the default final delay of 400 ms; with an empty final_error_code the
  // simulator reports undeliverable, and the expired message is marked refunded.
  clock.Advance(seconds(1));
  auto now = Client().Get(Ctx(), m->id);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->status, "expired");
  EXPECT_EQ(now->error_code, "undeliverable");
  EXPECT_TRUE(now->refunded);
}

TEST_F(SimTest, AnswerFaultsFollowKindRouteAndCount) {
  Start();
  struct Case {
    Fault fault;
    int http;  // 0: not an APIError
    const char* code;
  };
  auto fault = [](FaultKind k, int status, bool body) {
    Fault f;
    f.kind = k;
    f.status = status;
    f.error_body = body;
    return f;
  };
  // A status fault with an error body carries the Fault's default code unavailable, even for 400;
  // without a body the client still builds an APIError but with an empty code; an HTML page yields
  // the status with no code; a non-JSON 200 yields no APIError at all.
  const Case cases[] = {
      {fault(FaultKind::kStatus, 503, true), 503, "unavailable"},
      {fault(FaultKind::kStatus, 429, false), 429, ""},
      {fault(FaultKind::kStatus, 400, true), 400, "unavailable"},
      {fault(FaultKind::kHTML, 502, true), 502, ""},
      {fault(FaultKind::kNonJSON, 200, true), 0, ""},
  };
  auto c = Client();
  for (const Case& tc : cases) {
    ASSERT_TRUE(sim_->SetFault(tc.fault).has_value());
    auto r = c.Account(Ctx());
    ASSERT_FALSE(r.has_value()) << FaultKindName(tc.fault.kind);
    const cloud::APIError* api = cloud::AsAPIError(r.error());
    if (tc.http == 0) {
      EXPECT_EQ(api, nullptr);
    } else {
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->http, tc.http);
      EXPECT_EQ(api->code, tc.code);
    }
  }
  // A fault limited to one route and to one request.
  Fault once = fault(FaultKind::kStatus, 500, true);
  once.route = "send";
  once.times = 1;
  ASSERT_TRUE(sim_->SetFault(once).has_value());
  EXPECT_TRUE(c.Account(Ctx()).has_value());
  EXPECT_FALSE(c.Send(Ctx(), Req("+4915112345678", "x"), "k").has_value());
  EXPECT_TRUE(c.Send(Ctx(), Req("+4915112345678", "x"), "k").has_value());

  // The invalid-cursor fault only affects listing, so account still answers.
  ASSERT_TRUE(sim_->SetFault(fault(FaultKind::kInvalidCursor, 0, true)).has_value());
  EXPECT_TRUE(c.Account(Ctx()).has_value());
  auto page = c.Since(Ctx(), "", 10);
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(cloud::AsAPIError(page.error())->code, "invalid_cursor");
  // Five cases, plus the two account calls after them, make seven.
  EXPECT_EQ(sim_->GetStats().Requests("account"), 7);
  EXPECT_EQ(sim_->GetStats().messages, 1);
}

TEST_F(SimTest, RefuseClosesTheListenerUntilCleared) {
  Start();
  Fault f;
  f.kind = FaultKind::kRefuse;
  ASSERT_TRUE(sim_->SetFault(f).has_value());
  bool hook = false;
  // The hook is expected to stay unset when no connection is made, whereas in the drop test, where
  // the request is read, it runs.
  auto r = Client().Account(Ctx().WithHook([&] { hook = true; }));
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().As<net::TransportDetail>(), nullptr) << r.error().Text();
  EXPECT_TRUE(r.error().As<net::TransportDetail>()->connect_failed);
  EXPECT_FALSE(hook);
  // A refused connection counts as retryable.
  EXPECT_TRUE(cloud::IsRetryable(r.error()));
  // The admin address stays reachable.
  EXPECT_EQ(Raw("GET", sim_->AdminURL() + "/_sim/stats").status, 200);
  ASSERT_TRUE(sim_->ClearFault().has_value());
  EXPECT_TRUE(Client().Account(Ctx()).has_value());
}

TEST_F(SimTest, DropReadsTheRequestAndClosesWithoutAnswer) {
  Start();
  Fault f;
  f.kind = FaultKind::kDrop;
  f.route = "send";
  // With apply set, the message is created before the connection closes, so the sender cannot tell
  // whether it was sent.
  f.apply = true;  // the message is taken, the answer is lost
  // With times at 1, the resend below is answered normally.
  f.times = 1;
  ASSERT_TRUE(sim_->SetFault(f).has_value());
  bool hook = false;
  auto c = Client();
  auto lost = c.Send(Ctx().WithHook([&] { hook = true; }), Req("+4915112345678", "x"), "k9");
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(cloud::AsAPIError(lost.error()), nullptr);
  ASSERT_NE(lost.error().As<net::TransportDetail>(), nullptr) << lost.error().Text();
  EXPECT_FALSE(lost.error().As<net::TransportDetail>()->connect_failed);
  EXPECT_TRUE(hook);
  EXPECT_EQ(sim_->GetStats().messages, 1);
  // Resending with the same key finds the message the lost answer was about.
  auto again = c.Send(Ctx(), Req("+4915112345678", "x"), "k9");
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(sim_->GetStats().messages, 1);
  EXPECT_TRUE(sim_->Find(again->id).has_value());
}

TEST_F(SimTest, HangKeepsTheCallerWaitingUntilItsDeadline) {
  Start();
  Fault f;
  f.kind = FaultKind::kHang;
  ASSERT_TRUE(sim_->SetFault(f).has_value());
  // A 300 ms deadline bounds the wait on a connection that never answers.
  auto r = Client().Account(Ctx(milliseconds(300)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded)) << r.error().Text();
  EXPECT_TRUE(cloud::IsRetryable(r.error()));
  ASSERT_TRUE(sim_->ClearFault().has_value());
  EXPECT_TRUE(Client().Account(Ctx()).has_value());
}

TEST_F(SimTest, EstimateAndAccountUseTheTextAnalysis) {
  Options o;
  // Two included parts, so the 400-character send below exhausts them.
  o.included_total = 2;
  Start(o);
  auto c = Client();
  struct Case {
    std::string body;
    const char* encoding;
    int64_t segments;
    const char* price;
    const char* code;
  };
  // 161 characters need 2 parts at 0.075 each, giving 0.15; the German text with the euro sign
  // stays gsm7 while the Cyrillic text needs ucs2; the empty body is refused, not allowed, and
  // priced 0.00.
  const Case cases[] = {
      {"hello", "gsm7", 1, "0.075", ""},
      {std::string(161, 'a'), "gsm7", 2, "0.15", ""},
      {"grüße €", "gsm7", 1, "0.075", ""},
      {"привет", "ucs2", 1, "0.075", ""},
      {"", "gsm7", 0, "0.00", "body_empty"},
  };
  for (const Case& tc : cases) {
    auto e = c.Estimate(Ctx(), Req("", tc.body));
    ASSERT_TRUE(e.has_value()) << e.error().Text();
    EXPECT_EQ(e->encoding, tc.encoding) << tc.body;
    EXPECT_EQ(e->segments, tc.segments) << tc.body;
    EXPECT_EQ(e->price, tc.price) << tc.body;
    EXPECT_EQ(e->code, tc.code) << tc.body;
    EXPECT_EQ(e->allowed, std::string(tc.code).empty()) << tc.body;
  }
  ASSERT_TRUE(c.Send(Ctx(), Req("+4915112345678", std::string(400, 'a')), "").has_value());
  auto a = c.Account(Ctx());
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->included_total, 2);
  EXPECT_EQ(a->included_left, 0);
  EXPECT_EQ(a->spent, "0.075");  // three parts, two of them included
  EXPECT_EQ(a->balance, "9.925");
  // All five estimates are counted, including the refused empty body.
  EXPECT_EQ(sim_->GetStats().Requests("estimate"), 5);
}

TEST_F(SimTest, AdminRoutesSwitchFaultsAndReportStats) {
  Start();
  // The JSON fields mirror those of Fault: a 429 with no body, on account only, for one request.
  auto set = Raw("POST", sim_->AdminURL() + "/_sim/fault",
                 R"({"kind":"status","status":429,"error_body":false,"route":"account","times":1})");
  EXPECT_EQ(set.status, 200) << set.body;
  auto r = Client().Account(Ctx());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(cloud::AsAPIError(r.error())->http, 429);
  EXPECT_TRUE(Client().Account(Ctx()).has_value());
  EXPECT_EQ(Raw("POST", sim_->AdminURL() + "/_sim/fault", R"({"kind":"bogus"})").status, 400);
  auto stats = Raw("GET", sim_->AdminURL() + "/_sim/stats");
  EXPECT_EQ(stats.status, 200);
  // Only the two client Account calls are counted under requests; the admin calls are not.
  EXPECT_THAT(stats.body, ::testing::HasSubstr(R"("requests":{"account":2})"));
}

TEST(CloudsimProgramTest, PrintsItsAddressAndServes) {
  // The shell starts the program in the background, prints its pid and waits for it, so pclose
  // returns only after the program has exited.
  FILE* p = popen(CLOUDSIM_BIN " --api-key=k2 --fault=status --fault-status=500 --fault-times=1 & "
                               "echo pid=$!; wait", "r");
  ASSERT_NE(p, nullptr);
  char line[256];
  std::string pid, url;
  while ((pid.empty() || url.empty()) && std::fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    if (s.starts_with("pid=")) {
      // Strips the pid= prefix and the trailing newline.
      pid = s.substr(4, s.size() - 5);
    } else if (s.starts_with("cloudsim: listening on ")) {
      // 23 is the length of the listening prefix; the trailing newline is dropped too.
      url = s.substr(23, s.size() - 24);
    }
  }
  ASSERT_FALSE(url.empty());
  ASSERT_FALSE(pid.empty());
  EXPECT_THAT(url, ::testing::StartsWith("http://127.0.0.1:"));
  auto http = std::make_shared<net::CurlClient>();
  auto c = cloud::Client::New(url, "k2", http);
  auto ctx = base::Context::Background().WithTimeout(seconds(10));
  auto first = c.Account(ctx);
  ASSERT_FALSE(first.has_value());
  // The one-time 500 fault from the command line hits the first request only.
  EXPECT_EQ(cloud::AsAPIError(first.error())->http, 500);
  EXPECT_TRUE(c.Account(ctx).has_value());
  ASSERT_EQ(::kill(std::stoi(pid), SIGTERM), 0);
  // wait passes on the program's exit status, so a zero here expects the program to exit with 0 on
  // SIGTERM.
  EXPECT_EQ(pclose(p), 0);
}

}  // namespace
}  // namespace vantrel::cloudsim
