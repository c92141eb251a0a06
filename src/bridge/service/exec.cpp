/*
 * Runs an external program without a shell and returns its exit status with standard output and
 * standard error merged through one pipe. Exec spawns, drains the pipe to end of file, then reaps
 * the child; ExecChecked turns a non-zero exit into an error naming the command.
 */
#include "bridge/service/exec.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/utf8.hpp"

extern char** environ;

namespace vantrel::service {

base::Result<CommandResult> Exec(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    return base::Failf("exec: no command");
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    return base::Failf("exec {}: {}", argv[0], std::strerror(errno));
  }
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<char*> args;
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return base::Failf("exec {}: {}", argv[0], std::strerror(rc));
  }

  CommandResult result;
  char buf[4096];
  for (;;) {
    // Reading goes on past the cap so the child never blocks on a full pipe; a whole chunk is
    // appended while the size is under 65536, so output can reach 65535 + 4096 bytes.
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      // A tool that writes without end must not fill our memory.
      if (result.output.size() < (1 << 16)) {
        result.output.append(buf, static_cast<size_t>(n));
      }
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return base::Failf("exec {}: {}", argv[0], std::strerror(errno));
    }
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

base::Result<std::string> ExecChecked(const std::vector<std::string>& argv) {
  auto r = Exec(argv);
  if (!r) {
    return base::Fail(r.error());
  }
  if (r->exit_code != 0) {
    std::string cmd;
    for (const auto& a : argv) {
      // Joins argv with single spaces, e.g. launchctl, load, /x.plist become launchctl load
      // /x.plist.
      cmd += cmd.empty() ? a : " " + a;
    }
    std::string out(base::TrimSpace(r->output));
    if (out.empty()) {
      return base::Failf("\"{}\" failed with exit status {}", cmd, r->exit_code);
    }
    return base::Failf("\"{}\" failed with exit status {}: {}", cmd, r->exit_code, out);
  }
  return std::move(r->output);
}

}  // namespace vantrel::service
