// Group commit seen through a VFS that counts and holds back syncs: a writer is released only
// after the sync of its own batch, writes queued behind a sync share the next commit, a failing
// row fails alone, and reads never wait behind a sync.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "store/store.hpp"
#include "store/sync_vfs.hpp"

namespace vantrel::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds every WAL sync while closed.
class SyncGate {
 public:
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  void Open() {
    std::lock_guard lock(mu_);
    closed_ = false;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !closed_; });
    --held_;
  }
  // Whether a sync is being held within 10 s.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return held_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int held_ = 0;
};

class GroupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = fs::temp_directory_path() / ("vantrel-gc-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "vantrel.db").string();
    auto vfs = SyncVfs::Register("gc-" + name);
    ASSERT_TRUE(vfs) << vfs.error().Text();
    vfs_ = std::move(*vfs);
    vfs_->SetHook([this](SyncVfs::File f) {
      if (f == SyncVfs::File::kWal) {
        gate_.Pass();
      }
    });
    auto s = Store::Open(path_, {.durable = true, .vfs = vfs_->Name(), .max_readers = 4});
    ASSERT_TRUE(s) << s.error().Text();
    store_ = std::move(*s);
  }
  void TearDown() override {
    gate_.Open();
    store_.reset();
    vfs_.reset();
    fs::remove_all(dir_);
  }

  static Message NewMessage(std::string body = "hello", std::string source = "rest") {
    Message m;
    m.Receiver = "+491712345678";
    m.Body = std::move(body);
    m.Source = std::move(source);
    m.Status = std::string(status::kQueuedLocal);
    m.Segments = 1;
    m.Encoding = "gsm7";
    m.CreatedAt = base::FromUnixMillis(1714564800000);
    m.UpdatedAt = m.CreatedAt;
    return m;
  }

  // Waits until n writes are queued behind the batch being held.
  bool WaitPending(int64_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (store_->Stats().pending == n) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  fs::path dir_;
  std::string path_;
  SyncGate gate_;
  std::unique_ptr<SyncVfs> vfs_;
  std::unique_ptr<Store> store_;
  base::Context ctx_;
};

TEST_F(GroupCommitTest, WriterIsReleasedOnlyAfterTheSyncAndReadsDoNotWait) {
  Message before = NewMessage("before");
  ASSERT_TRUE(store_->Insert(ctx_, before));
  ASSERT_TRUE(store_->SetKV(ctx_, "k", "v"));

  gate_.Close();
  std::atomic<bool> returned{false};
  std::jthread writer([&] {
    Message m = NewMessage("held");
    EXPECT_TRUE(store_->Insert(ctx_, m));
    returned = true;
  });
  ASSERT_TRUE(gate_.WaitHeld());
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned) << "released before its commit was synced";

  // Reads go on meanwhile and see the state before the held commit.
  auto reads = std::async(std::launch::async, [&] {
    EXPECT_EQ(store_->Get(ctx_, before.LocalID).value_or(Message{}).Body, "before");
    EXPECT_EQ(store_->CountQueuedLocal(ctx_).value_or(-1), 1);
    EXPECT_EQ(store_->Search(ctx_, "", {}, 10, 0).value_or(SearchResult{}).total, 1);
    EXPECT_EQ(store_->GetKV(ctx_, "k").value_or(std::nullopt).value_or(""), "v");
  });
  ASSERT_EQ(reads.wait_for(10s), std::future_status::ready) << "a read waited behind the sync";
  reads.get();

  int64_t finished = vfs_->Finished().wal;
  gate_.Open();
  writer.join();
  EXPECT_TRUE(returned);
  EXPECT_GT(vfs_->Finished().wal, finished);
  EXPECT_EQ(store_->CountQueuedLocal(ctx_).value_or(-1), 2);
}

TEST_F(GroupCommitTest, WritesQueuedBehindASyncShareTheNextCommit) {
  gate_.Close();
  std::jthread first([&] {
    Message m = NewMessage("first");
    EXPECT_TRUE(store_->Insert(ctx_, m));
  });
  ASSERT_TRUE(gate_.WaitHeld());

  constexpr int kWriters = 10;
  struct Seen {
    int64_t started_before = 0;   // WAL syncs begun before the call
    int64_t finished_after = -1;  // WAL syncs finished when it returned
    bool ok = false;
  };
  std::vector<Seen> seen(kWriters);
  std::vector<std::jthread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      Message m = NewMessage("w" + std::to_string(i));
      seen[i].started_before = vfs_->Started().wal;
      seen[i].ok = store_->Insert(ctx_, m).has_value();
      seen[i].finished_after = vfs_->Finished().wal;
    });
  }
  ASSERT_TRUE(WaitPending(kWriters));
  const int64_t started = vfs_->Started().wal;
  gate_.Open();
  writers.clear();
  first.join();

  // Usually one commit; the writer's 20 ms bound on applying may split the batch on a loaded
  // machine, but a commit per write would show as ten.
  EXPECT_LE(vfs_->Started().wal - started, 2) << "ten queued writes share their commits";
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_TRUE(seen[i].ok) << i;
    // Syncs run one after another on the writer's connection: a sync that began after this
    // call finished before it returned.
    EXPECT_GT(seen[i].finished_after, seen[i].started_before) << i;
  }
  EXPECT_EQ(store_->CountQueuedLocal(ctx_).value_or(-1), kWriters + 1);
}

TEST_F(GroupCommitTest, AFailingRowFailsAloneInItsBatch) {
  // A trigger that ends the whole transaction, not only its own statement.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TRIGGER drop_all BEFORE INSERT ON messages WHEN NEW.body = "
                         "'rollback' BEGIN SELECT RAISE(ROLLBACK, 'rolled back'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);

  gate_.Close();
  std::jthread first([&] {
    Message m = NewMessage("first");
    EXPECT_TRUE(store_->Insert(ctx_, m));
  });
  ASSERT_TRUE(gate_.WaitHeld());

  // One batch, in this order: rows before the one that drops the transaction are written again.
  std::vector<Message> rows = {NewMessage("good 1"), NewMessage("bad source", "fax"),
                               NewMessage("good 2"), NewMessage("rollback"), NewMessage("good 3")};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<base::Status>> results(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    store_->InsertAsync(ctx_, rows[i], [&, i](base::Status st) {
      std::lock_guard lock(mu);
      results[i] = std::move(st);
      cv.notify_all();
    });
  }
  ASSERT_TRUE(WaitPending(static_cast<int64_t>(rows.size())));
  gate_.Open();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] {
      return std::all_of(results.begin(), results.end(), [](const auto& r) { return r.has_value(); });
    }));
  }
  first.join();

  for (size_t i : {0u, 2u, 4u}) {
    ASSERT_TRUE(*results[i]) << rows[i].Body << ": " << results[i]->error().Text();
    EXPECT_EQ(store_->Get(ctx_, rows[i].LocalID).value_or(Message{}).Body, rows[i].Body);
  }
  ASSERT_FALSE(*results[1]);
  EXPECT_NE(results[1]->error().Text().find("CHECK constraint failed"), std::string::npos)
      << results[1]->error().Text();
  ASSERT_FALSE(*results[3]);
  EXPECT_EQ(results[3]->error().Text(), "rolled back");
  EXPECT_EQ(store_->Search(ctx_, "", {}, 10, 0).value_or(SearchResult{}).total, 4);
}

TEST_F(GroupCommitTest, CloseWritesWhatIsQueuedAndRefusesWhatComesAfter) {
  gate_.Close();
  Message held = NewMessage("held");
  Message queued = NewMessage("queued");
  std::atomic<int> done{0};
  store_->InsertAsync(ctx_, held, [&](base::Status st) { done += st ? 1 : 100; });
  ASSERT_TRUE(gate_.WaitHeld());
  store_->InsertAsync(ctx_, queued, [&](base::Status st) { done += st ? 1 : 100; });
  ASSERT_TRUE(WaitPending(1));

  auto closing = std::async(std::launch::async, [&] { return store_->Close(); });
  gate_.Open();
  EXPECT_TRUE(closing.get());
  EXPECT_EQ(done.load(), 2);

  Message late = NewMessage("late");
  std::optional<base::Status> late_result;
  store_->InsertAsync(ctx_, late, [&](base::Status st) { late_result = std::move(st); });
  ASSERT_TRUE(late_result.has_value());  // refused at once, on this thread
  EXPECT_EQ(late_result->error().Text(), "store: closed");

  auto reopened = Store::Open(path_);
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->Get(ctx_, queued.LocalID).value_or(Message{}).Body, "queued");
}

}  // namespace
}  // namespace vantrel::store
