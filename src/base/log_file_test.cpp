/*
 * Tests the rotating log file on real files in a temporary directory: the permission on creation,
 * rotation before a write that would pass 5 MB, an oversized first write, the length of a reopened
 * file, taking back a cut-off record, and failure to open in a missing directory.
 */
#include "base/log_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vantrel::logfile {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name make the directory unique per test and run; it is removed
    // before use in case an earlier run left it behind.
    dir_ = fs::temp_directory_path() / ("vantrel-logfile-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "bridge.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string path_;
};

constexpr int64_t kMax = 5 * 1024 * 1024;

TEST_F(LogFileTest, RotatesBeforeAWriteThatWouldPassTheLimit) {
  auto f = File::Open(path_, kMax);
  ASSERT_TRUE(f) << f.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(*(*f)->Write(std::string(4 << 20, 'a')), 4u << 20);
  ASSERT_EQ(*(*f)->Write(std::string(2 << 20, 'b')), 2u << 20);
  EXPECT_EQ(fs::file_size(path_ + ".1"), 4u << 20);
  EXPECT_EQ(fs::file_size(path_), 2u << 20);
  ASSERT_TRUE((*f)->Close());
  auto again = (*f)->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "invalid argument");
}

TEST_F(LogFileTest, OversizedWriteGoesWholeIntoEmptyFileAndExistingSizeCounts) {
  {
    auto f = File::Open(path_, kMax);
    ASSERT_TRUE(f);
    // 6 MB into an empty file: size_ is 0, so no rotation happens despite the 5 MB limit.
    ASSERT_TRUE((*f)->Write(std::string(6 << 20, 'x')));
    EXPECT_FALSE(fs::exists(path_ + ".1"));
    EXPECT_EQ(fs::file_size(path_), 6u << 20);
  }
  // Reopened, the current length counts: the next write rotates the 6 MB away.
  auto f = File::Open(path_, kMax);
  ASSERT_TRUE(f);
  // The reopened file reports 6 MB through fstat, and 6 MB plus 5 bytes passes the limit.
  ASSERT_TRUE((*f)->Write("line\n"));
  EXPECT_EQ(fs::file_size(path_ + ".1"), 6u << 20);
  EXPECT_EQ(fs::file_size(path_), 5u);
}

// A disk that fills in the middle of a record (here a file size limit) leaves no half record
// for the next one to be glued to.
TEST_F(LogFileTest, RecordCutOffIsTakenBack) {
  auto f = File::Open(path_, kMax);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write("first\n"));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // With SIGXFSZ ignored, a write past the size limit fails with an error instead of ending the
  // process.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // A 10-byte limit leaves room for 4 bytes after "first\n", so the record is written in part
  // before the write fails.
  small.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto cut = (*f)->Write("a record longer than the room left\n");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(cut);
  ASSERT_TRUE((*f)->Write("third\n"));
  std::ifstream in(path_);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "first\nthird\n");
}

TEST_F(LogFileTest, OpenFailsInMissingDirectory) {
  auto f = File::Open((dir_ / "missing" / "x.log").string(), kMax);
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().Text().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::logfile
