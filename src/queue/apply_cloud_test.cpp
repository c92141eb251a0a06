#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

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

cloud::Message Change(std::string status, std::string error_code = "", std::string id = "m-1") {
  cloud::Message c;
  c.id = std::move(id);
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

// A page's changed messages go to the store together, a run at a time, and are told in page
// order.
TEST(ApplyCloudTest, PageIsWrittenInRunsAndToldInOrder) {
  constexpr size_t kN = kApplyRun + 6;
  QueueFixture f;
  std::vector<cloud::Message> page;
  std::vector<int64_t> ids;
  for (size_t i = 1; i <= kN; ++i) {
    ids.push_back(Sent(f).LocalID);
    page.push_back(Change("delivered", "", "m-" + std::to_string(i)));
  }
  std::vector<int64_t> told;
  auto unsub = f.q->Subscribe([&](store::Message s) { told.push_back(s.LocalID); });

  // The writer is held in the completion of another write, so what the page queues can be seen.
  std::latch holding(1);
  std::atomic<bool> release = false;
  const store::Message blocker = f.Stored(ids[0]);  // stays until its write is done
  f.st->UpdateAsync(f.ctx, blocker, [&](base::Status) {
    holding.count_down();
    while (!release) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  holding.wait();
  const int64_t batches = f.st->Stats().batches;
  base::Result<std::vector<cloudsync::Applied>> r;
  std::thread apply([&] { r = f.q->ApplyCloudPage(f.ctx, page, f.clock.Now()); });
  const auto run = static_cast<int64_t>(kApplyRun);
  for (int i = 0; i < 1000 && f.st->Stats().pending < run; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room to queue more, wrongly
  EXPECT_EQ(f.st->Stats().pending, run);  // the first run queued whole, none waited for alone
  release = true;
  apply.join();

  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_THAT(*r, ::testing::Each(cloudsync::Applied::kTaken));
  // The held run in one batch (or two, split by a batch's time bound), the last 6 in at most 6.
  EXPECT_LE(f.st->Stats().batches - batches, 8);
  for (int64_t id : ids) {
    EXPECT_EQ(f.Stored(id).Status, "delivered");
  }
  EXPECT_EQ(told, ids);
  unsub();
}

// A second change of one message in the same page is compared with the first one's write: read
// before that write, it is held back as it would be against a stored state.
TEST(ApplyCloudTest, MessageChangedTwiceInOnePage) {
  QueueFixture f;
  store::Message m = Sent(f);
  f.clock.Advance(1min);
  const base::Instant read_at = f.clock.Now();
  std::vector<std::string> told;
  auto unsub = f.q->Subscribe([&](store::Message s) { told.push_back(s.Status); });

  std::vector<cloud::Message> page = {Change("sent"), Change("sent"), Change("delivered")};
  auto same_time = f.q->ApplyCloudPage(f.ctx, page, read_at);
  ASSERT_TRUE(same_time.has_value());
  EXPECT_THAT(*same_time, ::testing::Each(cloudsync::Applied::kTaken));  // written at read_at
  EXPECT_EQ(f.Stored(m.LocalID).Status, "delivered");
  EXPECT_THAT(told, ::testing::ElementsAre("sent", "delivered"));

  f.clock.Advance(1min);
  page = {Change("failed", "carrier_error"), Change("sent")};
  auto later = f.q->ApplyCloudPage(f.ctx, page, read_at + 30s);
  ASSERT_TRUE(later.has_value());
  EXPECT_THAT(*later, ::testing::ElementsAre(cloudsync::Applied::kTaken,
                                             cloudsync::Applied::kStale));
  EXPECT_EQ(f.Stored(m.LocalID).Status, "failed");
  EXPECT_EQ(told.size(), 3u);
  unsub();
}

// One failing row fails the page, but not its neighbours, which are written and told.
TEST(ApplyCloudTest, FailedWriteInAPageFailsOnlyItsRow) {
  QueueFixture f;
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(Sent(f).LocalID);
  }
  f.Exec("CREATE TRIGGER fail_m2 BEFORE UPDATE ON messages WHEN OLD.cloud_id = 'm-2' BEGIN "
         "SELECT RAISE(ABORT, 'disk says no'); END;");
  std::vector<int64_t> told;
  auto unsub = f.q->Subscribe([&](store::Message s) { told.push_back(s.LocalID); });
  std::vector<cloud::Message> page = {Change("delivered", "", "m-1"),
                                      Change("delivered", "", "m-2"),
                                      Change("delivered", "", "m-3")};
  auto r = f.q->ApplyCloudPage(f.ctx, page, f.clock.Now());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("disk says no"), std::string::npos) << r.error().Text();
  EXPECT_EQ(f.Stored(ids[0]).Status, "delivered");
  EXPECT_EQ(f.Stored(ids[1]).Status, "queued");
  EXPECT_EQ(f.Stored(ids[2]).Status, "delivered");
  EXPECT_THAT(told, ::testing::ElementsAre(ids[0], ids[2]));
  unsub();
}

}  // namespace
}  // namespace vantrel::queue
