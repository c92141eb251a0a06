/*
 * Tests run cli::ServiceCommand end to end against the systemd and launchd managers. Their unit
 * files go to a temporary directory for each test, and fake systemctl and launchctl scripts sit
 * first on PATH. Each script appends its arguments to root_/calls and answers status queries from
 * root_/state, so a test can check the exact tool calls, unit file text, exit codes and messages.
 * SetUp also moves the working directory into that root, so relative -data paths resolve inside
 * it. Run captures stdout and stderr through temporary files.
 */
#include "bridge/service/service.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/service_cmd.hpp"

namespace vantrel::service {
namespace {

namespace fs = std::filesystem;

// Reads a whole file into a string; a file that does not exist reads as an empty string, which
// Calls relies on when no tool has run.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The command leaves the stream positioned after its last write, so it is rewound first and then
// read in 4 KiB chunks until fread returns 0.
std::string ReadAll(std::FILE* f) {
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    out.append(buf, n);
  }
  return out;
}

// A fake systemctl and launchctl on PATH: each logs its arguments, answers is-active and list
// from a state file, and fails the verb named in FAKE_FAIL.
constexpr const char* kFakeTool = R"(#!/bin/sh
echo "$(basename "$0") $*" >> "$FAKE_LOG"
if [ -n "$FAKE_FAIL" ] && [ "$1" = "$FAKE_FAIL" ]; then echo "Access denied" >&2; exit 1; fi
case "$1" in
  is-active) cat "$FAKE_STATE"; exit 3 ;;
  list) if [ -s "$FAKE_STATE" ]; then cat "$FAKE_STATE"; exit 0; fi; exit 113 ;;
esac
exit 0
)";

// Exit status of one command and everything it wrote to stdout and stderr.
struct Outcome {
  int code;
  std::string out, err;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent test processes and separate tests out of each
    // other's directories.
    root_ = fs::temp_directory_path() /
            ("vantrel-service-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left over from an earlier run that did not reach TearDown.
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "units");
    for (const char* tool : {"systemctl", "launchctl"}) {
      std::ofstream(root_ / "bin" / tool) << kFakeTool;
      // owner_all includes the execute bit, without which the shell could not run the fake tools.
      fs::permissions(root_ / "bin" / tool, fs::perms::owner_all);
    }
    old_path_ = std::getenv("PATH");
    // Prepending the fake bin directory makes these scripts shadow any real systemctl or
    // launchctl.
    setenv("PATH", ((root_ / "bin").string() + ":" + old_path_).c_str(), 1);
    setenv("FAKE_LOG", (root_ / "calls").c_str(), 1);
    setenv("FAKE_STATE", (root_ / "state").c_str(), 1);
    unsetenv("FAKE_FAIL");
    old_cwd_ = fs::current_path();
    // Relative -data values such as "rel dir/100%" therefore resolve under root_.
    fs::current_path(root_);
    env_.DataDir = (root_ / "data").string();
  }
  void TearDown() override {
    // The old directory is restored before root_ is removed, so the process never sits in a
    // deleted directory.
    fs::current_path(old_cwd_);
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("FAKE_LOG");
    unsetenv("FAKE_STATE");
    unsetenv("FAKE_FAIL");
    fs::remove_all(root_);
  }

  // stdin stays the input stream; both output files are closed after they are read, so each Run
  // leaks nothing.
  Outcome Run(std::vector<std::string> args, const cli::ServiceFactory& factory) {
    cli::Streams io{stdin, std::tmpfile(), std::tmpfile()};
    int code = cli::ServiceCommand(args, env_, io, factory);
    Outcome o{code, ReadAll(io.out), ReadAll(io.err)};
    std::fclose(io.out);
    std::fclose(io.err);
    return o;
  }
  cli::ServiceFactory Systemd() {
    // The unit directory is passed explicitly so that no test writes to the system's own unit
    // directory.
    return [dir = (root_ / "units").string()](const Definition& d) { return NewSystemd(d, dir); };
  }
  cli::ServiceFactory Launchd() {
    return [dir = (root_ / "units").string()](const Definition& d) { return NewLaunchd(d, dir); };
  }
  // Log of every fake tool call since it was last removed, one "tool args" line each.
  std::string Calls() { return ReadFile(root_ / "calls"); }
  void SetState(const std::string& s) { std::ofstream(root_ / "state") << s; }

  fs::path root_, old_cwd_;
  std::string old_path_;
  config::Env env_;
};

// Each usage error must exit with 2, print exactly the given message and write nothing to stdout.
TEST_F(ServiceTest, UsageErrorsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "service: missing action (install, uninstall, start, stop, restart, status)\n"},
      {{"enable"},
       "service: unknown action \"enable\" (install, uninstall, start, stop, restart, status)\n"},
      {{"install", "extra"}, "service: unexpected argument \"extra\"\n"},
      {{"status", "-data", "/x", "more"}, "service: unexpected argument \"more\"\n"},
  };
  for (const auto& c : cases) {
    Outcome o = Run(c.args, Systemd());
    EXPECT_EQ(o.code, 2) << c.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
  // An unknown flag makes the flag parser print the usage of the action, and no tool may run.
  Outcome o = Run({"start", "-bogus"}, Systemd());
  EXPECT_EQ(o.code, 2);
  EXPECT_NE(o.err.find("Usage of service start:"), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(root_ / "calls"));
}

TEST_F(ServiceTest, SystemdInstallWritesUnitWithAbsoluteDataDirectory) {
  // The data path has a blank and a percent sign, so it must be quoted and have the percent sign
  // doubled in ExecStart.
  Outcome o = Run({"install", "-data", "rel dir/100%"}, Systemd());
  ASSERT_EQ(o.code, 0) << o.err;
  fs::path data = root_ / "rel dir/100%";
  EXPECT_EQ(o.out, "service install: ok (systemd)\ndata: " + data.string() +
                       "\nstart it with: vantrel-bridge service start\n");
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // The data directory is created with mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string unit = ReadFile(root_ / "units/vantrel-bridge.service");
  // Traced through ExecWord, "<root>/rel dir/100%" contains a blank, so it is wrapped in quotes,
  // and "%" becomes "%%".
  std::string quoted = "\"" + root_.string() + "/rel dir/100%%\"";
  EXPECT_NE(unit.find(" run -data " + quoted + " -log \"" + root_.string() +
                      "/rel dir/100%%/bridge.log\"\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos);
  EXPECT_NE(unit.find("Description=Local SMS gateway for "), std::string::npos);
  // Without -user the unit gets no User= line.
  EXPECT_EQ(unit.find("User="), std::string::npos);
  // Install reloads systemd first and then enables the unit.
  EXPECT_EQ(Calls(), "systemctl daemon-reload\nsystemctl enable vantrel-bridge.service\n");

  // A second install fails and leaves the first unit as it was.
  o = Run({"install"}, Systemd());
  // The unit file is created exclusively, so a second install fails without overwriting it.
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "service: Failed to install vantrel Bridge: " + (root_ / "units").string() +
                       "/vantrel-bridge.service already exists\n");
  EXPECT_EQ(ReadFile(root_ / "units/vantrel-bridge.service"), unit);
}

TEST_F(ServiceTest, SystemdInstallUndoneWhenSystemctlFails) {
  // With enable failing, install must undo itself and remove the unit it wrote.
  setenv("FAKE_FAIL", "enable", 1);
  Outcome o = Run({"install"}, Systemd());
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err,
            "service: Failed to install vantrel Bridge: \"systemctl enable vantrel-bridge.service\" "
            "failed with exit status 1: Access denied\n");
  EXPECT_FALSE(fs::exists(root_ / "units/vantrel-bridge.service"));
}

TEST_F(ServiceTest, SystemdActionsAndStatus) {
  // Before install, status exits 1 and prints its reason on stdout, not stderr.
  Outcome o = Run({"status"}, Systemd());
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.out.starts_with("not installed or unknown: service vantrel-bridge is not installed"))
      << o.out;
  o = Run({"start"}, Systemd());
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.starts_with("service: Failed to start vantrel Bridge: service vantrel-bridge is "
                                "not installed"))
      << o.err;

  // The user given with -user appears as User= in the unit.
  ASSERT_EQ(Run({"install", "-user", "nobody"}, Systemd()).code, 0);
  EXPECT_NE(ReadFile(root_ / "units/vantrel-bridge.service").find("User=nobody\n"),
            std::string::npos);
  for (std::string verb : {"start", "stop", "restart"}) {
    // The log is cleared for each verb so that only that verb's single systemctl call is compared.
    fs::remove(root_ / "calls");
    o = Run({verb}, Systemd());
    EXPECT_EQ(o.code, 0) << verb << o.err;
    EXPECT_EQ(o.out, "service " + verb + ": ok (systemd)\n");
    EXPECT_EQ(Calls(), "systemctl " + verb + " vantrel-bridge.service\n");
  }
  setenv("FAKE_FAIL", "stop", 1);
  o = Run({"stop"}, Systemd());
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("failed with exit status 1: Access denied"), std::string::npos) << o.err;
  unsetenv("FAKE_FAIL");

  // The fake is-active always exits 3, so these cases show that the state comes from the printed
  // word. "activating" maps to an unknown state, which prints an empty line with exit status 0.
  struct {
    std::string state, out;
  } states[] = {{"active\n", "running\n"}, {"inactive\n", "stopped\n"},
                {"failed\n", "stopped\n"}, {"activating\n", "\n"}};
  for (const auto& s : states) {
    SetState(s.state);
    o = Run({"status"}, Systemd());
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, s.out) << s.state;
  }

  fs::remove(root_ / "calls");
  o = Run({"uninstall"}, Systemd());
  EXPECT_EQ(o.code, 0) << o.err;
  // Uninstall disables and stops the unit in one call, then reloads, and removes the file.
  EXPECT_EQ(Calls(), "systemctl disable --now vantrel-bridge.service\nsystemctl daemon-reload\n");
  EXPECT_FALSE(fs::exists(root_ / "units/vantrel-bridge.service"));
}

// Installed by root for a user, the service must be able to reach and open its data: through
// parents the install created, and in files an earlier run as root left behind; a directory
// shared with other files is not given to it.
TEST_F(ServiceTest, InstallForAUserGivesItItsData) {
  // Changing file owners needs root, so the test skips otherwise.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "changing owners needs root";
  }
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t uid = nobody->pw_uid;
  // lstat reports the path itself, not the target of a link.
  auto owner_mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return std::pair<uid_t, unsigned>(st.st_uid, st.st_mode & 0777);
  };

  Outcome o = Run({"install", "-data", "new/parents/data", "-user", "nobody"}, Systemd());
  ASSERT_EQ(o.code, 0) << o.err;
  // Parent directories created by install stay with root at 0755 so the user can pass through
  // them; only the data directory goes to the user at 0700.
  EXPECT_EQ(owner_mode(root_ / "new"), std::make_pair(uid_t{0}, 0755u));
  EXPECT_EQ(owner_mode(root_ / "new/parents"), std::make_pair(uid_t{0}, 0755u));
  EXPECT_EQ(owner_mode(root_ / "new/parents/data"), std::make_pair(uid, 0700u));

  fs::remove(root_ / "units/vantrel-bridge.service");
  fs::create_directories(root_ / "old");
  // Four gateway files left by a root run, plus one file that is not the gateway's.
  for (const char* name : {"vantrel.db", "vantrel.lock", "setup-code", "bridge.log", "notes.txt"}) {
    std::ofstream(root_ / "old" / name) << "x";
    ::chmod((root_ / "old" / name).c_str(), 0600);
  }
  // A directory that holds more than the gateway's files is not given away (its owner could
  // remove them), and nothing is installed.
  o = Run({"install", "-data", "old", "-user", "nobody"}, Systemd());
  // Refusal happens before any owner change or unit write.
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "service: data directory \"" + (root_ / "old").string() +
                       "\" holds \"notes.txt\", which is not the gateway's: choose a directory of "
                       "its own for the service user\n");
  EXPECT_EQ(owner_mode(root_ / "old").first, 0u);
  EXPECT_EQ(owner_mode(root_ / "old/vantrel.db").first, 0u);
  EXPECT_FALSE(fs::exists(root_ / "units/vantrel-bridge.service"));

  fs::remove(root_ / "old/notes.txt");
  o = Run({"install", "-data", "old", "-user", "nobody"}, Systemd());
  ASSERT_EQ(o.code, 0) << o.err;
  // Once only gateway files remain, the directory and every one of them go to the user, each
  // keeping mode 0600.
  EXPECT_EQ(owner_mode(root_ / "old").first, uid);
  for (const char* name : {"vantrel.db", "vantrel.lock", "setup-code", "bridge.log"}) {
    EXPECT_EQ(owner_mode(root_ / "old" / name), std::make_pair(uid, 0600u)) << name;
  }
}

TEST_F(ServiceTest, LaunchdPropertyListAndLaunchctl) {
  // "&" in the data path must be escaped as &amp; in the property list.
  Outcome o = Run({"install", "-data", "d&x", "-user", "nobody"}, Launchd());
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("service install: ok (launchd)\n"));
  std::string plist = ReadFile(root_ / "units/vantrel-bridge.plist");
  EXPECT_NE(plist.find("<string>run</string>\n    <string>-data</string>\n    <string>" +
                       root_.string() + "/d&amp;x</string>"),
            std::string::npos)
      << plist;
  EXPECT_NE(plist.find("<key>UserName</key>\n  <string>nobody</string>"), std::string::npos);
  EXPECT_NE(plist.find("<key>RunAtLoad</key>\n  <true/>"), std::string::npos);
  EXPECT_NE(plist.find("<key>ExitTimeOut</key>\n  <integer>35</integer>"), std::string::npos)
      << "longer than the gateway's own 30 s stop";
  // Install writes the property list without calling launchctl at all.
  EXPECT_FALSE(fs::exists(root_ / "calls"));

  std::string path = (root_ / "units/vantrel-bridge.plist").string();
  ASSERT_EQ(Run({"restart"}, Launchd()).code, 0);
  // Restart is an unload followed by a load of the property list path.
  EXPECT_EQ(Calls(), "launchctl unload " + path + "\nlaunchctl load " + path + "\n");
  // An empty state file makes the fake list exit 113, which reads as stopped.
  EXPECT_EQ(Run({"status"}, Launchd()).out, "stopped\n");
  // A listing that carries a PID reads as running.
  SetState("{\n\t\"Label\" = \"vantrel-bridge\";\n\t\"PID\" = 4242;\n};\n");
  EXPECT_EQ(Run({"status"}, Launchd()).out, "running\n");
  ASSERT_EQ(Run({"uninstall"}, Launchd()).code, 0);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ServiceTest, UnsupportedSystemSaysSo) {
  auto none = [](const Definition&) { return NewUnsupported(); };
  // A manager for an unsupported system fails every action with the same message.
  Outcome o = Run({"install"}, none);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "service: not supported on this system\n");
  o = Run({"status"}, none);
  EXPECT_EQ(o.code, 1);
  // Status prints the reason on stdout after "not installed or unknown:", with exit status 1.
  EXPECT_EQ(o.out, "not installed or unknown: not supported on this system\n");
}

TEST_F(ServiceTest, SystemManagerHonoursTheUnitDirectoryVariable) {
  // The variable is unset straight after Run so it cannot leak into other tests; the test expects
  // a systemd unit in that directory.
  setenv(kUnitDirVariable, (root_ / "units").c_str(), 1);
  Outcome o = Run({"install"}, cli::SystemServiceManager);
  unsetenv(kUnitDirVariable);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(fs::exists(root_ / "units/vantrel-bridge.service"));
}

}  // namespace
}  // namespace vantrel::service
