/*
 * Tests for App::Open, Migrate and Run, each on its own data directory under the temporary
 * directory, named by process id and test name. The override is an environment parsed from a map
 * through config::Env, so a test sets exactly the variables it needs. Every App is a local of a
 * test body, so it is closed, and its lock dropped, before the fixture's runtime is destroyed.
 */
#include "bridge/core/app.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include "config/env.hpp"

namespace vantrel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Unset names read as the empty string; a parse failure fails the test but still returns a default
// Env so the body can go on.
config::Env EnvOf(std::map<std::string, std::string> vars) {
  auto env = config::Env::Parse([vars](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  });
  EXPECT_TRUE(env.has_value());
  return env ? *env : config::Env{};
}

int UserVersion(const fs::path& db) {
  sqlite3* h = nullptr;
  int v = -1;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "PRAGMA user_version", -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) {
      v = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return v;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("vantrel-core-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id and test name may have left.
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The data directory lies two levels below root_, so the first test can check that both levels
  // are created with mode 0700.
  base::Result<std::unique_ptr<App>> Open(const config::Env& env) {
    return App::Open(base::Context::Background(),
                     {.runtime = &rt_,
                      .dir = (root_ / "a/data").string(),
                      .version = "0.1.0",
                      .rest_addr = "127.0.0.1:0",
                      .override_fn = [env](const config::Config& c) { return env.Apply(c); },
                      .queue = {}});
  }
  fs::path root_;
  net::Runtime rt_{net::RuntimeOptions::Small()};
};

TEST_F(AppTest, OpenCreatesPrivateDirectoryAndCurrentSchema) {
  auto app = Open(EnvOf({{"VANTREL_REST_PORT", "4000"}}));
  ASSERT_TRUE(app) << app.error().Text();
  for (const fs::path& p : {root_ / "a", root_ / "a/data"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  EXPECT_EQ(UserVersion(root_ / "a/data/vantrel.db"), 3);
  EXPECT_EQ((*app)->Config().Get().RESTPort, 4000);
  // The locked value is stored too.
  auto stored = config::Load(base::Context::Background(), (*app)->Store());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->RESTPort, 4000);
}

TEST_F(AppTest, ReopenKeepsInstallIdAndTokens) {
  std::string id, token, dsm;
  {
    // Leaving the scope destroys the first App, whose destructor closes the store and releases the
    // lock, so the second Open can take it.
    auto app = Open(EnvOf({}));
    ASSERT_TRUE(app) << app.error().Text();
    id = (*app)->Queue().IdempotencyKey(1);
    token = (*app)->Config().Get().LocalToken;
    dsm = (*app)->Config().Get().DSMToken;
  }
  auto app = Open(EnvOf({}));
  ASSERT_TRUE(app) << app.error().Text();
  EXPECT_EQ((*app)->Queue().IdempotencyKey(1), id);
  EXPECT_EQ((*app)->Config().Get().LocalToken, token);
  EXPECT_EQ((*app)->Config().Get().DSMToken, dsm);
}

TEST_F(AppTest, BrokenOverrideFailsSavesNothingAndClosesEverything) {
  { ASSERT_TRUE(Open(EnvOf({}))); }
  // The port is valid, yet the override fails as a whole on the queue value, before config::Save
  // runs.
  auto app = Open(EnvOf({{"VANTREL_QUEUE", "weekly"}, {"VANTREL_REST_PORT", "4001"}}));
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().Text(), "environment: config: unknown queue_mode \"weekly\"");
  // Nothing of the override was stored, and nothing is left open or locked.
  auto again = Open(EnvOf({}));
  ASSERT_TRUE(again) << again.error().Text();
  // 3456 and hours are what the first Open stored, not the override's 4001.
  EXPECT_EQ((*again)->Config().Get().RESTPort, 3456);
  EXPECT_EQ((*again)->Config().Get().QueueMode, "hours");
}

TEST_F(AppTest, SecondAppOnOneDirectoryIsRefusedWhileTheFirstRuns) {
  auto first = Open(EnvOf({}));
  ASSERT_TRUE(first) << first.error().Text();
  // flock locks belong to an open file description, so a second open in the same process conflicts
  // just as another process would.
  auto second = Open(EnvOf({}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(),
            "data directory " + (root_ / "a/data").string() + " is in use by another running bridge");
  // Nor does a migration run under it.
  auto migrated = Migrate((root_ / "a/data").string());
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().Text(), second.error().Text());
  // The first keeps working.
  EXPECT_TRUE((*first)->Store().SetKV(base::Context::Background(), "k", "v"));
  (*first)->Close();
  // Close dropped the lock; first still exists, but its destructor's Close returns at once because
  // closed_ is set.
  EXPECT_TRUE(Migrate((root_ / "a/data").string()));
  EXPECT_TRUE(Open(EnvOf({})));
}

TEST_F(AppTest, RunReturnsOnlyAfterCancellation) {
  auto app = Open(EnvOf({}));
  ASSERT_TRUE(app) << app.error().Text();
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    (*app)->Run(ctx);
    returned = true;
  });
  // Start is never called here; the 100 ms only show that Run does not return before the cancel.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned);
  cancel.Cancel();
  runner.join();
  EXPECT_TRUE(returned);
  (*app)->Close();
}

}  // namespace
}  // namespace vantrel::core
