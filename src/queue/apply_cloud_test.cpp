#include <gtest/gtest.h>

#include "queue/cloud_fields.hpp"
#include "queue/queue.hpp"
#include "queue/queue_fixture_for_tests.hpp"

namespace vantrel::queue {
namespace {

using namespace std::chrono_literals;
using testing::QueueFixture;

// A message the cloud accepted: status queued, cloud id m-1, 1 part, gsm7, 0.07.
store::Message Sent(QueueFixture& f) {
  SubmitResult r = f.q->Submit(f.ctx, "+4915112345678", "hi", "rest");
  EXPECT_FALSE(r.error.has_value());
  return r.message;
}

cloud::Message Change(std::string status, std::string error_code = "") {
  cloud::Message c;
  c.id = "m-1";
  c.status = std::move(status);
  c.segments = 1;
  c.encoding = "gsm7";
  c.price = "0.07";
  c.error_code = std::move(error_code);
  return c;
}

TEST(ApplyCloudTest, UnknownOrEmptyIdChangesNothing) {
  QueueFixture f;
  store::Message m = Sent(f);
  for (const char* id : {"", "other-client-9"}) {
    cloud::Message c = Change("delivered");
    c.id = id;
    auto r = f.q->ApplyCloud(f.ctx, c);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r) << id;
  }
  EXPECT_EQ(f.Stored(m.LocalID), m);
}

TEST(ApplyCloudTest, WritesAndTellsOnlyWhenSomethingChanged) {
  QueueFixture f;
  store::Message m = Sent(f);
  std::vector<store::Message> told;
  auto unsub = f.q->Subscribe([&](store::Message s) { told.push_back(std::move(s)); });

  f.clock.Advance(1min);
  auto same = f.q->ApplyCloud(f.ctx, Change("queued"));
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(*same);
  EXPECT_EQ(f.Stored(m.LocalID), m);  // not even updated-at
  EXPECT_TRUE(told.empty());

  // Zero segments and empty encoding or price leave ours; everything else is taken.
  cloud::Message c;
  c.id = "m-1";
  c.status = "delivered";
  auto changed = f.q->ApplyCloud(f.ctx, c);
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(*changed);
  store::Message want = m;
  want.Status = "delivered";
  want.UpdatedAt = f.clock.Now();
  EXPECT_EQ(f.Stored(m.LocalID), want);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], want);

  // A final message still takes the cloud's later word; price and error code count as changes.
  cloud::Message late = Change("failed", "carrier_error");
  late.price = "0.00";
  ASSERT_TRUE(f.q->ApplyCloud(f.ctx, late).has_value());
  store::Message after = f.Stored(m.LocalID);
  EXPECT_EQ(after.Status, "failed");
  EXPECT_EQ(after.ErrorCode, "carrier_error");
  EXPECT_EQ(after.Price, "0.00");
  EXPECT_EQ(after.Attempts, m.Attempts);
  EXPECT_EQ(after.MaybeSent, m.MaybeSent);
  EXPECT_EQ(told.size(), 2u);
  unsub();
}

TEST(ApplyCloudTest, AnOlderCloudStateNeverReplacesANewerOne) {
  QueueFixture f;
  store::Message m = Sent(f);
  ASSERT_TRUE(f.q->ApplyCloud(f.ctx, Change("delivered")).has_value());
  int told = 0;
  auto unsub = f.q->Subscribe([&](store::Message) { ++told; });
  for (const char* older : {"queued", "scheduled", "dispatched", "sent"}) {
    auto r = f.q->ApplyCloud(f.ctx, Change(older));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
    EXPECT_EQ(f.Stored(m.LocalID).Status, "delivered") << older;
  }
  EXPECT_EQ(told, 0);
  // Words we do not know are the cloud's business and are taken as they come.
  ASSERT_TRUE(f.q->ApplyCloud(f.ctx, Change("held_by_carrier")).has_value());
  EXPECT_EQ(f.Stored(m.LocalID).Status, "held_by_carrier");
  unsub();
}

TEST(ApplyCloudTest, StatusRanksFollowTheMessageLifecycle) {
  EXPECT_TRUE(IsRegression("sent", "queued"));
  EXPECT_TRUE(IsRegression("delivered", "dispatched"));
  EXPECT_FALSE(IsRegression("queued", "scheduled"));
  EXPECT_FALSE(IsRegression("scheduled", "queued"));
  EXPECT_FALSE(IsRegression("delivered", "failed"));
  EXPECT_FALSE(IsRegression("queued", "delivered"));
  EXPECT_FALSE(IsRegression("queued_local", "queued"));
  EXPECT_FALSE(IsRegression("mystery", "queued"));
}

TEST(ApplyCloudTest, StoreFailureIsReturned) {
  QueueFixture f;
  Sent(f);
  f.FailUpdates();
  auto r = f.q->ApplyCloud(f.ctx, Change("delivered"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("disk says no"), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace vantrel::queue
