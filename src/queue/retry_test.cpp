/*
 * Tests the queue's retry pass (RetryDue) and its background loop (Run) against the fake cloud,
 * store and clock that QueueFixture provides. Each test queues or submits messages, plans faults
 * on the fake cloud, moves the clock, runs passes and then checks the stored rows, the recorded
 * send requests, subscriber notifications and captured log lines. Most tests drive RetryDue by
 * hand with a set clock, so every pass runs at a known time. Sends and Contains are small helpers
 * for these checks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "base/log.hpp"
#include "queue/queue.hpp"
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
using testing::T0;

// Counts the POST requests to the send endpoint that the fake cloud recorded; tests compare it
// before and after a pass to tell whether that pass sent.
size_t Sends(const QueueFixture& f) { return f.cloud->Requests("POST", "/api/sms/send").size(); }

// True when any captured line contains part as a substring, false for an empty list; log lines
// carry other fields, so whole-line equality would not work.
bool Contains(const std::vector<std::string>& lines, std::string_view part) {
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(RetryTest, RunSendsLeftoversAtStartAndStopsWithItsContext) {
  // With an interval of one hour no periodic tick falls inside the test, so a send can only come
  // from the pass Run makes when it starts.
  Options slow;
  slow.every = 1h;
  QueueFixture f(CloudConfig(), slow);
  store::Message m = f.Queued(T0() + 1h);  // left by an earlier run; due or not, see below
  store::Message due = f.Queued();
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::thread loop([&, c = ctx] { f.q->Run(c); });
  // Polls for up to about 5 s (5000 sleeps of 1 ms) until the due message leaves queued_local, so
  // a Run that never sends makes the expectations fail instead of hanging.
  for (int i = 0; i < 5000 && f.Stored(due.LocalID).Status == "queued_local"; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  // Cancelling the context is the only thing that makes Run return here; join waits for that.
  cancel.Cancel();
  loop.join();
  EXPECT_EQ(f.Stored(due.LocalID).Status, "queued");
  EXPECT_EQ(f.Stored(m.LocalID).Status, "queued_local");  // not due yet
  EXPECT_EQ(Sends(f), 1u);
}

TEST(RetryTest, BackoffTimingsThenExpiryAtFirstPassAfterIt) {
  QueueFixture f(CloudConfig("hours", 1));
  f.clock.Set(T0() + 7s);  // submitted between two ticks of the loop
  // Every send answers 503, so each attempt fails and the message stays queued_local until it
  // expires.
  f.cloud->FailAll(ErrorAnswer(503, ""));
  std::vector<std::string> told;
  // Status and ErrorCode are joined, which is why the expiry shows up below as
  // "failedlocal_queue_expired".
  auto unsub = f.q->Subscribe([&](store::Message m) { told.push_back(m.Status + m.ErrorCode); });
  SubmitResult r = f.q->Submit(f.ctx, "+4915112345678", "hi", "rest");
  ASSERT_FALSE(r.error.has_value());
  const int64_t id = r.message.LocalID;

  // The send made inside Submit at 7 s counts as the first attempt.
  std::vector<int64_t> send_at = {7};
  std::optional<int64_t> failed_at;
  // Simulates the loop's ticks every 15 s for up to two hours and stops at the first tick where
  // the message has left queued_local.
  for (int64_t t = 15; t <= 2 * 3600 && !failed_at; t += 15) {  // the loop's ticks
    f.clock.Set(T0() + std::chrono::seconds(t));
    size_t before = Sends(f);
    f.q->RetryDue(f.ctx);
    if (Sends(f) > before) {
      send_at.push_back(t);
      store::Message m = f.Stored(id);
      EXPECT_EQ(m.Attempts, static_cast<int64_t>(send_at.size()));
      // After each failed attempt, NextAttemptAt is now plus the back-off for the new attempt
      // count.
      EXPECT_EQ(m.NextAttemptAt, f.clock.Now() + f.q->BackoffFor(m.Attempts));
      EXPECT_EQ(m.UpdatedAt, f.clock.Now());
    }
    if (f.Stored(id).Status != "queued_local") {
      failed_at = t;
    }
  }
  // Each delay ends at the first tick after it: 15 s after 7 s is 22 s, so the tick at 30 s.
  std::vector<int64_t> gaps;
  // Gaps between consecutive sends; the test expects them to double from 30 s and then stay at 300
  // s.
  for (size_t i = 1; i < send_at.size(); ++i) {
    gaps.push_back(send_at[i] - send_at[i - 1]);
  }
  // At least eight gaps must exist before the first eight are compared.
  ASSERT_GE(gaps.size(), 8u);
  EXPECT_THAT(std::vector<int64_t>(gaps.begin(), gaps.begin() + 8),
              ::testing::ElementsAre(23, 30, 60, 120, 240, 300, 300, 300));
  // Expiry at 7 s + 1 h = 3607 s; the first pass after it is the tick at 3615 s, although the
  // next attempt would only have been due later.
  ASSERT_TRUE(failed_at.has_value());
  EXPECT_EQ(*failed_at, 3615);
  store::Message m = f.Stored(id);
  EXPECT_EQ(m.Status, "failed");
  EXPECT_EQ(m.ErrorCode, "local_queue_expired");
  EXPECT_FALSE(m.NextAttemptAt.has_value());
  EXPECT_EQ(m.UpdatedAt, T0() + 3615s);
  // The next attempt after 3480 s would be due at 3480 + 300 = 3780 s, after the expiry.
  EXPECT_EQ(send_at.back(), 3480);  // no send in the expiring pass
  // Only the submission and the expiry notify; the failed retries in between add no entry.
  EXPECT_THAT(told, ::testing::ElementsAre("queued_local", "failedlocal_queue_expired"));
  unsub();
}

TEST(RetryTest, HugeQueueHoursNeverExpireAtOnce) {
  // 2,600,000 hours is about 297 years. An expiry whose arithmetic wrapped around would lie in the
  // past and fail the message at the first pass.
  for (int hours : {2'600'000, std::numeric_limits<int>::max()}) {
    QueueFixture f(CloudConfig("hours", hours));
    f.cloud->FailAll(ErrorAnswer(503, ""));
    SubmitResult r = f.q->Submit(f.ctx, "+4915112345678", "hi", "rest");
    ASSERT_FALSE(r.error.has_value()) << hours;
    ASSERT_TRUE(r.message.ExpiresAt.has_value());
    EXPECT_GT(*r.message.ExpiresAt, T0() + std::chrono::hours(24 * 365 * 200)) << hours;
    f.clock.Advance(15s);
    f.q->RetryDue(f.ctx);
    store::Message m = f.Stored(r.message.LocalID);
    EXPECT_EQ(m.Status, "queued_local") << hours;
    // Two attempts: the send inside Submit and the one made by this pass.
    EXPECT_EQ(m.Attempts, 2) << hours;
  }
}

TEST(RetryTest, MaybeSentIsGivenUpAfter23HoursEvenWhenUnlimited) {
  QueueFixture f(CloudConfig("unlimited"));
  // Sends never answer, so the outcome is unknown and Submit marks the message MaybeSent.
  f.cloud->FailAll(F(Fault::kHang));
  SubmitResult r = f.q->Submit(f.ctx, "+4915112345678", "hi", "rest");
  ASSERT_FALSE(r.error.has_value());
  ASSERT_TRUE(r.message.MaybeSent);

  // One second before 23 hours the pass still resends.
  f.clock.Set(T0() + 23h - 1s);
  f.q->RetryDue(f.ctx);
  EXPECT_EQ(Sends(f), 2u);  // still tried
  EXPECT_EQ(f.Stored(r.message.LocalID).Status, "queued_local");

  // After 23 hours the pass gives the message up as send_unknown without sending again, and
  // notifies once.
  f.clock.Set(T0() + 23h + 300s);
  int told = 0;
  auto unsub = f.q->Subscribe([&](store::Message) { ++told; });
  f.q->RetryDue(f.ctx);
  store::Message m = f.Stored(r.message.LocalID);
  EXPECT_EQ(m.Status, "failed");
  EXPECT_EQ(m.ErrorCode, "send_unknown");
  EXPECT_FALSE(m.NextAttemptAt.has_value());
  EXPECT_EQ(m.Attempts, 2);
  EXPECT_EQ(Sends(f), 2u);  // not resent
  EXPECT_EQ(told, 1);
  // A failed message is no longer due, so another pass sends nothing.
  f.q->RetryDue(f.ctx);
  EXPECT_EQ(Sends(f), 2u);
  unsub();
}

TEST(RetryTest, PassesGoInAscendingBatchesOfFiftyAtMostTwenty) {
  QueueFixture f;
  std::vector<int64_t> ids;
  // 120 messages with ascending local ids, all due at once.
  for (int i = 0; i < 120; ++i) {
    ids.push_back(f.Queued().LocalID);
  }
  // All 50 of the first batch are being sent by submitters: the pass ends after that batch.
  for (int i = 0; i < 50; ++i) {
    // A claimed message counts as being sent by a submitter, and the pass leaves it alone.
    ASSERT_TRUE(f.q->Claim(ids[i]));
  }
  f.q->RetryDue(f.ctx);
  EXPECT_EQ(Sends(f), 0u);

  // With 49 claimed, each batch reloads them and finds one message of its own: 20 batches
  // send 20 messages, from the 50th on.
  f.q->Release(ids[49]);
  f.q->RetryDue(f.ctx);
  auto sends = f.cloud->Requests("POST", "/api/sms/send");
  ASSERT_EQ(sends.size(), 20u);
  for (size_t i = 0; i < sends.size(); ++i) {
    // The 20 sends go to ids[49] through ids[68], in that order.
    EXPECT_EQ(sends[i].key, f.q->IdempotencyKey(ids[49 + i]));
  }

  // Nothing claimed: the remaining 100 go out in one pass (50 + 50, then a short batch), in
  // ascending local id.
  for (int i = 0; i < 49; ++i) {
    f.q->Release(ids[i]);
  }
  // Left over are ids[0] to ids[48] and ids[69] to ids[119], 49 + 51 = 100 messages.
  f.q->RetryDue(f.ctx);
  sends = f.cloud->Requests("POST", "/api/sms/send");
  ASSERT_EQ(sends.size(), 120u);
  std::vector<std::string> expected;
  for (int i = 0; i < 49; ++i) {
    expected.push_back(f.q->IdempotencyKey(ids[i]));
  }
  for (int i = 69; i < 120; ++i) {
    expected.push_back(f.q->IdempotencyKey(ids[i]));
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    // Offset 20 skips the sends of the previous pass.
    EXPECT_EQ(sends[20 + i].key, expected[i]);
  }
}

TEST(RetryTest, OnePassHandlesAtMostAThousand) {
  QueueFixture f;
  // 1000 is 20 batches of 50, so the first pass leaves 10 messages for the second.
  for (int i = 0; i < 1010; ++i) {
    f.Queued();
  }
  f.q->RetryDue(f.ctx);
  EXPECT_EQ(Sends(f), 1000u);
  f.q->RetryDue(f.ctx);
  EXPECT_EQ(Sends(f), 1010u);
}

TEST(RetryTest, DeferralWithoutApiKeyKeepsAttemptsAndUpdatedAt) {
  QueueFixture f;
  store::Message m = f.Queued();
  // A non-zero attempt count is stored first, so the test can show that deferral leaves it
  // unchanged.
  m.Attempts = 3;
  ASSERT_TRUE(f.st->Update(f.ctx, m).has_value());
  config::Config cfg = f.holder.Get();
  // Without an API key the pass cannot send at all.
  cfg.APIKey.clear();
  ASSERT_TRUE(f.holder.Set(f.ctx, cfg).has_value());
  int told = 0;
  auto unsub = f.q->Subscribe([&](store::Message) { ++told; });

  f.clock.Advance(5s);
  f.q->RetryDue(f.ctx);
  store::Message after = f.Stored(m.LocalID);
  EXPECT_EQ(after.Status, "queued_local");
  EXPECT_EQ(after.Attempts, 3);
  EXPECT_EQ(after.UpdatedAt, m.UpdatedAt);
  // The message is deferred by 60 s without touching Attempts or UpdatedAt, sending anything or
  // notifying anyone.
  EXPECT_EQ(after.NextAttemptAt, f.clock.Now() + 60s);
  EXPECT_TRUE(f.cloud->Requests().empty());
  EXPECT_EQ(told, 0);

  f.clock.Advance(60s);  // deferred again, by the same delay: the count did not grow
  f.q->RetryDue(f.ctx);
  EXPECT_EQ(f.Stored(m.LocalID).NextAttemptAt, f.clock.Now() + 60s);
  unsub();
}

TEST(RetryTest, InterruptionAtShutdownKeepsMessageQueuedAndStopsThePass) {
  QueueFixture f;
  store::Message a = f.Queued();
  store::Message b = f.Queued();
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // The first send is interrupted, and on_cancel cancels the pass's context the way a shutdown
  // would.
  f.cloud->FailSends({F(Fault::kCancel)});
  f.cloud->on_cancel = [c = cancel] { c.Cancel(); };
  int told = 0;
  auto unsub = f.q->Subscribe([&](store::Message) { ++told; });
  log::Capture logs;
  f.clock.Advance(1s);
  f.q->RetryDue(ctx);

  store::Message sa = f.Stored(a.LocalID);
  EXPECT_EQ(sa.Status, "queued_local");
  // The request may have reached the cloud, so MaybeSent is set even though nothing else changes.
  EXPECT_TRUE(sa.MaybeSent);  // the only change
  EXPECT_EQ(sa.Attempts, 0);
  EXPECT_EQ(sa.UpdatedAt, a.UpdatedAt);
  EXPECT_EQ(sa.NextAttemptAt, a.NextAttemptAt);
  // b is left exactly as it was: the pass stops after the cancellation.
  EXPECT_EQ(f.Stored(b.LocalID), b);
  EXPECT_EQ(Sends(f), 1u);
  EXPECT_EQ(told, 0);
  // An interrupted send must not be logged as a rejection.
  EXPECT_FALSE(Contains(logs.Lines(), "rejected"));
  unsub();
}

TEST(RetryTest, AReplayAnsweredDuringShutdownIsReplayedNextRun) {
  QueueFixture f;
  store::Message a = f.Queued();
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  f.cloud->FailSends({F(Fault::kCancelLate)});  // answered, but the refresh is cut short
  f.cloud->on_cancel = [c = cancel] { c.Cancel(); };
  std::vector<std::string> told;
  auto unsub = f.q->Subscribe([&](store::Message m) { told.push_back(m.Status); });
  f.q->RetryDue(ctx);
  store::Message m = f.Stored(a.LocalID);
  EXPECT_EQ(m.Status, "queued_local");  // the first answer may be long out of date
  EXPECT_TRUE(m.MaybeSent);
  EXPECT_FALSE(m.ExpiresAt.has_value());  // the cloud holds it
  EXPECT_EQ(m.Attempts, 0);
  EXPECT_TRUE(told.empty());

  // The next pass replays under the same key and reads the current status from the cloud.
  f.cloud->SetStatus("m-1", "delivered");
  f.q->RetryDue(f.ctx);  // the next run
  m = f.Stored(a.LocalID);
  EXPECT_EQ(m.Status, "delivered");
  EXPECT_EQ(m.CloudID, "m-1");
  // One cloud message under one key: the replay created no duplicate.
  EXPECT_EQ(f.cloud->Messages(), 1u);
  EXPECT_EQ(f.cloud->DistinctKeys(), 1u);
  EXPECT_THAT(told, ::testing::ElementsAre("delivered"));
  unsub();
}

TEST(RetryTest, ResendWithSameKeyReadsTheMessageAgain) {
  QueueFixture f;
  f.cloud->FailSends({F(Fault::kDropAfter)});  // the cloud took it; the answer was lost
  SubmitResult r = f.q->Submit(f.ctx, "+4915112345678", "hi", "rest");
  ASSERT_FALSE(r.error.has_value());
  // The answer was lost, so Submit could only keep the message queued locally.
  ASSERT_EQ(r.message.Status, "queued_local");
  f.cloud->SetStatus("m-1", "delivered");

  f.clock.Advance(15s);
  f.q->RetryDue(f.ctx);
  store::Message m = f.Stored(r.message.LocalID);
  EXPECT_EQ(m.Status, "delivered");  // the send alone would have said "queued"
  EXPECT_EQ(m.CloudID, "m-1");
  // Two attempts: the send inside Submit and the retry.
  EXPECT_EQ(m.Attempts, 2);
  EXPECT_EQ(f.cloud->DistinctKeys(), 1u);
  EXPECT_EQ(f.cloud->Messages(), 1u);
}

TEST(RetryTest, AFailedRefreshRetriesWhenTheCloudMayAnswerLater) {
  struct Case {
    int get_status;
    std::string status;  // stored after the pass
    int attempts;
    bool retried;  // due again after the back-off
  };
  const Case cases[] = {
      {500, "queued_local", 1, true},  // the replay's first answer is not stored
      {429, "queued_local", 1, true},
      {404, "queued", 1, false},  // the cloud will not say more: its first answer stands
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.get_status);
    QueueFixture f;
    store::Message q = f.Queued();
    // Expiry falls within a second, before any later attempt, so only a retry decision can keep
    // the message alive.
    q.ExpiresAt = f.clock.Now() + 1s;  // passes before the next attempt
    ASSERT_TRUE(f.st->Update(f.ctx, q).has_value());
    // Status reads, which the refresh after a replay makes, answer with the case's HTTP code.
    f.cloud->get_fault = ErrorAnswer(c.get_status, "");
    log::Capture logs;
    f.q->RetryDue(f.ctx);
    store::Message m = f.Stored(q.LocalID);
    EXPECT_EQ(m.Status, c.status);
    EXPECT_EQ(m.Attempts, c.attempts);
    EXPECT_TRUE(Contains(logs.Lines(), "msg=\"queue: refresh after replay\" local_id=" +
                                           std::to_string(q.LocalID) + " cloud_id=m-1 err="));
    // For 404 there is no retry: the message keeps the status from the send's answer and has no
    // next attempt.
    if (!c.retried) {
      EXPECT_FALSE(m.NextAttemptAt.has_value());
      continue;
    }
    EXPECT_EQ(m.NextAttemptAt, f.clock.Now() + f.q->BackoffFor(1));
    EXPECT_FALSE(m.ExpiresAt.has_value()) << "the cloud took it: it must not expire here";
    f.cloud->get_fault.reset();
    f.cloud->SetStatus("m-1", "delivered");
    // Advancing exactly one back-off makes the message due again.
    f.clock.Advance(f.q->BackoffFor(1));
    f.q->RetryDue(f.ctx);
    m = f.Stored(q.LocalID);
    EXPECT_EQ(m.Status, "delivered");
    EXPECT_EQ(m.Attempts, 2);
    EXPECT_EQ(f.cloud->Messages(), 1u);
  }
}

TEST(RetryTest, OutcomesAreLogged) {
  struct Case {
    std::optional<FaultPlan> fault;
    bool fail_updates;
    const char* line;
  };
  const Case cases[] = {
      {ErrorAnswer(503, ""), false, "level=INFO msg=\"queue: cloud still unreachable\" local_id=1 attempts=1 err="},
      {ErrorAnswer(409, "idempotency_in_progress"), false, "msg=\"queue: cloud still unreachable\""},
      {ErrorAnswer(400, "bad_body"), false, "level=WARN msg=\"queue: cloud rejected queued message\" local_id=1 err="},
      {std::nullopt, true, "level=ERROR msg=\"queue: store result\" local_id=1 err="},
  };
  for (const auto& c : cases) {
    // A fresh fixture per case keeps the queued message at local_id=1, as the expected lines
    // assume.
    QueueFixture f;
    f.Queued();
    if (c.fault) {
      f.cloud->FailSends({*c.fault});
    }
    if (c.fail_updates) {
      // Failing store updates produce the "store result" error line instead of an outcome line.
      f.FailUpdates();
    }
    log::Capture logs;
    f.q->RetryDue(f.ctx);
    EXPECT_TRUE(Contains(logs.Lines(), c.line)) << c.line << "\n" << logs.All();
  }
  QueueFixture f;
  f.Queued();
  // With the table renamed, loading the due messages fails; the pass logs this and sends nothing.
  f.Exec("ALTER TABLE messages RENAME TO gone;");
  log::Capture logs;
  f.q->RetryDue(f.ctx);
  EXPECT_TRUE(Contains(logs.Lines(), "level=ERROR msg=\"queue: load due messages\" err="));
  EXPECT_TRUE(f.cloud->Requests().empty());
  f.Exec("ALTER TABLE gone RENAME TO messages;");
}

TEST(RetryTest, MessageSettledAfterTheBatchWasLoadedIsNotTouched) {
  QueueFixture f;
  store::Message a = f.Queued();
  store::Message b = f.Queued();
  // While the pass handles a, a submitter finishes b (same batch, already loaded).
  auto unsub = f.q->Subscribe([&](store::Message m) {
    // The callback runs when a's change is stored, after the batch holding b was already loaded.
    if (m.LocalID == a.LocalID) {
      store::Message done = f.Stored(b.LocalID);
      done.Status = "failed";
      done.ErrorCode = "cloud_unreachable";
      done.NextAttemptAt.reset();
      ASSERT_TRUE(f.st->Update(f.ctx, done).has_value());
    }
  });
  f.q->RetryDue(f.ctx);
  // Only a is sent, and b keeps the failed state a submitter stored after the batch was loaded.
  EXPECT_EQ(Sends(f), 1u);
  EXPECT_EQ(f.Stored(b.LocalID).Status, "failed");
  unsub();
}

TEST(RetryTest, SubmittersAndRetryLoopTogetherSendEachMessageUnderOneKey) {
  QueueFixture f(CloudConfig("unlimited"));
  // Sends fail in every way for a while; the loop keeps taking up what is left.
  std::vector<FaultPlan> faults;
  // 200 planned faults cycle through six kinds, with every sixth send succeeding.
  for (int i = 0; i < 200; ++i) {
    static const FaultPlan kinds[] = {F(Fault::kRefuse), F(Fault::kDropAfter),
                                      F(Fault::kHang), ErrorAnswer(503, ""),
                                      ErrorAnswer(429, ""), F(Fault::kNone)};
    faults.push_back(kinds[i % 6]);
  }
  f.cloud->FailSends(faults);
  log::Capture quiet;
  std::atomic<bool> done{false};
  std::thread loop([&] {
    // 300 passes of 15 s make 4500 s, well below 23 hours, so no MaybeSent message is given up.
    for (int pass = 0; pass < 300 && !done; ++pass) {  // stays far below 23 hours
      f.clock.Advance(15s);
      f.q->RetryDue(f.ctx);
    }
  });
  std::vector<std::thread> submitters;
  std::atomic<int> acked{0};
  // Four threads submit 25 messages each, 100 in all, while the loop runs.
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (!f.q->Submit(f.ctx, "+4915112345678", "hi", "rest").error) {
          ++acked;
        }
      }
    });
  }
  for (auto& s : submitters) {
    s.join();
  }
  done = true;
  loop.join();
  // Twenty more passes 300 s apart let retries whose back-off has reached 300 s finish.
  for (int i = 0; i < 20; ++i) {
    f.clock.Advance(300s);
    f.q->RetryDue(f.ctx);
  }
  EXPECT_EQ(acked.load(), 100);
  // All 100 are stored and none is left queued_local; 100 distinct keys and 100 cloud messages
  // mean no duplicate despite lost answers and replays.
  EXPECT_EQ(f.Count(), 100);
  auto open = f.st->CountQueuedLocal(f.ctx);
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(*open, 0);
  EXPECT_EQ(f.cloud->DistinctKeys(), 100u);
  EXPECT_EQ(f.cloud->Messages(), 100u);
  for (const auto& s : f.cloud->Requests("POST", "/api/sms/send")) {
    EXPECT_THAT(s.key, ::testing::StartsWith("nas-inst-"));
  }
}

}  // namespace
}  // namespace vantrel::queue
