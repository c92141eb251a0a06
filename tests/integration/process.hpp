// A child process for integration tests: started with its own arguments and extra environment
// variables, its standard output and error collected by two reader threads. The destructor
// kills a child that still runs and waits for it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vantrel::testing {

class Process {
 public:
  using Env = std::map<std::string, std::string>;

  // env adds to (or replaces in) the test's own environment; a value "\x01unset" removes it.
  explicit Process(std::vector<std::string> argv, const Env& env = {}) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) {
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);

    Env all;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      all[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
      if (v == "\x01unset") {
        all.erase(k);
      } else {
        all[k] = v;
      }
    }
    std::vector<std::string> env_text;
    for (const auto& [k, v] : all) {
      env_text.push_back(k + "=" + v);
    }
    std::vector<char*> envp, args;
    for (auto& s : env_text) {
      envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    for (auto& s : argv) {
      args.push_back(s.data());
    }
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    readers_.emplace_back([this, fd = out[0]] { Read(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { Read(fd, err_); });
  }

  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(30));
    }
    for (auto& t : readers_) {
      if (t.joinable()) {
        t.join();
      }
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, sig);
    }
  }

  // The wait status once the child ended within limit.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!status_ && pid_ > 0) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = st;
        // Everything the child wrote is read once its pipes reach their end.
        for (auto& t : readers_) {
          if (t.joinable()) {
            t.join();
          }
        }
        break;
      }
      if (std::chrono::steady_clock::now() > end) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }
  bool Running() {
    return pid_ > 0 && !Wait(std::chrono::milliseconds(0)).has_value();
  }

  // Whether standard output (or error) contains text within limit.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
    return WaitFor(out_, text, limit);
  }
  bool WaitForErrors(const std::string& text, std::chrono::milliseconds limit) {
    return WaitFor(err_, text, limit);
  }
  std::string Output() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Errors() const {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  void Read(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
  }
  bool WaitFor(const std::string& stream, const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return stream.find(text) != std::string::npos; });
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;  // guarded by mu_
  std::vector<std::thread> readers_;
};

}  // namespace vantrel::testing
