/*
 * Tests the queue's submission path end to end against the fixture's real store, fake cloud and
 * frozen clock. They check the order of validation, what is stored before and after the send, and
 * how each cloud failure maps to a status and an error in hours, unlimited and off modes. They
 * also check what happens when the store itself fails. Further tests pin the backoff arithmetic
 * and the per-message claim that keeps a submitter and the retry loop apart. The last ones fix the
 * subscriber contract: callbacks run on the notifying thread, may subscribe or unsubscribe from
 * inside, and hear each message's states in stored order.
 */
#include "queue/queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "queue/queue_fixture_for_tests.hpp"

namespace vantrel::queue {
namespace {

using namespace std::chrono_literals;
using testing::CloudConfig;
using testing::ErrorAnswer;
using testing::Fault;
using testing::F;
using testing::FaultPlan;
using testing::QueueFixture;

// 1531 = 10 × 153 + 1, so at 153 GSM characters per part of a multi-part message it needs an
// eleventh part, which the dsm case expects to be refused as too long.
const std::string kLong(1531, 'a');  // 11 GSM parts

// The first two rows share a bad receiver and differ only in the source's case, so "Rest" failing
// as invalid_source shows that the source check is case-sensitive and runs first. The national
// "0151…" form passes as a receiver.
TEST(QueueTest, ValidationRefusesInOrderAndStoresNothing) {
  struct Case {
    const char* receiver;
    std::string body;
    const char* source;
    const char* code;  // "" = passes
  };
  const Case cases[] = {
      {"garbage", "", "Rest", "invalid_source"},  // source first, before the receiver is read
      {"garbage", "", "rest", "invalid_receiver"},
      {"015112345678", "", "smtp", "body_empty"},
      {"+4915112345678", std::string("a\xff", 2), "mqtt", "body_invalid_utf8"},
      {"+4915112345678", kLong, "dsm", "body_too_long"},
      {"015112345678", "   ", "ui", ""},  // not trimmed: blanks pass
      {"+4915112345678", "hi", "get", ""},
  };
  for (const auto& c : cases) {
    // Without an API key: a valid message is refused as not configured, an invalid one with its
    // validation code. Either way nothing is stored.
    config::Config cfg = CloudConfig();
    // With no key, a message that passes validation ends in kCloudNotConfigured instead of a send,
    // so every row can be checked without touching the cloud, and validation is shown to run
    // before the configuration check.
    cfg.APIKey.clear();
    // A fresh fixture per row keeps Count() and the fake cloud's request log at zero between
    // cases.
    QueueFixture f(cfg);
    SubmitResult r = f.q->Submit(f.ctx, c.receiver, c.body, c.source);
    ASSERT_TRUE(r.error.has_value()) << c.code;
    if (*c.code != '\0') {
      EXPECT_TRUE(r.error->Is(kValidation));
      EXPECT_EQ(ValidationCode(*r.error), c.code);
      EXPECT_EQ(r.error->Text(), std::string("queue: ") + c.code);
    } else {
      EXPECT_TRUE(r.error->Is(kCloudNotConfigured)) << r.error->Text();
      EXPECT_EQ(r.error->Text(), "queue: cloud not configured");
    }
    EXPECT_EQ(r.message.LocalID, 0);
    EXPECT_EQ(f.Count(), 0);
    EXPECT_TRUE(f.cloud->Requests().empty());
  }
}

TEST(QueueTest, AcceptedSubmissionStoresCloudAnswerAndTellsSubscribersInOrder) {
  QueueFixture f;
  std::vector<std::pair<std::string, std::thread::id>> seen;
  auto unsubscribe = f.q->Subscribe(
      [&](store::Message m) { seen.emplace_back(m.Status, std::this_thread::get_id()); });

  // The spaced national number is expected to come back as "+4915112345678", and the fake cloud's
  // accepting answer supplies the id "m-1", the price and the encoding checked below.
  SubmitResult r = f.q->Submit(f.ctx, "0151 12345678", "Grüße 日本", "rest");
  ASSERT_FALSE(r.error.has_value()) << r.error->Text();
  const store::Message& m = r.message;
  EXPECT_EQ(m.Status, "queued");
  EXPECT_EQ(m.CloudID, "m-1");
  EXPECT_EQ(m.Receiver, "+4915112345678");
  EXPECT_EQ(m.Price, "0.07");
  EXPECT_EQ(m.Encoding, "gsm7");  // the cloud's word wins over our analysis (ucs2)
  EXPECT_EQ(m.Attempts, 1);
  // MaybeSent stays set even on success: it records that a request reached the cloud, not that it
  // failed.
  EXPECT_TRUE(m.MaybeSent);
  EXPECT_FALSE(m.ExpiresAt.has_value());
  EXPECT_FALSE(m.NextAttemptAt.has_value());
  EXPECT_EQ(m.CreatedAt, testing::T0());
  EXPECT_EQ(f.Stored(m.LocalID), m);

  auto sends = f.cloud->Requests("POST", "/api/sms/send");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].key, "nas-inst-" + std::to_string(m.LocalID));
  EXPECT_EQ(f.q->IdempotencyKey(42), "nas-inst-42");

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "queued_local");
  EXPECT_EQ(seen[1].first, "queued");
  // Both callbacks run synchronously on the submitting thread, before Submit returns.
  EXPECT_EQ(seen[0].second, std::this_thread::get_id());
  EXPECT_EQ(seen[1].second, std::this_thread::get_id());
  unsubscribe();
}

TEST(QueueTest, StoredBeforeSendWithAnalysisAndNote) {
  QueueFixture f;
  std::optional<store::Message> at_send;
  // A refused connection makes the send fail early in hours mode, so the only row state seen is
  // the one written before any send.
  f.cloud->FailSends({F(Fault::kRefuse)});
  auto unsub = f.q->Subscribe([&](store::Message m) {
    if (!at_send) {
      at_send = f.Stored(m.LocalID);  // what the database holds when subscribers first hear
    }
  });
  SubmitResult r = f.q->SubmitNote(f.ctx, "+4915112345678", "日本", "smtp", "truncated_10_parts");
  ASSERT_TRUE(at_send.has_value());
  EXPECT_EQ(at_send->Status, "queued_local");
  // "日本" needs UCS-2, and the analysis done at insert time is stored, even though the cloud's
  // answer may later replace the encoding.
  EXPECT_EQ(at_send->Encoding, "ucs2");
  EXPECT_EQ(at_send->Segments, 1);
  EXPECT_EQ(at_send->Note, "truncated_10_parts");
  EXPECT_EQ(at_send->Attempts, 0);
  EXPECT_EQ(f.Stored(r.message.LocalID).Note, "truncated_10_parts");
  unsub();
}

TEST(QueueTest, TemporaryFailureInHoursModeStaysQueuedLocal) {
  QueueFixture f;
  f.cloud->FailAll(ErrorAnswer(503, "maintenance"));
  int told = 0;
  auto unsub = f.q->Subscribe([&](store::Message) { ++told; });
  SubmitResult r = f.q->Submit(f.ctx, "+4915112345678", "hi", "rest");
  EXPECT_FALSE(r.error.has_value());
  const store::Message m = f.Stored(r.message.LocalID);
  EXPECT_EQ(m, r.message);
  EXPECT_EQ(m.Status, "queued_local");
  EXPECT_EQ(m.Attempts, 1);
  // The clock never moves, so times are exact: attempt 1 gives Backoff(15s, 300s, 1) = 15s, and
  // the expiry is T0 plus the config's QueueHours of 24.
  EXPECT_EQ(m.NextAttemptAt, testing::T0() + 15s);
  EXPECT_EQ(m.ExpiresAt, testing::T0() + 24h);
  EXPECT_TRUE(m.CloudID.empty());
  EXPECT_EQ(told, 1);  // only queued_local: a temporary failure tells nobody
  unsub();

  // Unlimited mode keeps the same first retry delay but sets no expiry.
  QueueFixture u(CloudConfig("unlimited"));
  u.cloud->FailAll(F(Fault::kRefuse));
  SubmitResult ru = u.q->Submit(u.ctx, "+4915112345678", "hi", "rest");
  EXPECT_FALSE(ru.error.has_value());
  EXPECT_FALSE(u.Stored(ru.message.LocalID).ExpiresAt.has_value());
  EXPECT_EQ(u.Stored(ru.message.LocalID).NextAttemptAt, testing::T0() + 15s);
}

TEST(QueueTest, TemporaryFailureInOffModeFailsAtOnce) {
  struct Case {
    const char* name;
    FaultPlan fault;
    const char* code;
    const base::ErrorKind* err;
    bool maybe_sent;
  };
  // The 429 row pairs cloud_unreachable with MaybeSent true: the request reached the cloud, but
  // the answer is treated as retryable and not as unknown.
  const Case cases[] = {
      {"refused before any byte", F(Fault::kRefuse), "cloud_unreachable", &kCloudUnreachable, false},
      {"written, never answered", F(Fault::kHang), "send_unknown", &kSendUnknown, true},
      {"dropped after reading", F(Fault::kDropAfter), "send_unknown", &kSendUnknown, true},
      {"answered 429", ErrorAnswer(429, "rate_limited"), "cloud_unreachable", &kCloudUnreachable, true},
      {"answered 502 without body", ErrorAnswer(502, ""), "send_unknown", &kSendUnknown, true},
      {"idempotency in progress", ErrorAnswer(409, "idempotency_in_progress"), "send_unknown",
       &kSendUnknown, true},
      {"answered 200 without id and status", {.fault = Fault::kStatus, .status = 200, .body = "{}"},
       "send_unknown", &kSendUnknown, true},
  };
  for (const auto& c : cases) {
    QueueFixture f(CloudConfig("off"));
    f.cloud->FailSends({c.fault});
    std::vector<std::string> told;
    auto unsub = f.q->Subscribe([&](store::Message m) { told.push_back(m.Status + m.ErrorCode); });
    SubmitResult r = f.q->Submit(f.ctx, "+4915112345678", "hi", "rest");
    ASSERT_TRUE(r.error.has_value()) << c.name;
    EXPECT_TRUE(r.error->Is(*c.err)) << c.name << ": " << r.error->Text();
    // The text equals the kind's bare name, so in off mode the error carries no "queue: " prefix
    // or wrapping.
    EXPECT_EQ(r.error->Text(), c.err->name);
    const store::Message m = f.Stored(r.message.LocalID);
    EXPECT_EQ(m, r.message) << c.name;
    EXPECT_EQ(m.Status, "failed") << c.name;
    EXPECT_EQ(m.ErrorCode, c.code) << c.name;
    EXPECT_EQ(m.MaybeSent, c.maybe_sent) << c.name;
    EXPECT_FALSE(m.NextAttemptAt.has_value()) << c.name;
    EXPECT_EQ(m.Attempts, 1) << c.name;
    // Status and ErrorCode are concatenated, giving for example "failedsend_unknown" as the second
    // notification.
    EXPECT_THAT(told, ::testing::ElementsAre("queued_local", std::string("failed") + c.code));
    unsub();
  }
}

TEST(QueueTest, FinalRejectionFailsWithCloudCode) {
  struct Case {
    FaultPlan answer;
    const char* code;
  };
  // An empty cloud code falls back to cloud_rejected. These answers fail at once, even in the
  // default hours mode.
  const Case cases[] = {
      {ErrorAnswer(400, "invalid_receiver"), "invalid_receiver"},
      {ErrorAnswer(400, ""), "cloud_rejected"},
      {ErrorAnswer(402, "insufficient_balance"), "insufficient_balance"},
  };
  for (const auto& c : cases) {
    QueueFixture f;
    f.cloud->FailSends({c.answer});
    int told = 0;
    auto unsub = f.q->Subscribe([&](store::Message) { ++told; });
    SubmitResult r = f.q->Submit(f.ctx, "+4915112345678", "hi", "rest");
    ASSERT_TRUE(r.error.has_value());
    // The caller's error keeps the cloud's API error with its HTTP status, not just a queue kind.
    ASSERT_NE(cloud::AsAPIError(*r.error), nullptr) << r.error->Text();
    EXPECT_EQ(cloud::AsAPIError(*r.error)->http, c.answer.status);
    const store::Message m = f.Stored(r.message.LocalID);
    EXPECT_EQ(m.Status, "failed");
    EXPECT_EQ(m.ErrorCode, c.code);
    EXPECT_EQ(m.Attempts, 1);
    EXPECT_FALSE(m.NextAttemptAt.has_value());
    EXPECT_EQ(told, 2);
    unsub();
  }
}

TEST(QueueTest, SubmissionAttemptIgnoresCallerCancellationButHasItsOwnLimit) {
  QueueFixture f;
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  auto unsub = f.q->Subscribe([&](store::Message m) {
    if (m.Status == "queued_local") {
      // Cancelling inside the queued_local callback cuts the caller's context exactly between the
      // insert and the send.
      cancel.Cancel();  // the client hangs up once the message is stored, before the send
    }
  });
  auto before = std::chrono::steady_clock::now();
  SubmitResult r = f.q->Submit(ctx, "+4915112345678", "hi", "rest");
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.message.Status, "queued");
  EXPECT_EQ(f.Stored(r.message.LocalID).Status, "queued");
  auto sends = f.cloud->Requests("POST", "/api/sms/send");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_FALSE(sends[0].cancelled);
  ASSERT_TRUE(sends[0].deadline.has_value());
  // The send's deadline lies between about 9 and 10 seconds from its start, so the attempt runs on
  // its own time limit and not on the cancelled caller's context.
  EXPECT_GT(*sends[0].deadline, before + 9s);
  EXPECT_LE(*sends[0].deadline, std::chrono::steady_clock::now() + 10s);
  unsub();

  // A client already gone before anything was stored gets nothing stored and nothing sent.
  QueueFixture g;
  // ctx was cancelled in the first half, so here it is dead before the insert. That surfaces as a
  // store error with no row and no request.
  SubmitResult gone = g.q->Submit(ctx, "+4915112345678", "hi", "rest");
  ASSERT_TRUE(gone.error.has_value());
  EXPECT_TRUE(gone.error->Is(kStoreError));
  EXPECT_EQ(g.Count(), 0);
  EXPECT_TRUE(g.cloud->Requests().empty());
}

TEST(QueueTest, StoreFailuresAreStoreErrors) {
  {
    QueueFixture f;
    f.Exec("CREATE TRIGGER no_insert BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'full'); END;");
    SubmitResult r = f.q->Submit(f.ctx, "+4915112345678", "hi", "rest");
    ASSERT_TRUE(r.error.has_value());
    EXPECT_TRUE(r.error->Is(kStoreError));
    // rfind with position 0 matches only at the start, so this is a prefix check.
    EXPECT_EQ(r.error->Text().rfind("queue: store: ", 0), 0u) << r.error->Text();
    EXPECT_EQ(r.message.LocalID, 0);
    EXPECT_TRUE(f.cloud->Requests().empty());
  }
  {
    // The cloud took it but the result could not be written: the caller is answered with what
    // the cloud said (an error would make it submit again, under a new key), the failure is
    // logged, the row stays as inserted and the retry loop picks it up again.
    QueueFixture f;
    // The trigger aborts every UPDATE on messages, while inserts still succeed.
    f.FailUpdates();
    log::Capture logs;
    SubmitResult r = f.q->Submit(f.ctx, "+4915112345678", "hi", "rest");
    EXPECT_FALSE(r.error.has_value()) << r.error->Text();
    EXPECT_EQ(r.message.Status, "queued");
    EXPECT_NE(logs.All().find("level=ERROR msg=\"queue: attempt outcome not stored\" local_id=" +
                              std::to_string(r.message.LocalID)),
              std::string::npos)
        << logs.All();
    const store::Message m = f.Stored(r.message.LocalID);
    EXPECT_EQ(m.Status, "queued_local");
    EXPECT_EQ(m.Attempts, 0);
    // The row keeps the values it was inserted with: no attempt counted and a first retry already
    // set 15s ahead. That lets the retry loop send it again under the same key.
    EXPECT_EQ(m.NextAttemptAt, testing::T0() + 15s);
  }
  {
    // Queue off: the cloud may have taken it, and its failure cannot be written either. The
    // caller hears that the outcome is unknown (a store error would make it submit again); a
    // send the cloud surely did not take stays a store error, since sending again is safe.
    for (bool maybe_sent : {true, false}) {
      QueueFixture f(CloudConfig("off"));
      // kDropAfter is a send the cloud may have taken; kRefuse is one it surely did not take.
      f.cloud->FailSends({F(maybe_sent ? Fault::kDropAfter : Fault::kRefuse)});
      f.FailUpdates();
      SubmitResult r = f.q->Submit(f.ctx, "+4915112345678", "hi", "rest");
      ASSERT_TRUE(r.error.has_value()) << maybe_sent;
      EXPECT_TRUE(r.error->Is(maybe_sent ? kSendUnknown : kStoreError)) << r.error->Text();
      EXPECT_EQ(f.Stored(r.message.LocalID).Status, "queued_local") << maybe_sent;
    }
  }
}

TEST(QueueTest, StoreErrorUnwrapsToTheStoreError) {
  base::Error e = MakeStoreError(store::NotFoundError());
  EXPECT_TRUE(e.Is(kStoreError));
  EXPECT_TRUE(e.Is(store::kNotFound));
  // Each wrapping layer adds its own "…: " prefix, while Is() still matches both the outer and the
  // inner kind.
  EXPECT_EQ(e.Text(), "queue: store: store: not found");
  EXPECT_FALSE(CloudUnreachableError().Is(kSendUnknown));
  EXPECT_TRUE(SendUnknownError().Is(kSendUnknown));
}

TEST(QueueTest, BackoffDoublesUpToTheCeiling) {
  // Attempts 0 and 1 both give the base delay, and each further attempt doubles it: 15 × 2^(n−1).
  // At n = 6 that is 480s, capped to 300s, and n = 40 must stay at the cap.
  const std::pair<int64_t, int64_t> cases[] = {{0, 15}, {1, 15},  {2, 30},  {3, 60},
                                               {4, 120}, {5, 240}, {6, 300}, {40, 300}};
  for (auto [n, secs] : cases) {
    EXPECT_EQ(Backoff(15s, 300s, n), std::chrono::seconds(secs)) << n;
  }
  // 10s doubled twice is 40s, which the 25s ceiling cuts.
  EXPECT_EQ(Backoff(10s, 25s, 3), 25s);
  QueueFixture f;
  // With 6 attempts the doubling passes 300s, so the result shows the queue's own base and
  // ceiling.
  EXPECT_EQ(f.q->BackoffFor(6), 300s);  // defaults in place
}

TEST(QueueTest, ClaimIsExclusiveUntilReleased) {
  QueueFixture f;
  // A second Claim of a held id fails, claims on other ids are independent, and Release makes the
  // id claimable again.
  EXPECT_TRUE(f.q->Claim(7));
  EXPECT_FALSE(f.q->Claim(7));
  EXPECT_TRUE(f.q->Claim(8));
  f.q->Release(7);
  EXPECT_TRUE(f.q->Claim(7));
}

TEST(QueueTest, SubmissionLeavesAMessageTheRetryLoopHoldsAlone) {
  QueueFixture f;
  // In a fresh store the first inserted row gets LocalID 1, so this pre-claims the row the
  // submission is about to create.
  ASSERT_TRUE(f.q->Claim(1));  // the retry loop took the new row before the submission could
  SubmitResult r = f.q->Submit(f.ctx, "+4915112345678", "hi", "rest");
  ASSERT_FALSE(r.error.has_value());
  EXPECT_EQ(r.message.LocalID, 1);
  EXPECT_EQ(r.message.Status, "queued_local");
  EXPECT_TRUE(f.cloud->Requests("POST", "/").empty());
  // The submission neither sent nor released a claim it never held.
  EXPECT_FALSE(f.q->Claim(1));  // the other holder's claim stands
}

TEST(QueueTest, UnsubscribeFromInsideCallbackDoesNotBlock) {
  QueueFixture f;
  std::function<void()> unsub_a;
  int a = 0;
  int b = 0;
  unsub_a = f.q->Subscribe([&](store::Message) {
    ++a;
    // The callback removes itself while the queue is notifying it, and this must neither deadlock
    // nor fault.
    unsub_a();
    unsub_a();  // twice does nothing
  });
  auto unsub_b = f.q->Subscribe([&](store::Message) {
    ++b;
    // A callback may subscribe too.
    auto inner = f.q->Subscribe([](store::Message) {});
    inner();
  });
  SubmitResult r = f.q->Submit(f.ctx, "+4915112345678", "hi", "rest");
  ASSERT_FALSE(r.error.has_value());
  // Each submission notifies twice (queued_local, queued), so a stays at 1 after the
  // self-unsubscribe, while b reaches 2.
  EXPECT_EQ(a, 1);  // gone after the first notification
  EXPECT_EQ(b, 2);
  unsub_b();
  r = f.q->Submit(f.ctx, "+4915112345678", "hi", "rest");
  EXPECT_EQ(b, 2);
  // With none left, a new subscriber still hears every change.
  int c = 0;
  auto unsub_c = f.q->Subscribe([&](const store::Message&) { ++c; });
  r = f.q->Submit(f.ctx, "+4915112345678", "hi", "rest");
  // Two notifications from this third submission.
  EXPECT_EQ(c, 2);
  unsub_c();
}

TEST(QueueTest, SubscribersHearEachMessagesStatesInStoredOrder) {
  // The sync stores "sent" while the submitter is still telling subscribers about "queued":
  // "sent" must reach them after "queued", not before.
  QueueFixture f;
  std::mutex mu;
  std::vector<std::string> heard;
  // std::exchange returns the old value, so only the first "queued" notification starts the sync
  // thread.
  bool raced = false;
  auto unsub = f.q->Subscribe([&](store::Message m) {
    if (m.Status == "queued" && !std::exchange(raced, true)) {
      std::thread sync([&] {
        cloud::Message c;
        c.id = m.CloudID;
        c.status = "sent";
        // The fixture clock stays at T0, so the stored UpdatedAt is not after read_at.
        // ApplyCloudPage therefore takes the change instead of holding it back as stale.
        EXPECT_TRUE(f.q->ApplyCloud(f.ctx, c, f.clock.Now()).has_value());
      });
      // The join finishes the store write of "sent" while this "queued" callback is still running.
      // The expected order means "sent" must reach subscribers only after this callback returns,
      // not from the sync thread.
      sync.join();
    }
    // The lock keeps the vector consistent if a callback runs on another thread.
    std::lock_guard lock(mu);
    heard.push_back(m.Status);
  });
  SubmitResult r = f.q->Submit(f.ctx, "+4915112345678", "hi", "rest");
  ASSERT_FALSE(r.error.has_value());
  EXPECT_EQ(f.Stored(r.message.LocalID).Status, "sent");
  std::lock_guard lock(mu);
  EXPECT_THAT(heard, ::testing::ElementsAre("queued_local", "queued", "sent"));
  unsub();
}

}  // namespace
}  // namespace vantrel::queue
