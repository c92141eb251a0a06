#include <gtest/gtest.h>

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
    auto r = f.q->ApplyCloud(f.ctx, c, f.clock.Now());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, cloudsync::Applied::kUnknown) << id;
  }
  EXPECT_EQ(f.Stored(m.LocalID), m);
}

TEST(ApplyCloudTest, WritesAndTellsOnlyWhenSomethingChanged) {
  QueueFixture f;
  store::Message m = Sent(f);
  std::vector<store::Message> told;
  auto unsub = f.q->Subscribe([&](store::Message s) { told.push_back(std::move(s)); });

  f.clock.Advance(1min);
  auto same = f.q->ApplyCloud(f.ctx, Change("queued"), f.clock.Now());
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, cloudsync::Applied::kTaken);
  EXPECT_EQ(f.Stored(m.LocalID), m);  // not even updated-at
  EXPECT_TRUE(told.empty());

  // Zero segments and empty encoding or price leave ours; everything else is taken.
  cloud::Message c;
  c.id = "m-1";
  c.status = "delivered";
  auto changed = f.q->ApplyCloud(f.ctx, c, f.clock.Now());
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, cloudsync::Applied::kTaken);
  store::Message want = m;
  want.Status = "delivered";
  want.UpdatedAt = f.clock.Now();
  EXPECT_EQ(f.Stored(m.LocalID), want);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], want);

  // A final message still takes the cloud's later word; price and error code count as changes.
  cloud::Message late = Change("failed", "carrier_error");
  late.price = "0.00";
  ASSERT_TRUE(f.q->ApplyCloud(f.ctx, late, f.clock.Now()).has_value());
  store::Message after = f.Stored(m.LocalID);
  EXPECT_EQ(after.Status, "failed");
  EXPECT_EQ(after.ErrorCode, "carrier_error");
  EXPECT_EQ(after.Price, "0.00");
  EXPECT_EQ(after.Attempts, m.Attempts);
  EXPECT_EQ(after.MaybeSent, m.MaybeSent);
  EXPECT_EQ(told.size(), 2u);
  unsub();
}

// The stored state was written at T0+1min: a page asked for before that is older than it.
TEST(ApplyCloudTest, OnlyChangesReadAfterTheStoredStateAreTaken) {
  struct Case {
    std::chrono::seconds read_at;  // after T0
    const char* status;
    const char* want;
  } cases[] = {
      {0s, "sent", "delivered"},     // stale page
      {0s, "failed", "delivered"},   // stale, even though it moves forward
      {60s, "sent", "sent"},         // read as the state was stored: the cloud's word
      {120s, "queued", "queued"},    // a later move back is the cloud's word too
      {120s, "held_by_carrier", "held_by_carrier"},
  };
  for (const Case& c : cases) {
    QueueFixture f;
    store::Message m = Sent(f);
    f.clock.Advance(1min);
    ASSERT_TRUE(f.q->ApplyCloud(f.ctx, Change("delivered"), f.clock.Now()).has_value());
    f.clock.Advance(2min);
    int told = 0;
    auto unsub = f.q->Subscribe([&](store::Message) { ++told; });
    auto r = f.q->ApplyCloud(f.ctx, Change(c.status), testing::T0() + c.read_at);
    ASSERT_TRUE(r.has_value());
    const bool stale = std::string(c.want) == "delivered";
    EXPECT_EQ(*r, stale ? cloudsync::Applied::kStale : cloudsync::Applied::kTaken) << c.status;
    EXPECT_EQ(f.Stored(m.LocalID).Status, c.want) << c.status << " at " << c.read_at.count();
    EXPECT_EQ(told, stale ? 0 : 1) << c.status;
    unsub();
  }
}

TEST(ApplyCloudTest, StoreFailureIsReturned) {
  QueueFixture f;
  Sent(f);
  f.FailUpdates();
  auto r = f.q->ApplyCloud(f.ctx, Change("delivered"), f.clock.Now());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("disk says no"), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace vantrel::queue
