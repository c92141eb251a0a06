/*
 * Tests the listen-address forms, the setup-code format and file handling, and full start-stop
 * runs of an Instance in a fresh data directory, judging the runs by their captured log lines.
 * Each InstanceTest builds its environment from a map. The data directory is set to the test's own
 * directory, and both listeners use ephemeral loopback ports.
 */
#include "bridge/bridge.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "admin/password.hpp"
#include "base/log.hpp"
#include "bridge/setup_code.hpp"

namespace vantrel::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(BridgeTest, UIAddressForms) {
  struct {
    std::string host;
    int port;
    std::string want;
  } cases[] = {{"::1", 8081, "[::1]:8081"},
               {"127.0.0.1", 8081, "127.0.0.1:8081"},
               {"", 8081, ":8081"},
               {"nas.local", 80, "nas.local:80"}};
  for (const auto& c : cases) {
    EXPECT_EQ(UIAddress(c.host, c.port), c.want);
  }
}

class SetupCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vantrel-setup-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SetupCodeTest, CodesHaveTheirFormAndRoundTripThroughTheFile) {
  // The alphabet leaves out I, O, 0 and 1; 500 draws give the pattern many chances to fail.
  RE2 form("[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}");
  for (int i = 0; i < 500; ++i) {
    std::string code = NewSetupCode();
    ASSERT_TRUE(RE2::FullMatch(code, form)) << code;
  }
  std::string code = NewSetupCode();
  // A file that already exists with mode 0644 must come back 0600 after the rewrite, not keep its
  // old mode.
  ASSERT_TRUE(WriteSetupCode(dir_.string(), "OLD"));
  ::chmod((dir_ / "setup-code").c_str(), 0644);
  ASSERT_TRUE(WriteSetupCode(dir_.string(), code));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "setup-code").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto read = ReadSetupCode(dir_.string());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, code);
  ASSERT_TRUE(RemoveSetupCode(dir_.string()));
  EXPECT_FALSE(fs::exists(dir_ / "setup-code"));
  EXPECT_TRUE(RemoveSetupCode(dir_.string()));  // already gone: no error
}

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named by process and test, so each test gets its own store.
    dir_ = fs::temp_directory_path() /
           ("vantrel-bridge-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Cleared first, so a directory left by an earlier run cannot bring in a stored password.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Options Opts(std::map<std::string, std::string> vars) {
    vars["VANTREL_DATA_DIR"] = dir_.string();
    // Unset variables read as empty strings.
    auto env = config::Env::Parse([vars](std::string_view name) {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::string() : it->second;
    });
    EXPECT_TRUE(env) << env.error().Text();
    // Port 0 lets the system pick free ports.
    return {.Env = *env, .Version = "0.1.0", .UIAddr = "127.0.0.1:0", .RESTAddr = "127.0.0.1:0"};
  }
  // Starts and stops one instance; returns the log lines.
  std::string StartAndStop(Options opts) {
    // Capture begins before Start, so every line from start-up and shutdown is kept.
    log::Capture logs;
    auto inst = Instance::Start(base::Context::Background(), std::move(opts));
    EXPECT_TRUE(inst) << inst.error().Text();
    if (inst) {
      // Stop succeeds only if the shutdown sequence finished within 30 s.
      EXPECT_TRUE((*inst)->Stop(30s));
    }
    return logs.All();
  }
  fs::path dir_;
};

constexpr const char* kTaken =
    "msg=\"admin password taken from VANTREL_ADMIN_PASSWORD and stored hashed; remove the variable\"";
constexpr const char* kIgnored =
    "msg=\"VANTREL_ADMIN_PASSWORD is ignored because a password is already stored; remove the "
    "variable\"";

TEST_F(InstanceTest, EnvironmentPasswordIsTakenOnceThenReportedIgnored) {
  // The first run stores the env password, so the instance counts as configured: no setup code is
  // logged or written.
  std::string first = StartAndStop(Opts({{"VANTREL_ADMIN_PASSWORD", "correct horse battery"}}));
  EXPECT_NE(first.find(kTaken), std::string::npos) << first;
  EXPECT_EQ(first.find("setup_code="), std::string::npos) << first;
  EXPECT_FALSE(fs::exists(dir_ / "setup-code"));
  EXPECT_NE(first.find("level=INFO msg=\"vantrel bridge stopped\""), std::string::npos) << first;

  // Same directory, same variable: the password is now stored, so the variable is reported ignored
  // instead.
  std::string second = StartAndStop(Opts({{"VANTREL_ADMIN_PASSWORD", "correct horse battery"}}));
  EXPECT_NE(second.find(kIgnored), std::string::npos) << second;
  EXPECT_EQ(second.find(kTaken), std::string::npos) << second;
}

TEST_F(InstanceTest, EnvironmentHashSilencesBothPasswordLines) {
  auto hash = admin::HashPassword("correct horse battery");
  ASSERT_TRUE(hash);
  // With a hash given, the test expects neither the stored line nor the ignored line, even with a
  // password also set.
  std::string logs = StartAndStop(
      Opts({{"VANTREL_ADMIN_PASSWORD_HASH", *hash}, {"VANTREL_ADMIN_PASSWORD", "another password"}}));
  EXPECT_EQ(logs.find(kTaken), std::string::npos) << logs;
  EXPECT_EQ(logs.find(kIgnored), std::string::npos) << logs;
}

TEST_F(InstanceTest, FirstStartWritesAndLogsANewSetupCodeEachTime) {
  std::string first = StartAndStop(Opts({}));
  auto code = ReadSetupCode(dir_.string());
  ASSERT_TRUE(code);
  // The code must end the warning line and match the file byte for byte.
  EXPECT_NE(first.find("level=WARN msg=\"first start: open the web interface, set the admin "
                       "password and enter this setup code\" setup_code=" + *code + "\n"),
            std::string::npos)
      << first;
  // A second unconfigured start must replace the code rather than reuse it.
  StartAndStop(Opts({}));
  auto second = ReadSetupCode(dir_.string());
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *code);
}

TEST_F(InstanceTest, StartedLineCarriesItsAttributesInOrder) {
  std::string logs = StartAndStop(Opts({{"VANTREL_API_KEY", "k1"}, {"VANTREL_QUEUE", "off"}}));
  // Attributes must appear in this order, and the two keys set from the environment show up in
  // locked_by_env.
  RE2 started("msg=\"vantrel bridge started\" version=0\\.1\\.0 ui=127\\.0\\.0\\.1:\\d+ "
              "rest=127\\.0\\.0\\.1:\\d+ data=" + RE2::QuoteMeta(dir_.string()) +
              " configured=true locked_by_env=\"\\[api_key queue_mode\\]\"\n");
  EXPECT_TRUE(RE2::PartialMatch(logs, started)) << logs;
}

TEST_F(InstanceTest, EngineErrorIsReturnedUnchanged) {
  log::Capture logs;
  // An unknown queue mode fails inside the engine; Start passes that error through unwrapped and
  // never logs the started line.
  auto inst = Instance::Start(base::Context::Background(), Opts({{"VANTREL_QUEUE", "weekly"}}));
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().Text(), "environment: config: unknown queue_mode \"weekly\"");
  EXPECT_EQ(logs.All().find("vantrel bridge started"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::bridge
