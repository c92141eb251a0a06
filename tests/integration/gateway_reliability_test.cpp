// The real gateway under faults: killed with SIGKILL during REST load, interrupted during load,
// and with its data directory full. Accepted messages are never lost and reach the cloud
// simulator exactly once per idempotency key.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "cloudsim/sim.hpp"
#include "db_reader.hpp"
#include "gateway_harness.hpp"

namespace vantrel::testing {
namespace {

// Lists every status a stored message may hold. The interrupt test checks each row against this
// set, so a row left in any other state fails there.
const std::set<std::string> kStatuses = {"queued_local", "queued",  "scheduled",
                                         "dispatched",   "sent",    "delivered",
                                         "failed",       "expired", "canceled"};

// True only for a normal exit with exactly `code`. A missing status, which is what a timed-out
// wait yields, or a death by signal gives false.
bool ExitedWith(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// Clients posting messages until told to stop or the gateway stops answering; every 202 is
// recorded with its local id.
class Load {
 public:
  // Starts `clients` threads that share `gw` by reference, so the Gateway must outlive this Load.
  // Each thread posts numbered bodies such as "load 2-17" until `stop_` is set or an answer comes
  // back with status 0.
  Load(const Gateway& gw, int clients) {
    for (int i = 0; i < clients; ++i) {
      threads_.emplace_back([this, &gw, i] {
        for (int n = 0; !stop_; ++n) {
          Reply r = SendSMS(gw, "+4915112345678", "load " + std::to_string(i) + "-" + std::to_string(n));
          std::lock_guard lock(mu_);
          if (r.status == 202) {
            // The id arrives as a JSON string and is converted so it can be compared with the
            // integer `local_id` values read back from the database.
            acked_.insert(std::stoll(r.JSON()["id"].get<std::string>()));
          } else if (r.status == 0) {
            // Only this thread ends here. The other clients keep posting until they also get no
            // answer or `stop_` is set.
            return;  // the gateway is gone
          } else {
            others_.push_back(r.status);
          }
        }
      });
    }
  }
  ~Load() { Stop(); }
  // The flag is set before joining, so each loop ends after its current request. Calling Stop
  // twice is harmless because joined threads are no longer joinable, which lets the destructor
  // call it again after an explicit Stop.
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) {
        t.join();
      }
    }
  }
  // Returns a copy taken under `mu_`, so callers can read while client threads are still
  // inserting.
  std::set<int64_t> Acked() {
    std::lock_guard lock(mu_);
    return acked_;
  }
  std::vector<int> Others() {
    std::lock_guard lock(mu_);
    return others_;
  }

 private:
  // Atomic because every client thread reads it without holding `mu_`.
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<int64_t> acked_;
  std::vector<int> others_;
  std::vector<std::thread> threads_;
};

class ReliabilityTest : public ::testing::Test {
 protected:
  // The directory name is built from the pid and the test name, so concurrent runs and separate
  // tests never share a database. It is removed first so that leftovers from a crashed run cannot
  // leak in.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("vantrel-rel-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    auto url = sim_.Start();
    ASSERT_TRUE(url) << url.error().Text();
    url_ = *url;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path Data() const { return root_ / "data"; }
  std::string DB() const { return (Data() / "vantrel.db").string(); }
  // Every gateway built from this config shares one data directory, so successive starts in a test
  // reopen the same database.
  GatewayConfig Config(Process::Env extra = {}) const {
    return {.dir = Data(), .cloud_url = url_, .extra = std::move(extra), .args = {}};
  }
  // Waits until the REST port answers health.
  static bool WaitREST(Gateway& gw) {
    // WaitStarted alone does not show that REST serves requests. Health is then polled up to 200 ×
    // 25 ms, which is about 5 s.
    if (!gw.WaitStarted()) {
      return false;
    }
    for (int i = 0; i < 200; ++i) {
      if (Http("GET", gw.REST("/api/health")).status == 200) {
        return true;
      }
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  cloudsim::Sim sim_;
  std::string url_;
  fs::path root_;
};

int Rounds() {
  // A non-numeric or negative value makes atoi return 0 or less and is clamped to 1, so "abc" runs
  // one round and an unset variable runs 20.
  const char* v = std::getenv("VANTREL_KILL_ROUNDS");
  return v != nullptr ? std::max(1, std::atoi(v)) : 20;
}

TEST_F(ReliabilityTest, KilledUnderLoadLosesNothingAndSendsEachMessageOnce) {
  // A random delay of 50–400 ms before each kill makes the kills land at different points of the
  // receive, store and send path.
  std::mt19937 rng(std::random_device{}());
  std::set<int64_t> acked;
  const int rounds = Rounds();
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Gateway gw(Config());
    ASSERT_TRUE(WaitREST(gw)) << gw.Proc().Errors();
    Load load(gw, 4);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 400)(rng)));
    // SIGKILL leaves no chance to flush or finish, so any message already answered 202 must
    // already be durable on disk.
    gw.Proc().Signal(SIGKILL);
    auto status = gw.Proc().Wait(20s);
    load.Stop();
    ASSERT_TRUE(status && WIFSIGNALED(*status)) << gw.Proc().Errors();
    // Any answer other than 202 or no answer at all counts as a failure. `front()` is only
    // evaluated when the list is non-empty.
    EXPECT_TRUE(load.Others().empty()) << load.Others().front();

    // Checked after each kill and before the next start, so a torn write is caught in the round
    // that caused it.
    ASSERT_EQ(QueryOne(DB(), "PRAGMA integrity_check"), "ok");
    std::set<int64_t> rows;
    for (const auto& r : Query(DB(), "SELECT local_id FROM messages")) {
      rows.insert(std::stoll(r[0]));
    }
    // All rounds share one database, so `acked` collects ids across rounds for the final send-once
    // check.
    for (int64_t id : load.Acked()) {
      ASSERT_TRUE(rows.contains(id)) << "message " << id << " was answered 202 and is gone";
      acked.insert(id);
    }
  }
  ASSERT_FALSE(acked.empty());
  std::string unsent = QueryOne(DB(), "SELECT count(*) FROM messages WHERE cloud_id IS NULL");
  // With at least 10 rounds, some kill is expected to land before a send. With fewer rounds none
  // may, so the check is skipped.
  if (rounds >= 10) {
    EXPECT_NE(unsent, "0") << "the kills should have left messages for the retry loop";
  }

  // A last start sends what the kills left queued; then every stored message has reached the
  // cloud under its own key, once.
  Gateway gw(Config());
  ASSERT_TRUE(WaitREST(gw)) << gw.Proc().Errors();
  std::string left;
  // Gives the retry loop up to 600 × 100 ms, which is 60 s, to send what the kills left behind.
  for (int i = 0; i < 600; ++i) {
    left = QueryOne(DB(), "SELECT count(*) FROM messages WHERE cloud_id IS NULL");
    if (left == "0") {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(left, "0");
  EXPECT_TRUE(ExitedWith(gw.Interrupt(), 0));

  std::string install = QueryOne(DB(), "SELECT value FROM kv WHERE key = 'install_id'");
  cloudsim::Stats stats = sim_.GetStats();
  auto rows = Query(DB(), "SELECT local_id, cloud_id FROM messages");
  std::set<std::string> cloud_ids;
  for (const auto& r : rows) {
    // Keys look like "nas-<install_id>-<local_id>". For an install id X and local id 7, the key is
    // "nas-X-7".
    std::string key = "nas-" + install + "-" + r[0];
    EXPECT_TRUE(stats.key_requests.contains(key)) << key;
    // A cloud id appearing on two rows would mean one cloud message was recorded for two local
    // messages.
    EXPECT_TRUE(cloud_ids.insert(r[1]).second) << "cloud id " << r[1] << " stored twice";
  }
  // Equal counts of distinct keys, cloud messages and rows show that no message was sent twice,
  // even when a kill came between a send and the storing of its cloud id.
  EXPECT_EQ(stats.IdempotencyKeys(), static_cast<int64_t>(rows.size()));
  EXPECT_EQ(stats.messages, static_cast<int64_t>(rows.size()));
}

TEST_F(ReliabilityTest, InterruptUnderLoadStopsInTimeAndLeavesEveryMessageInAState) {
  sim_.SetLatency(300ms);  // sends are in flight when the signal comes
  Gateway gw(Config());
  ASSERT_TRUE(WaitREST(gw)) << gw.Proc().Errors();
  Load load(gw, 16);
  std::this_thread::sleep_for(800ms);
  auto begin = std::chrono::steady_clock::now();
  // The interrupt is allowed 40 s but must finish in under 31 s, even with 16 clients posting and
  // slow sends in flight.
  auto status = gw.Interrupt(40s);
  auto took = std::chrono::steady_clock::now() - begin;
  load.Stop();
  ASSERT_TRUE(ExitedWith(status, 0)) << gw.Proc().Errors();
  EXPECT_LT(took, 31s);
  EXPECT_NE(gw.Proc().Errors().find("level=INFO msg=\"vantrel bridge stopped\"\n"), std::string::npos)
      << gw.Proc().Errors();
  ASSERT_FALSE(load.Acked().empty());
  EXPECT_EQ(QueryOne(DB(), "PRAGMA integrity_check"), "ok");
  auto rows = Query(DB(), "SELECT local_id, status FROM messages");
  for (const auto& r : rows) {
    EXPECT_TRUE(kStatuses.contains(r[1])) << r[0] << " " << r[1];
  }
  for (int64_t id : load.Acked()) {
    // Each acked id must still have a row. Its state is already checked against `kStatuses` above.
    EXPECT_FALSE(QueryOne(DB(), "SELECT status FROM messages WHERE local_id = " + std::to_string(id)).empty());
  }
}

// Stopping while the cloud hangs answers the submissions waiting for it (they are stored and go
// out in the next run) instead of cutting their clients off, who would send them again: REST
// clients get 202, a mail server 250.
TEST_F(ReliabilityTest, InterruptAnswersSubmissionsWaitingForAHungCloud) {
  cloudsim::Fault hang;
  // The simulator never answers `send`, so every submission waits on the cloud until the interrupt
  // arrives.
  hang.kind = cloudsim::FaultKind::kHang;
  hang.route = "send";
  ASSERT_TRUE(sim_.SetFault(hang).has_value());
  const int smtp_port = FreePort();
  Gateway gw(Config({{"VANTREL_SMTP_ENABLED", "true"},
                     {"VANTREL_SMTP_PORT", std::to_string(smtp_port)},
                     {"VANTREL_SMTP_ALLOW_FROM", "@home.lan"}}));
  ASSERT_TRUE(WaitREST(gw)) << gw.Proc().Errors();
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 3; ++i) {
    replies.push_back(std::async(std::launch::async, [&gw, i] {
      return SendSMS(gw, "+4915112345678", "waiting " + std::to_string(i));
    }));
  }
  Process mail({"/usr/bin/swaks", "--server", "127.0.0.1:" + std::to_string(smtp_port), "--from",
                "nas@home.lan", "--to", "004915112345678@sms.local", "--header", "Subject: waiting",
                "--body", "mail", "--timeout", "20"});
  // Four sends, three over REST and one by mail, have reached the simulator and are held there. An
  // exact count of 4 shows that none has been retried yet.
  ASSERT_TRUE(WaitSends(sim_, 4, 5s));
  ASSERT_EQ(sim_.GetStats().Requests("send"), 4);
  // The interrupt must answer those waiting submissions. Swaks exiting 0 means it got 250, and
  // each future must hold a 202 with queued_local.
  ASSERT_TRUE(ExitedWith(gw.Interrupt(), 0)) << gw.Proc().Errors();
  EXPECT_TRUE(ExitedWith(mail.Wait(30s), 0)) << mail.Output() << mail.Errors();
  EXPECT_EQ(QueryOne(DB(), "SELECT status FROM messages WHERE source = 'smtp'"), "queued_local");
  for (auto& f : replies) {
    Reply r = f.get();
    ASSERT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(r.JSON()["status"], "queued_local");
    const std::string id = r.JSON()["id"].get<std::string>();
    EXPECT_EQ(QueryOne(DB(), "SELECT status FROM messages WHERE local_id = " + id), "queued_local");
  }
}

// A small tmpfs as the data directory, filled up and emptied again.
class DiskFullTest : public ReliabilityTest {
 protected:
  // A 4 MiB tmpfs needs mount privileges; without them the test is skipped. `mounted_` makes
  // TearDown unmount only what was actually mounted, and MNT_DETACH means an open file there
  // cannot block the cleanup.
  void SetUp() override {
    ReliabilityTest::SetUp();
    fs::create_directories(Data());
    if (::mount("tmpfs", Data().c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) {
      ::umount2(Data().c_str(), MNT_DETACH);
    }
    ReliabilityTest::TearDown();
  }
  // Fills the file system but for about `leave` bytes.
  void Fill(size_t leave) {
    // Writes 4096-byte blocks and trims the last one to `available - leave`. With 10000 bytes free
    // and leave 0, it writes 4096, 4096 and then 1808. It stops once space is used up or a write
    // fails.
    std::ofstream f(Data() / "filler", std::ios::binary);
    std::string block(4096, 'x');
    for (;;) {
      auto space = fs::space(Data());
      if (space.available <= leave) {
        break;
      }
      f.write(block.data(), static_cast<std::streamsize>(std::min<size_t>(block.size(), space.available - leave)));
      f.flush();
      if (!f) {
        break;
      }
    }
  }
  bool mounted_ = false;
};

TEST_F(DiskFullTest, FullDiskAnswersServerErrorsAndRecovers) {
  Gateway gw(Config());
  ASSERT_TRUE(WaitREST(gw)) << gw.Proc().Errors();
  ASSERT_EQ(SendSMS(gw, "+4915112345678", "before").status, 202);

  Fill(0);
  int refused = 0;
  std::set<int64_t> acked;
  for (int i = 0; i < 200; ++i) {
    // Each body is 600 'a's plus the index, so every message is distinct and large enough to need
    // new pages.
    Reply r = SendSMS(gw, "+4915112345678", std::string(600, 'a') + std::to_string(i));
    // Status 0 means no answer at all. A full disk may refuse requests but must never take the
    // server down.
    ASSERT_NE(r.status, 0) << "the gateway stopped answering: " << r.body;
    if (r.status >= 500) {
      ++refused;
    } else {
      // Pages the write-ahead log already owns may still take a message: then it is stored.
      ASSERT_EQ(r.status, 202) << r.body;
      acked.insert(std::stoll(r.JSON()["id"].get<std::string>()));
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_TRUE(gw.Proc().Running());

  // Deleting the filler frees the space. The gateway then gets up to 50 × 100 ms to accept
  // messages again without a restart.
  fs::remove(Data() / "filler");
  Reply after;
  for (int i = 0; i < 50 && after.status != 202; ++i) {
    after = SendSMS(gw, "+4915112345678", "after");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(after.status, 202) << after.body;
  EXPECT_TRUE(ExitedWith(gw.Interrupt(), 0)) << gw.Proc().Errors();
  EXPECT_EQ(QueryOne(DB(), "PRAGMA integrity_check"), "ok");
  // Messages acked while the disk was full must survive the recovery and the shutdown.
  for (int64_t id : acked) {
    EXPECT_FALSE(QueryOne(DB(), "SELECT status FROM messages WHERE local_id = " + std::to_string(id)).empty())
        << id;
  }
}

}  // namespace
}  // namespace vantrel::testing
