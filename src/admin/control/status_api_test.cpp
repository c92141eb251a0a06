/*
 * Tests the control server's /status, /send, /estimate and /messages endpoints through the
 * ControlTest fixture, which supplies a store, a fake cloud client, a fake queue, a settable clock
 * and a configuration holder. Requests go through Do, and replies are read with Body and Code. The
 * fake cloud counts account lookups, records estimate requests and the deadline it was handed, and
 * can be made to fail or to hold its answer. The fake queue records each send call and returns a
 * preset message and error. Rebuild and holder_->Set change the configuration between requests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "admin/control/fixture_for_tests.hpp"
#include "base/log.hpp"
#include "cloud/client.hpp"
#include "queue/errors.hpp"

namespace vantrel::control {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

class ControlStatusTest : public testing::ControlTest {
 protected:
  // Stores a message with fixed defaults, stamped with the fake clock's current time, and returns
  // the LocalID the store filled in during Insert.
  int64_t Insert(std::string receiver, std::string body, std::string status) {
    store::Message m;
    m.Receiver = std::move(receiver);
    m.Body = std::move(body);
    m.Source = "rest";
    m.Status = std::move(status);
    m.Segments = 1;
    m.Encoding = "gsm7";
    m.CreatedAt = m.UpdatedAt = clock_.Now();
    EXPECT_TRUE(store_->Insert(base::Context::Background(), m).has_value());
    return m.LocalID;
  }
  // Collects the "id" field of each entry in the response's data array, in order.
  std::vector<std::string> IDs(const net::Response& r) {
    std::vector<std::string> ids;
    for (const Json& m : Body(r)["data"]) {
      ids.push_back(m["id"]);
    }
    return ids;
  }
};

TEST_F(ControlStatusTest, StatusWithoutAKeyAsksNoCloud) {
  config::Config c = testing::BaseConfig();
  // An empty key counts as not configured, so the status answers with not_configured and makes no
  // account call.
  c.APIKey = "";
  Rebuild(c);
  net::Response r = Do("GET", "/status");
  ASSERT_EQ(r.status, 200);
  Json j = Body(r);
  EXPECT_EQ(j["version"], "1.2.3");
  EXPECT_EQ(j["configured"], false);
  EXPECT_EQ(j["cloud"].dump(),
            R"({"url":"https://api.vantrel.example","connected":false,"error":"not_configured"})");
  EXPECT_TRUE(j["account"].is_null());
  EXPECT_EQ(cloud_->AccountCalls(), 0);
  EXPECT_EQ(j["restart_required"], false);
  // Four interfaces are reported; the first is REST, listening on all addresses at port 3456.
  EXPECT_EQ(j["interfaces"].size(), 4u);
  EXPECT_EQ(j["interfaces"][0].dump(),
            R"({"name":"rest","enabled":true,"port":3456,"addr":"[::]:3456","running":true})");
}

TEST_F(ControlStatusTest, StatusCountsAndAccount) {
  Insert("+491701234567", "a", "queued_local");
  Insert("+491701234567", "b", "queued_local");
  // Two queued_local messages and one dispatched message with a cloud id give queued_local 2 and
  // open_cloud 1. The cloud id is added afterwards through Update.
  int64_t id = Insert("+491701234567", "c", "dispatched");
  store::Message m = *store_->Get(base::Context::Background(), id);
  m.CloudID = "cl-1";
  ASSERT_TRUE(store_->Update(base::Context::Background(), m).has_value());

  Json j = Body(Do("GET", "/status"));
  EXPECT_EQ(j["queue"].dump(), R"({"mode":"hours","hours":24,"queued_local":2,"open_cloud":1})");
  EXPECT_EQ(j["cloud"]["connected"], true);
  EXPECT_TRUE(j["cloud"]["error"].is_null());
  EXPECT_EQ(j["account"]["plan"], "pro");
  EXPECT_EQ(j["auth_mode"], "token");
}

TEST_F(ControlStatusTest, AccountIsCachedFifteenSecondsPerConfiguration) {
  ASSERT_EQ(Do("GET", "/status").status, 200);
  // The lookup is limited to 8 s.
  ASSERT_TRUE(cloud_->last_deadline.has_value());
  // Time spent in the request makes the remaining deadline smaller, so it must be at most
  // kCloudTimeout and within 2 s of it.
  EXPECT_LE(*cloud_->last_deadline - std::chrono::steady_clock::now(), kCloudTimeout);
  EXPECT_GT(*cloud_->last_deadline - std::chrono::steady_clock::now(), kCloudTimeout - 2s);

  // At 14 s the entry is still used; at 15 s it is not, so an entry lives just under 15 s.
  clock_.Advance(14s);
  EXPECT_EQ(Body(Do("GET", "/status"))["account"]["balance"], "1.50");  // from the cache
  EXPECT_EQ(cloud_->AccountCalls(), 1);
  clock_.Advance(1s);
  Do("GET", "/status");
  EXPECT_EQ(cloud_->AccountCalls(), 2);

  // Another key is another account; a clock set back does not keep an entry alive.
  config::Config c = holder_->Get();
  // Setting another key through the holder forces a new lookup, although the entry was stored 0 s
  // earlier.
  c.APIKey = "second-key-0000";
  ASSERT_TRUE(holder_->Set(base::Context::Background(), c).has_value());
  Do("GET", "/status");
  EXPECT_EQ(cloud_->AccountCalls(), 3);
  // Setting the clock back an hour makes the entry's age negative, and that also forces a lookup.
  clock_.Advance(-1h);
  Do("GET", "/status");
  EXPECT_EQ(cloud_->AccountCalls(), 4);
}

TEST_F(ControlStatusTest, FailuresAreCachedAndLoggedOncePerLookup) {
  struct Case {
    base::Error err;
    const char* code;
  };
  // A 401 maps to cloud_unauthorized, any other API error to cloud_error, and a plain transport
  // error to cloud_unreachable.
  for (const Case& c : std::vector<Case>{
           {cloud::MakeAPIError({401, "unauthorized", "bad key"}), "cloud_unauthorized"},
           {cloud::MakeAPIError({500, "", ""}), "cloud_error"},
           {base::Error("connection refused"), "cloud_unreachable"},
       }) {
    // Rebuilding and moving the clock a minute ensures no account cached by the previous case is
    // reused.
    Rebuild(testing::BaseConfig());
    clock_.Advance(1min);
    cloud_->account = base::Fail(c.err);
    log::Capture logs;
    int before = cloud_->AccountCalls();
    Json j = Body(Do("GET", "/status"));
    // The second request makes no cloud call because the failure is cached as well, and only one
    // warning is logged.
    Do("GET", "/status");
    EXPECT_EQ(cloud_->AccountCalls(), before + 1) << c.code;
    EXPECT_EQ(j["cloud"]["error"], c.code);
    EXPECT_EQ(j["cloud"]["connected"], false);
    EXPECT_TRUE(j["account"].is_null());
    EXPECT_EQ(logs.Lines().size(), 1u);
    EXPECT_THAT(logs.All(), HasSubstr(R"(level=WARN msg="control: account")"));
  }
}

// Concurrent status requests that find no entry make one cloud request between them.
TEST_F(ControlStatusTest, ConcurrentRequestsShareOneLookup) {
  constexpr int kRequests = 20;
  // The cloud answers only once every request has started its lookup.
  cloud_->hold = [this] { return cloud_->clients_made >= kRequests; };
  std::vector<std::thread> threads;
  std::vector<net::Response> answers(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    // Each thread writes only its own slot of answers, so the vector needs no lock.
    threads.emplace_back([&, i] { answers[i] = Do("GET", "/status"); });
  }
  for (auto& t : threads) {
    t.join();
  }
  // Twenty overlapping requests produced a single cloud call.
  EXPECT_EQ(cloud_->AccountCalls(), 1);
  for (const net::Response& r : answers) {
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(Body(r)["account"]["plan"], "pro");  // the waiters get the whole answer too
  }
}

TEST_F(ControlStatusTest, SendForgetsTheAccountAndSubmitsAsUI) {
  store::Message stored;
  stored.LocalID = 7;
  stored.Receiver = "+491701234567";
  stored.Body = "hello";
  stored.Source = "ui";
  stored.Status = "queued_local";
  queue_.result = {stored, std::nullopt};

  // This status fills the cache with call 1. After the send, the next status makes call 2, which
  // shows that a send drops the cached account.
  Do("GET", "/status");
  // The capitalised key is accepted, and the national number with a space reaches the queue as
  // +491701234567.
  net::Response r = Do("POST", "/send", R"({"Receiver":"0170 1234567","body":"hello"})");
  ASSERT_EQ(r.status, 202) << r.body;
  Json j = Body(r);
  // The id is the stored LocalID 7, rendered as a string.
  EXPECT_EQ(j["id"], "7");
  EXPECT_EQ(j["body"], "hello");
  ASSERT_EQ(queue_.calls.size(), 1u);
  EXPECT_EQ(queue_.calls[0].receiver, "+491701234567");
  EXPECT_EQ(queue_.calls[0].source, "ui");
  Do("GET", "/status");
  EXPECT_EQ(cloud_->AccountCalls(), 2);

  // An open outcome counts as accepted.
  queue_.result = {stored, queue::SendUnknownError()};
  // The queue returns SendUnknownError, yet the answer is still 202, and the account is dropped
  // again.
  EXPECT_EQ(Do("POST", "/send", R"({"receiver":"+491701234567","body":"x"})").status, 202);
  Do("GET", "/status");
  EXPECT_EQ(cloud_->AccountCalls(), 3);
}

TEST_F(ControlStatusTest, SendErrors) {
  struct Case {
    std::string body;
    std::optional<base::Error> queue_err;
    int status;
    const char* code;
  };
  log::Capture logs;
  // Cases: a number with neither leading 0 nor + is ambiguous; a non-string receiver or a
  // non-object body is invalid_json; 65537 bytes give 413. Queue errors map as follows: validation
  // gives 422 with its own code, unreachable gives 503, and a store failure gives 500 internal.
  for (const Case& c : std::vector<Case>{
           {R"({"receiver":"1701234567","body":"x"})", std::nullopt, 422, "ambiguous_receiver"},
           {R"({"receiver":"","body":"x"})", std::nullopt, 422, "receiver_missing"},
           {R"({"receiver":5,"body":"x"})", std::nullopt, 400, "invalid_json"},
           {R"(["x"])", std::nullopt, 400, "invalid_json"},
           {std::string(65537, ' '), std::nullopt, 413, "payload_too_large"},
           {R"({"receiver":"+491701234567","body":""})", queue::MakeValidationError("body_empty"),
            422, "body_empty"},
           {R"({"receiver":"+491701234567","body":"x"})", queue::CloudUnreachableError(), 503,
            "cloud_unreachable"},
           {R"({"receiver":"+491701234567","body":"x"})",
            queue::MakeStoreError(base::Error("store: disk I/O error")), 500, "internal"},
       }) {
    queue_.result = {store::Message{}, c.queue_err};
    net::Response r = Do("POST", "/send", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 50);
    EXPECT_EQ(Code(r), c.code) << c.body.substr(0, 50);
  }
  // Only the store failure is logged, once, with the wrapped error text and the path. The client
  // errors add no log line.
  EXPECT_THAT(logs.All(), HasSubstr(R"(msg="control: request failed" err="queue: store: store: disk I/O error" path=/send)"));
  EXPECT_EQ(logs.Lines().size(), 1u);
}

TEST_F(ControlStatusTest, Estimate) {
  net::Response r = Do("POST", "/estimate", R"({"body":"hi"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The reply is exact, including the trailing newline.
  EXPECT_EQ(r.body, R"({"encoding":"gsm7","segments":1,"price":"0.075","allowed":true})" "\n");
  ASSERT_EQ(cloud_->estimates.size(), 1u);
  // A request without a receiver is passed to the cloud with an empty receiver.
  EXPECT_EQ(cloud_->estimates[0].receiver, "");
  EXPECT_EQ(cloud_->estimates[0].body, "hi");
  EXPECT_LE(*cloud_->last_deadline - std::chrono::steady_clock::now(), kCloudTimeout);

  // The receiver is normalised as in /send.
  Do("POST", "/estimate", R"({"receiver":"0170 1234567","body":"hi"})");
  EXPECT_EQ(cloud_->estimates.back().receiver, "+491701234567");

  struct Case {
    base::Error err;
    int status;
    const char* code;
  };
  // Cloud 401 and 503 both become 502. A cloud 422 keeps its status and its own code. A deadline
  // error becomes 503 cloud_unreachable.
  for (const Case& c : std::vector<Case>{
           {cloud::MakeAPIError({401, "unauthorized", ""}), 502, "cloud_unauthorized"},
           {cloud::MakeAPIError({422, "number_blocked", "blocked"}), 422, "number_blocked"},
           {cloud::MakeAPIError({503, "", ""}), 502, "cloud_error"},
           {base::DeadlineError(), 503, "cloud_unreachable"},
       }) {
    cloud_->estimate = base::Fail(c.err);
    r = Do("POST", "/estimate", R"({"body":"hi"})");
    EXPECT_EQ(r.status, c.status) << c.code;
    EXPECT_EQ(Code(r), c.code);
  }

  // The receiver is checked before the configuration.
  config::Config c = testing::BaseConfig();
  c.APIKey = "";
  Rebuild(c);
  int asked = static_cast<int>(cloud_->estimates.size());
  EXPECT_EQ(Code(Do("POST", "/estimate", R"({"receiver":"abc","body":"hi"})")),
            "invalid_receiver");
  r = Do("POST", "/estimate", R"({"body":"hi"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(Code(r), "not_configured");
  // The unchanged count shows that neither the invalid receiver nor the unconfigured request
  // reached the cloud.
  EXPECT_EQ(static_cast<int>(cloud_->estimates.size()), asked);
}

TEST_F(ControlStatusTest, MessagesFilterPageAndSearch) {
  for (int i = 0; i < 120; ++i) {
    // Even i gives failed and odd i gives sent, 60 of each. The queued_local message below brings
    // the total to 121.
    Insert("+491701234567", "bulk " + std::to_string(i), i % 2 ? "sent" : "failed");
  }
  Insert("+491709999999", "special", "queued_local");

  net::Response r = Do("GET", "/messages");
  ASSERT_EQ(r.status, 200);
  Json j = Body(r);
  EXPECT_EQ(j["page"], 1);
  EXPECT_EQ(j["per_page"], 50);
  EXPECT_EQ(j["total"], 121);
  EXPECT_EQ(j["data"].size(), 50u);
  // Id 121 belongs to the last insert.
  EXPECT_EQ(j["data"][0]["id"], "121");  // newest first
  EXPECT_EQ(j["data"][0]["body"], "special");

  // A zero, non-numeric, negative or overflowing page falls back to page 1.
  for (const char* page : {"?page=0", "?page=abc", "?page=-3", "?page=99999999999999999999"}) {
    EXPECT_EQ(Body(Do("GET", std::string("/messages") + page))["page"], 1) << page;
  }
  j = Body(Do("GET", "/messages?page=3"));
  // Page 3 holds 121 − 2·50 = 21 messages.
  EXPECT_EQ(j["data"].size(), 21u);
  j = Body(Do("GET", "/messages?page=9"));
  EXPECT_TRUE(j["data"].empty());
  EXPECT_EQ(j["total"], 121);
  // Even the largest int64 page answers with empty data rather than an error.
  j = Body(Do("GET", "/messages?page=9223372036854775807"));
  EXPECT_TRUE(j["data"].empty());

  // 60 sent plus 1 queued_local gives 61.
  EXPECT_EQ(Body(Do("GET", "/messages?status=sent,queued_local"))["total"], 61);
  EXPECT_EQ(Body(Do("GET", "/messages?status=nothing_like_it"))["total"], 0);
  // Rejected filters: an uppercase name, an empty item, a trailing comma, a hyphen, and a
  // 33-letter name.
  for (const char* bad : {"?status=Sent", "?status=sent,,failed", "?status=sent,",
                          "?status=a-b", "?status=abcdefghijklmnopqrstuvwxyzabcdefg"}) {
    r = Do("GET", std::string("/messages") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(Body(r)["error"]["message"], "invalid status filter") << bad;
    EXPECT_EQ(Code(r), "invalid_status");
  }

  EXPECT_EQ(Body(Do("GET", "/messages?q=SPECIAL"))["total"], 1);
  // "9999" appears only in the receiver +491709999999, so the search covers receivers as well as
  // bodies. SPECIAL shows that matching ignores case.
  EXPECT_EQ(Body(Do("GET", "/messages?q=9999"))["total"], 1);
  // Only the first 200 bytes of the search text count.
  std::string text(200, 'x');
  Insert("+491701234567", text, "sent");
  // The query is 200 x followed by 100 y. Only the x part is used, and it matches the inserted
  // message.
  EXPECT_EQ(Body(Do("GET", "/messages?q=" + text + std::string(100, 'y')))["total"], 1);
}

TEST_F(ControlStatusTest, StoreFailuresAnswerInternal) {
  // With the store closed, both endpoints answer 500 internal and the log names the path.
  ASSERT_TRUE(store_->Close().has_value());
  log::Capture logs;
  for (const char* target : {"/status", "/messages"}) {
    net::Response r = Do("GET", target);
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_EQ(Code(r), "internal");
  }
  EXPECT_THAT(logs.All(), HasSubstr(R"(msg="control: internal")"));
  EXPECT_THAT(logs.All(), HasSubstr("path=/messages"));
}

}  // namespace
}  // namespace vantrel::control
