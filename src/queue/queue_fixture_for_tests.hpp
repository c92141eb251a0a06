// A queue on a real SQLite store in a temporary directory, with an in-memory cloud and a clock
// that moves only when told. For unit tests of the queue and the status sync.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/holder.hpp"
#include "queue/fake_cloud_for_tests.hpp"
#include "queue/queue.hpp"
#include "store/store.hpp"

namespace vantrel::queue::testing {

// A clock that many threads may read while the test moves it.
class TestClock {
 public:
  explicit TestClock(base::Instant start) : ms_(base::ToUnixMillis(start)) {}
  base::Instant Now() const { return base::FromUnixMillis(ms_.load()); }
  void Advance(std::chrono::milliseconds d) { ms_ += d.count(); }
  void Set(base::Instant t) { ms_ = base::ToUnixMillis(t); }
  base::NowFn Fn() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<int64_t> ms_;
};

// 2024-05-01T12:00:00Z
inline base::Instant T0() { return base::FromUnixMillis(1714564800000); }

inline config::Config CloudConfig(std::string mode = "hours", int hours = 24) {
  config::Config c;
  c.CloudURL = "https://cloud.test";
  c.APIKey = "key-1";
  c.LocalToken = config::NewLocalToken();
  c.QueueMode = std::move(mode);
  c.QueueHours = hours;
  return c;
}

struct QueueFixture {
  explicit QueueFixture(config::Config cfg = CloudConfig(), Options extra = {})
      : holder(kv, std::move(cfg)) {
    // Memory-backed when the machine has it: the store syncs every commit, which on a disk
    // makes tests that write a thousand rows slow for no gain.
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/vantrel-queue-XXXXXX";
    dir = mkdtemp(tmpl.data());
    db_path = dir + "/vantrel.db";
    auto opened = store::Store::Open(db_path);
    if (!opened) {
      ADD_FAILURE() << opened.error().Text();
      std::abort();
    }
    st = std::move(*opened);
    extra.http = cloud;
    extra.now = clock.Fn();
    q = Queue::New(*st, holder, "inst", std::move(extra));
  }
  ~QueueFixture() {
    q.reset();
    st.reset();
    std::filesystem::remove_all(dir);
  }

  store::Message Stored(int64_t id) {
    auto m = st->Get(ctx, id);
    EXPECT_TRUE(m.has_value());
    return m.value_or(store::Message{});
  }
  int64_t Count() {
    auto r = st->Search(ctx, "", {}, 1, 0);
    return r ? r->total : -1;
  }
  // Runs SQL on a second connection to the same file (to make the store fail on purpose).
  void Exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
  void FailUpdates() {
    Exec("CREATE TRIGGER fail_update BEFORE UPDATE ON messages BEGIN SELECT RAISE(ABORT, 'disk "
         "says no'); END;");
  }
  // A queued_local message stored directly, due now unless told otherwise.
  store::Message Queued(std::optional<base::Instant> next = std::nullopt,
                        std::optional<base::Instant> expires = std::nullopt) {
    store::Message m;
    m.Receiver = "+4915112345678";
    m.Body = "hello";
    m.Source = "rest";
    m.Status = "queued_local";
    m.Segments = 1;
    m.Encoding = "gsm7";
    m.CreatedAt = clock.Now();
    m.UpdatedAt = clock.Now();
    m.NextAttemptAt = next.value_or(clock.Now());
    m.ExpiresAt = expires;
    EXPECT_TRUE(st->Insert(ctx, m).has_value());
    return m;
  }

  base::Context ctx = base::Context::Background();
  TestClock clock{T0()};
  std::shared_ptr<FakeCloud> cloud = std::make_shared<FakeCloud>();
  store::MemKV kv;
  config::Holder holder;
  std::string dir;
  std::string db_path;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<Queue> q;
};

}  // namespace vantrel::queue::testing
