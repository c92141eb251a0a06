// Kills a real submitting process with SIGKILL at an arbitrary moment and restarts it: every
// message whose submission was acknowledged must be in the database, and the retry loop of the
// restarted process must send each one still queued_local exactly under its own key.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Child {
  pid_t pid = -1;
  int out = -1;
};

// Returns pid -1 when the pipe cannot be made; a failed fork also yields pid -1. Callers therefore
// check pid > 0 before using the child.
Child Spawn(const std::string& mode, const std::string& db, const std::string& err_file) {
  int fds[2];
  if (::pipe(fds) != 0) {
    return {};
  }
  pid_t pid = ::fork();
  // In the child, stdout becomes the pipe's write end. stderr is appended to err_file, so every
  // round of both modes collects in one log that the asserts print. Exit code 127 means execl
  // failed.
  if (pid == 0) {
    ::dup2(fds[1], 1);
    int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (err >= 0) {
      ::dup2(err, 2);
    }
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(QUEUE_KILL_CHILD, QUEUE_KILL_CHILD, mode.c_str(), db.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent has just closed its copy of the write end, so a read on the returned fd sees end of
  // file once the child has exited.
  return {pid, fds[0]};
}

// Reads complete lines until stop(lines) holds or the pipe ends; a cut last line is dropped.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The time limit is checked only between reads, so a read that blocks on a silent child can
  // outlast it. On end of file or a read error, the result is whatever stop says about the lines
  // gathered so far.
  bool ReadUntil(const std::function<bool(const std::vector<std::string>&)>& stop,
                 std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (!stop(lines_)) {
      if (std::chrono::steady_clock::now() > end) {
        return false;
      }
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        return stop(lines_);
      }
      // partial_ keeps an unfinished tail across reads and calls. Only text up to a '\n' becomes a
      // line.
      partial_.append(buf, static_cast<size_t>(n));
      size_t pos;
      while ((pos = partial_.find('\n')) != std::string::npos) {
        lines_.push_back(partial_.substr(0, pos));
        partial_.erase(0, pos + 1);
      }
    }
    return true;
  }
  // stop never holds, so this returns only at end of file or after 120 s. After SIGKILL the end of
  // file comes with the child's death.
  void ReadToEnd() {
    ReadUntil([](const std::vector<std::string>&) { return false; }, 120s);
  }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  int fd_;
  std::string partial_;
  std::vector<std::string> lines_;
};

int Acks(const std::vector<std::string>& lines) {
  int n = 0;
  for (const auto& l : lines) {
    n += l.starts_with("ack ") ? 1 : 0;
  }
  return n;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// All three rounds share one database. acked_all grows across rounds, so an acknowledgement from
// round 0 must still be stored after the drains of rounds 1 and 2.
TEST(QueueKillTest, KilledSubmitterLosesNothingAndRestartDrainsEachMessageOnce) {
  auto dir = std::filesystem::temp_directory_path() / ("vantrel-kill-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string db = (dir / "vantrel.db").string();
  const std::string err = (dir / "stderr.log").string();
  std::mt19937 rng(std::random_device{}());
  std::set<int64_t> acked_all;
  size_t drained = 0;

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Child sub = Spawn("submit", db, err);
    ASSERT_GT(sub.pid, 0);
    LineReader reader(sub.out);
    const int want = std::uniform_int_distribution<int>(10, 60)(rng);
    // reached is asserted only after the kill and the waitpid, so a failed wait never leaves the
    // child running.
    bool reached = reader.ReadUntil([&](const auto& lines) { return Acks(lines) >= want; }, 60s);
    // Kill at an arbitrary moment after that: inside a submission, a store write or a send.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(rng)));
    ::kill(sub.pid, SIGKILL);
    // Reads on after the kill so that acks printed just before it still count.
    reader.ReadToEnd();
    ::close(sub.out);
    int status = 0;
    ::waitpid(sub.pid, &status, 0);
    ASSERT_TRUE(reached) << ReadFile(err);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << ReadFile(err);

    std::set<int64_t> acked_queued;
    for (const auto& l : reader.Lines()) {
      std::istringstream in(l);
      std::string word, state;
      int64_t id = 0;
      // Only lines of the form "ack <id> <status>" are taken.
      if (in >> word >> id >> state && word == "ack") {
        acked_all.insert(id);
        // Only acks answered with queued_local are expected to still be pending at the restart.
        if (state == "queued_local") {
          acked_queued.insert(id);
        }
      }
    }

    // The drain runs on the same database file, with a fresh cloud simulator.
    Child drain = Spawn("drain", db, err);
    ASSERT_GT(drain.pid, 0);
    LineReader out(drain.out);
    out.ReadToEnd();
    ::close(drain.out);
    ::waitpid(drain.pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(err);

    std::set<int64_t> pending;
    std::map<int64_t, std::string> stored;
    std::set<std::string> keys;
    int64_t created = -1;
    for (const auto& l : out.Lines()) {
      std::istringstream in(l);
      std::string word;
      in >> word;
      if (word == "pending") {
        int64_t id;
        in >> id;
        pending.insert(id);
      } else if (word == "msg") {
        int64_t id;
        std::string st;
        in >> id >> st;
        stored[id] = st;
      } else if (word == "key") {
        std::string key;
        in >> key;
        keys.insert(key);
      } else if (word == "messages") {
        in >> created;
      }
    }
    // ASSERT stops the round at the first lost message.
    for (int64_t id : acked_all) {
      ASSERT_TRUE(stored.contains(id)) << "acknowledged message " << id << " is gone";
    }
    for (int64_t id : acked_queued) {
      EXPECT_TRUE(pending.contains(id)) << id;
    }
    for (const auto& [id, st] : stored) {
      EXPECT_NE(st, "queued_local") << id;
    }
    // Each message left over was sent under its own key and nothing else was sent.
    std::set<std::string> want_keys;
    for (int64_t id : pending) {
      // The key count printed by drain is not parsed, so this set check cannot see a key that was
      // sent more than once.
      want_keys.insert("nas-kill-" + std::to_string(id));
    }
    EXPECT_EQ(keys, want_keys);
    // created is the simulator's message count. With one message per pending id, each leftover was
    // created in the cloud exactly once, even if its key was sent more than once.
    EXPECT_EQ(created, static_cast<int64_t>(pending.size()));
    drained += pending.size();
  }
  // Only checked across all rounds, since one round may leave nothing queued_local.
  EXPECT_GT(drained, 0u) << "the fault cycle should have left messages for the retry loop";
  // Reached only if no ASSERT failed; a failed run leaves the directory behind.
  std::filesystem::remove_all(dir);
}

}  // namespace
