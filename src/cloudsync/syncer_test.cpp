#include "cloudsync/syncer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "queue/queue_fixture_for_tests.hpp"

namespace vantrel::cloudsync {
namespace {

using namespace std::chrono_literals;
using queue::testing::CloudConfig;
using queue::testing::QueueFixture;

struct SyncFixture : QueueFixture {
  explicit SyncFixture(int page_size = 500, int max_pages = 20)
      : syncer(Options{.kv = kv, .store = *st, .config = holder, .queue = *q,
                       .interval = 30s, .page_size = page_size, .max_pages = max_pages}) {}

  // n messages the cloud accepted, with ids m-1 ... m-n.
  std::vector<int64_t> SendSome(int n) {
    std::vector<int64_t> ids;
    for (int i = 0; i < n; ++i) {
      auto r = q->Submit(ctx, "+4915112345678", "hi", "rest");
      EXPECT_FALSE(r.error.has_value());
      ids.push_back(r.message.LocalID);
    }
    return ids;
  }
  std::vector<std::string> PageURLs() const {
    std::vector<std::string> out;
    for (const auto& s : cloud->Requests("GET", "/api/sms?")) {
      out.push_back(s.url.substr(s.url.find("/api/")));
    }
    for (const auto& s : cloud->Requests("GET", "/api/sms")) {
      if (s.url.ends_with("/api/sms")) {
        out.push_back("/api/sms");
      }
    }
    return out;
  }
  std::string KV(const char* key) { return kv.GetKV(ctx, key).value().value_or("<unset>"); }

  Syncer syncer;
};

TEST(SyncTest, NoRequestWithoutApiKeyOrWithoutOpenMessages) {
  SyncFixture f;
  ASSERT_TRUE(f.syncer.SyncOnce(f.ctx).has_value());  // nothing stored at all
  auto ids = f.SendSome(1);
  config::Config cfg = f.holder.Get();
  cfg.APIKey.clear();
  ASSERT_TRUE(f.holder.Set(f.ctx, cfg).has_value());
  int writes = f.kv.Writes();
  ASSERT_TRUE(f.syncer.SyncOnce(f.ctx).has_value());
  EXPECT_TRUE(f.PageURLs().empty());

  cfg.APIKey = "key-1";
  ASSERT_TRUE(f.holder.Set(f.ctx, cfg).has_value());
  store::Message m = f.Stored(ids[0]);
  m.Status = "delivered";
  ASSERT_TRUE(f.st->Update(f.ctx, m).has_value());  // nothing open any more
  writes = f.kv.Writes();
  ASSERT_TRUE(f.syncer.SyncOnce(f.ctx).has_value());
  EXPECT_TRUE(f.PageURLs().empty());
  EXPECT_EQ(f.kv.Writes(), writes);
}

TEST(SyncTest, FirstRunAsksFromTheBeginningAndAppliesChanges) {
  SyncFixture f;
  auto ids = f.SendSome(2);
  f.cloud->SetStatus("m-2", "delivered");
  f.cloud->AddForeign("x-9", "sent");  // another client's message: skipped without error
  std::vector<std::string> told;
  auto unsub = f.q->Subscribe([&](store::Message m) { told.push_back(m.Status); });

  ASSERT_TRUE(f.syncer.SyncOnce(f.ctx).has_value());
  EXPECT_THAT(f.PageURLs(), ::testing::ElementsAre("/api/sms?limit=500"));
  EXPECT_EQ(f.Stored(ids[0]).Status, "queued");
  EXPECT_EQ(f.Stored(ids[1]).Status, "delivered");
  EXPECT_THAT(told, ::testing::ElementsAre("delivered"));  // unchanged ones tell nobody
  EXPECT_EQ(f.KV("sync_cursor"), "c4");
  EXPECT_EQ(f.KV("sync_cursor_key"), KeyPrint("https://cloud.test", "key-1"));

  f.cloud->SetStatus("m-1", "sent");
  ASSERT_TRUE(f.syncer.SyncOnce(f.ctx).has_value());
  EXPECT_EQ(f.PageURLs().back(), "/api/sms?limit=500&since=c4");
  EXPECT_EQ(f.Stored(ids[0]).Status, "sent");
  unsub();
}

TEST(SyncTest, KeyPrintIsTheFirstEightBytesOfTheDigest) {
  // sha256("https://cloud.test|key-1") begins with these 8 bytes.
  std::string p = KeyPrint("https://cloud.test", "key-1");
  EXPECT_EQ(p.size(), 16u);
  EXPECT_EQ(p, base::SHA256Hex("https://cloud.test|key-1").substr(0, 16));
  EXPECT_NE(p, KeyPrint("https://cloud.test/", "key-1"));  // the URL exactly as configured
}

TEST(SyncTest, FullPagesAreFollowedAtOnceUpToTheLimitPerRun) {
  SyncFixture f(/*page_size=*/2, /*max_pages=*/20);
  auto ids = f.SendSome(1);  // change 1
  for (int i = 0; i < 49; ++i) {
    f.cloud->SetStatus("m-1", i % 2 == 0 ? "sent" : "dispatched");  // changes 2 ... 50
  }
  // 50 changes in pages of 2: 25 full pages. The first run stops after 20 of them.
  ASSERT_TRUE(f.syncer.SyncOnce(f.ctx).has_value());
  EXPECT_EQ(f.PageURLs().size(), 20u);
  EXPECT_EQ(f.KV("sync_cursor"), "c40");
  // The next run goes on from there: 5 full pages and the empty one that ends it.
  ASSERT_TRUE(f.syncer.SyncOnce(f.ctx).has_value());
  auto urls = f.PageURLs();
  ASSERT_EQ(urls.size(), 26u);
  EXPECT_EQ(urls[20], "/api/sms?limit=2&since=c40");
  EXPECT_EQ(urls[25], "/api/sms?limit=2&since=c50");
  EXPECT_EQ(f.KV("sync_cursor"), "c50");  // an empty next_cursor keeps it
  EXPECT_EQ(f.Stored(ids[0]).Status, "sent");
}

TEST(SyncTest, ShortPageEndsTheRunAndEmptyNextCursorKeepsTheStoredOne) {
  SyncFixture f(/*page_size=*/3);
  f.SendSome(1);
  ASSERT_TRUE(f.kv.SetKV(f.ctx, "sync_cursor", "c0").has_value());
  ASSERT_TRUE(f.kv.SetKV(f.ctx, "sync_cursor_key", KeyPrint("https://cloud.test", "key-1")).has_value());
  f.cloud->ScriptSince({net::ClientResponse{
      .status = 200, .headers = {},
      .body = R"({"data":[{"id":"m-1","status":"sent"},{"id":"m-1","status":"delivered"}],"next_cursor":""})"}});
  ASSERT_TRUE(f.syncer.SyncOnce(f.ctx).has_value());
  EXPECT_THAT(f.PageURLs(), ::testing::ElementsAre("/api/sms?limit=3&since=c0"));
  EXPECT_EQ(f.KV("sync_cursor"), "c0");
  EXPECT_EQ(f.Stored(1).Status, "delivered");
}

TEST(SyncTest, ChangedSettingsStartWithoutTheStoredCursor) {
  SyncFixture f;
  f.SendSome(1);
  ASSERT_TRUE(f.syncer.SyncOnce(f.ctx).has_value());
  ASSERT_EQ(f.KV("sync_cursor"), "c1");
  config::Config cfg = f.holder.Get();
  cfg.APIKey = "key-2";
  ASSERT_TRUE(f.holder.Set(f.ctx, cfg).has_value());
  ASSERT_TRUE(f.syncer.SyncOnce(f.ctx).has_value());
  EXPECT_EQ(f.PageURLs().back(), "/api/sms?limit=500");
  EXPECT_EQ(f.KV("sync_cursor_key"), KeyPrint("https://cloud.test", "key-2"));
}

TEST(SyncTest, InvalidCursorRestartsFromTheBeginningInTheSameRun) {
  SyncFixture f;
  auto ids = f.SendSome(1);
  f.cloud->SetStatus("m-1", "delivered");
  ASSERT_TRUE(f.kv.SetKV(f.ctx, "sync_cursor", "zz-stale").has_value());
  ASSERT_TRUE(f.kv.SetKV(f.ctx, "sync_cursor_key", KeyPrint("https://cloud.test", "key-1")).has_value());
  log::Capture logs;
  ASSERT_TRUE(f.syncer.SyncOnce(f.ctx).has_value());
  EXPECT_THAT(logs.All(), ::testing::HasSubstr("sync: cursor not known to the cloud"));
  EXPECT_THAT(f.PageURLs(),
              ::testing::ElementsAre("/api/sms?limit=500&since=zz-stale", "/api/sms?limit=500"));
  EXPECT_EQ(f.Stored(ids[0]).Status, "delivered");
  EXPECT_EQ(f.KV("sync_cursor"), "c2");
}

TEST(SyncTest, FailuresEndTheRunAndKeepTheCursor) {
  SyncFixture f;
  f.SendSome(1);
  ASSERT_TRUE(f.kv.SetKV(f.ctx, "sync_cursor", "c0").has_value());
  ASSERT_TRUE(f.kv.SetKV(f.ctx, "sync_cursor_key", KeyPrint("https://cloud.test", "key-1")).has_value());
  f.cloud->ScriptSince({net::ClientResponse{.status = 503, .headers = {}, .body = ""}});
  auto r = f.syncer.SyncOnce(f.ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(cloud::AsAPIError(r.error()), nullptr);
  EXPECT_EQ(f.KV("sync_cursor"), "c0");

  // An apply failure leaves the page's cursor unsaved, so the page comes again next time.
  f.FailUpdates();
  f.cloud->SetStatus("m-1", "delivered");
  ASSERT_FALSE(f.syncer.SyncOnce(f.ctx).has_value());
  EXPECT_EQ(f.KV("sync_cursor"), "c0");

  f.kv.FailNext("kv broken");
  r = f.syncer.SyncOnce(f.ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "kv broken");
}

TEST(SyncTest, RunLogsFailuresAndEndsWithItsContext) {
  SyncFixture f;
  f.SendSome(1);
  f.cloud->ScriptSince({net::ClientResponse{.status = 500, .headers = {}, .body = ""}});
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  log::Capture logs;
  // The first run happens at once; the context then ends the wait for the next tick.
  f.cloud->on_page = [c = cancel] { c.Cancel(); };
  f.syncer.Run(ctx);
  EXPECT_EQ(f.PageURLs().size(), 1u);
  EXPECT_EQ(logs.All().find("sync: status sync failed"), std::string::npos);  // shutting down

  SyncFixture g;
  g.SendSome(1);
  g.cloud->ScriptSince({net::ClientResponse{.status = 500, .headers = {}, .body = ""}});
  auto [gctx, gcancel] = base::Context::Background().WithCancel();
  int pages = 0;
  g.cloud->on_page = [&pages, c = gcancel] {
    if (++pages == 2) {
      c.Cancel();
    }
  };
  log::Capture glogs;
  Syncer fast(Options{.kv = g.kv, .store = *g.st, .config = g.holder, .queue = *g.q,
                      .interval = 1ms, .page_size = 500, .max_pages = 20});
  fast.Run(gctx);
  EXPECT_EQ(pages, 2);
  EXPECT_NE(glogs.All().find("level=WARN msg=\"sync: status sync failed\" err="), std::string::npos)
      << glogs.All();
}

// The sync read a page, then a retry stored a newer state of the same message before the page
// was applied: the stored message must keep the newer state.
TEST(SyncTest, StalePageNeverUndoesANewerStateStoredMeanwhile) {
  SyncFixture f;
  f.cloud->FailSends({queue::testing::F(queue::testing::Fault::kDropAfter)});
  auto first = f.q->Submit(f.ctx, "+4915112345678", "hi", "rest");  // cloud has it as m-1
  ASSERT_EQ(first.message.Status, "queued_local");
  f.SendSome(1);  // m-2 keeps something open so the sync polls
  f.cloud->SetStatus("m-1", "sent");

  bool once = false;
  f.cloud->on_page = [&] {
    if (once) {
      return;
    }
    once = true;
    // The page was read with m-1 "sent"; the cloud moves on and the retry loop stores that
    // before the page is applied.
    f.cloud->SetStatus("m-1", "delivered");
    f.clock.Advance(15s);
    f.q->RetryDue(f.ctx);
    ASSERT_EQ(f.Stored(first.message.LocalID).Status, "delivered");
  };
  ASSERT_TRUE(f.syncer.SyncOnce(f.ctx).has_value());
  EXPECT_EQ(f.Stored(first.message.LocalID).Status, "delivered");
}

// The page was asked for before a submission stored the cloud's first answer, but built after
// the cloud moved on: the page cannot tell which is newer, and the cursor moves past its change
// for good, so the message itself is asked for and its answer taken.
TEST(SyncTest, AnUndecidablePageAsksForTheMessageItself) {
  SyncFixture f;
  auto ids = f.SendSome(2);  // m-1 and m-2, stored "queued"; m-2 keeps the sync polling
  f.cloud->SetStatus("m-1", "delivered");
  auto bump = [&] {
    f.clock.Advance(1s);
    store::Message m = f.Stored(ids[0]);
    m.UpdatedAt = f.clock.Now();  // the submission's write lands after the page was asked for
    ASSERT_TRUE(f.st->Update(f.ctx, m).has_value());
  };
  f.cloud->on_page = bump;
  ASSERT_TRUE(f.syncer.SyncOnce(f.ctx).has_value());
  EXPECT_EQ(f.Stored(ids[0]).Status, "delivered");
  EXPECT_EQ(f.cloud->Requests("GET", "/api/sms/m-1").size(), 1u);

  // When the cloud cannot be asked, the page's cursor is not saved: the page comes again.
  f.cloud->SetStatus("m-1", "failed");
  const std::string cursor = f.KV("sync_cursor");
  f.cloud->get_fault = queue::testing::ErrorAnswer(500, "");
  EXPECT_FALSE(f.syncer.SyncOnce(f.ctx).has_value());
  EXPECT_EQ(f.KV("sync_cursor"), cursor);
  f.cloud->get_fault.reset();
  f.cloud->on_page = nullptr;
  ASSERT_TRUE(f.syncer.SyncOnce(f.ctx).has_value());
  EXPECT_EQ(f.Stored(ids[0]).Status, "failed");

  // A message the cloud no longer has does not hold the sync up on its page.
  f.cloud->SetStatus("m-1", "delivered");
  f.cloud->on_page = bump;
  f.cloud->get_fault = queue::testing::ErrorAnswer(404, "not_found");
  const std::string before = f.KV("sync_cursor");
  log::Capture logs;
  ASSERT_TRUE(f.syncer.SyncOnce(f.ctx).has_value());
  EXPECT_NE(f.KV("sync_cursor"), before);
  EXPECT_EQ(f.Stored(ids[0]).Status, "failed");
  EXPECT_NE(logs.All().find("msg=\"sync: cloud change not settled\" cloud_id=m-1"), std::string::npos)
      << logs.All();
}

}  // namespace
}  // namespace vantrel::cloudsync
