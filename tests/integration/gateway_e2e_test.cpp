// The real vantrel-bridge binary end to end: configured by VANTREL_* variables, talking to the
// cloud simulator, stopped by signals.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "cloudsim/sim.hpp"
#include "db_reader.hpp"
#include "gateway_harness.hpp"

namespace vantrel::testing {
namespace {

// A missing file gives an empty string, since nothing can be read from an unopened stream; the log
// test's polling loop depends on that.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// True only for a normal exit with that code; a timed-out wait (empty optional) or death by signal
// gives false.
bool ExitedWith(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// Each test gets a root directory named after the process id and test; the data directory under it
// is left for the gateway to create, so its mode is the gateway's own.
class GatewayE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("vantrel-e2e-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path Data() const { return root_ / "data"; }
  // The environment of a gateway a test starts through a shell, as "$BIN".
  Process::Env ShellEnv() const {
    return {{"BIN", VANTREL_BRIDGE},
            {"VANTREL_DATA_DIR", Data().string()},
            {"VANTREL_UI_HOST", "127.0.0.1"},
            {"VANTREL_UI_PORT", std::to_string(FreePort())},
            {"VANTREL_REST_PORT", std::to_string(FreePort())},
            {"VANTREL_ADMIN_PASSWORD", "\x01unset"},
            {"VANTREL_ADMIN_PASSWORD_HASH", "\x01unset"}};
  }
  fs::path root_;
};

// A first start must print the setup code to standard error, write the same code to a file, and
// stop with exit 0 on SIGINT.
TEST_F(GatewayE2ETest, FirstStartPrintsAndWritesTheSetupCodeAndStopsOnInterrupt) {
  Gateway gw({.dir = Data(), .cloud_url = "", .extra = {}, .args = {}});
  ASSERT_TRUE(gw.WaitStarted()) << gw.Proc().Errors();
  std::string code;
  // Captures fourteen characters drawn from capital letters, digits 2 to 9 and hyphens, ended by a
  // newline.
  ASSERT_TRUE(RE2::PartialMatch(gw.Proc().Errors(), "setup_code=([A-Z2-9-]{14})\n", &code))
      << gw.Proc().Errors();
  EXPECT_EQ(ReadFile(Data() / "setup-code"), code + "\n");

  // The setup-code command prints what the running gateway wrote.
  Process cmd({VANTREL_BRIDGE, "setup-code", "-data", Data().string()});
  EXPECT_TRUE(ExitedWith(cmd.Wait(20s), 0));
  EXPECT_EQ(cmd.Output(), code + "\n");

  EXPECT_TRUE(ExitedWith(gw.Interrupt(), 0)) << gw.Proc().Errors();
  EXPECT_NE(gw.Proc().Errors().find("level=INFO msg=\"vantrel bridge stopped\"\n"), std::string::npos)
      << gw.Proc().Errors();
  struct stat st {};
  ASSERT_EQ(::stat(Data().c_str(), &st), 0);
  // Only the permission bits are compared: the data directory must be 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The second gateway must exit with status 1 and the in-use error, and the first must still be
// running and stop cleanly.
TEST_F(GatewayE2ETest, SecondGatewayOnOneDataDirectoryFailsAndTheFirstRunsOn) {
  Gateway first({.dir = Data(), .cloud_url = "", .extra = {}, .args = {}});
  ASSERT_TRUE(first.WaitStarted()) << first.Proc().Errors();
  Gateway second({.dir = Data(), .cloud_url = "", .extra = {}, .args = {}});
  EXPECT_TRUE(ExitedWith(second.Proc().Wait(20s), 1)) << second.Proc().Errors();
  EXPECT_NE(second.Proc().Errors().find("level=ERROR msg=\"bridge stopped\" err=\"data directory " +
                                        Data().string() + " is in use by another running bridge\""),
            std::string::npos)
      << second.Proc().Errors();
  EXPECT_TRUE(first.Proc().Running());
  EXPECT_TRUE(ExitedWith(first.Interrupt(), 0));
}

// The log path sits under two directories that do not exist yet; the gateway must create both as
// 0700 and the file as 0600.
TEST_F(GatewayE2ETest, LogFileIsPrivateAndTakesTheRecords) {
  fs::path log = root_ / "logs/sub/bridge.log";
  Gateway gw({.dir = Data(), .cloud_url = "", .extra = {}, .args = {"-log", log.string()}});
  // Polls up to 200 times at 50 ms, about ten seconds, for the started record; ReadFile gives ""
  // while the file is missing.
  for (int i = 0; i < 200 && ReadFile(log).find("vantrel bridge started") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ExitedWith(gw.Interrupt(), 0));
  std::string text = ReadFile(log);
  EXPECT_NE(text.find("msg=\"vantrel bridge started\""), std::string::npos) << text;
  EXPECT_NE(text.find("msg=\"vantrel bridge stopped\""), std::string::npos) << text;
  // With -log, nothing reaches standard error: the records go only to the file.
  EXPECT_EQ(gw.Proc().Errors(), "");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(log.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root_ / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Standard error is a pipe whose reader goes away (a log collector ending): the gateway's writes
// fail and it carries on, answers, and still stops cleanly.
TEST_F(GatewayE2ETest, StandardErrorClosedUnderItKeepsItRunning) {
  // The reader takes one byte from the fifo and exits, closing the pipe's read end, so later
  // stderr writes by the gateway fail; health is polled only after the reader is gone, up to 100
  // times at 0.1 s.
  Process::Env env = ShellEnv();
  env["W"] = root_.string();
  Process p({"/bin/bash", "-c", R"(
      mkfifo "$W/err"
      head -c 1 "$W/err" >/dev/null &
      reader=$!
      "$BIN" run 2>"$W/err" >/dev/null &
      gw=$!
      wait $reader
      for i in $(seq 100); do
        curl -fs -o /dev/null "http://127.0.0.1:$VANTREL_UI_PORT/api/health" && echo answered && break
        sleep 0.1
      done
      kill -TERM $gw
      wait $gw
      echo "status=$?")"},
            env);
  ASSERT_TRUE(ExitedWith(p.Wait(60s), 0)) << p.Errors();
  // "answered" proves the gateway served after losing its stderr reader, and "status=0" that it
  // then stopped cleanly on SIGTERM.
  EXPECT_EQ(p.Output(), "answered\nstatus=0\n") << p.Errors();
}

// Started with the usual low soft limit on descriptors, the gateway takes the hard limit: every
// connection is a descriptor, and a few hundred idle peers must not starve it.
TEST_F(GatewayE2ETest, TakesTheHardLimitOnDescriptors) {
  // exec makes the shell's pid the gateway's, so /proc/<pid>/limits below describes the gateway
  // after the soft limit was lowered to 256.
  Process p({"/bin/bash", "-c", R"(ulimit -Sn 256 && exec "$BIN" run)"}, ShellEnv());
  ASSERT_TRUE(p.WaitForErrors("msg=\"vantrel bridge started\"", 20s)) << p.Errors();
  std::string limits = ReadFile("/proc/" + std::to_string(p.Pid()) + "/limits");
  std::istringstream lines(limits);
  std::string line;
  // Skips lines up to the open-files line; after its label come the soft then the hard limit.
  while (std::getline(lines, line) && !line.starts_with("Max open files")) {
  }
  std::istringstream fields(line.substr(std::string("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  // The soft limit must have been raised from 256 all the way to the hard limit.
  EXPECT_NE(soft, "256") << line;
  EXPECT_EQ(soft, hard) << line;
  p.Signal(SIGINT);
  EXPECT_TRUE(ExitedWith(p.Wait(40s), 0)) << p.Errors();
}

// Setup by a non-local client needs the right setup code; login then gives a cookie and CSRF token
// that unlock the control API.
TEST_F(GatewayE2ETest, SetupAndLoginOverTheWebPortThenTheControlAPI) {
  cloudsim::Sim sim;
  auto url = sim.Start();
  ASSERT_TRUE(url) << url.error().Text();
  Gateway gw({.dir = Data(), .cloud_url = *url, .extra = {}, .args = {}});
  ASSERT_TRUE(gw.WaitStarted()) << gw.Proc().Errors();
  std::string code = ReadFile(Data() / "setup-code");
  // Fourteen code characters plus the newline; pop_back drops the newline.
  ASSERT_EQ(code.size(), 15u);
  code.pop_back();

  EXPECT_EQ(Http("GET", gw.UI("/api/health")).status, 200);
  // Through a proxy for a neighbour, so the setup code is asked for.
  std::vector<std::pair<std::string, std::string>> neighbour = {{"X-Forwarded-For", "192.168.1.20"}};
  nlohmann::json setup = {{"password", "a fine new password"}, {"code", "WRONG-CODE-XXXX"}};
  // A wrong code is refused with 403, and the setup-code file is deleted once setup succeeds.
  EXPECT_EQ(Http("POST", gw.UI("/api/auth/setup"), setup.dump(), neighbour).status, 403);
  setup["code"] = code;
  Reply done = Http("POST", gw.UI("/api/auth/setup"), setup.dump(), neighbour);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_FALSE(fs::exists(Data() / "setup-code"));

  Reply login = Http("POST", gw.UI("/api/auth/login"),
                     nlohmann::json{{"password", "a fine new password"}}.dump());
  ASSERT_EQ(login.status, 200) << login.body;
  std::string csrf = login.JSON()["csrf"];
  std::string cookie = login.headers.find("set-cookie")->second;
  // Keeps only the name=value pair before the first ';', dropping the cookie's attributes.
  cookie = cookie.substr(0, cookie.find(';'));
  std::vector<std::pair<std::string, std::string>> session = {{"Cookie", cookie}, {"X-CSRF-Token", csrf}};

  Reply status = Http("GET", gw.UI("/api/control/status"), "", session);
  ASSERT_EQ(status.status, 200) << status.body;
  nlohmann::json rest = status.JSON()["interfaces"][0];
  EXPECT_EQ(rest["name"], "rest");
  EXPECT_EQ(rest["running"], true);
  // The REST listener reports the wildcard IPv6 address with the port it was given.
  EXPECT_EQ(rest["addr"], "[::]:" + std::to_string(gw.RESTPort()));

  Reply sent = Http("POST", gw.UI("/api/control/send"),
                    nlohmann::json{{"receiver", "+4915112345678"}, {"body", "from the web"}}.dump(),
                    session);
  EXPECT_EQ(sent.status, 202) << sent.body;
  // A send through the control API must be accepted with 202 and reach the simulator as exactly
  // one send request.
  EXPECT_EQ(sim.GetStats().Requests("send"), 1);
  EXPECT_EQ(Http("GET", gw.UI("/api/control/status")).status, 401);  // no session, no answer
  EXPECT_TRUE(ExitedWith(gw.Interrupt(), 0));
}

// Four inputs: REST JSON, a GET link with its token in the query, the DSM hook and the webhook;
// each must reach the cloud, and the REST message must later show as delivered.
TEST_F(GatewayE2ETest, EveryHTTPInputReachesTheCloudAndSyncFollowsToDelivered) {
  cloudsim::Sim sim;
  auto url = sim.Start();
  ASSERT_TRUE(url) << url.error().Text();
  Gateway gw({.dir = Data(),
              .cloud_url = *url,
              .extra = {{"VANTREL_WEBHOOK_RECEIVER", "+4915112345678"}},
              .args = {}});
  ASSERT_TRUE(gw.WaitStarted()) << gw.Proc().Errors();
  // The DSM token is generated by the gateway, so it is read from the stored config row in the kv
  // table.
  auto config = nlohmann::json::parse(
      QueryOne((Data() / "vantrel.db").string(), "SELECT value FROM kv WHERE key = 'config'"));
  std::string dsm = config["dsm_token"];

  Reply rest = SendSMS(gw, "+4915112345678", "over REST");
  ASSERT_EQ(rest.status, 202) << rest.body;
  EXPECT_EQ(rest.JSON()["status"], "queued");
  std::string id = rest.JSON()["id"];
  EXPECT_EQ(Http("GET", gw.REST("/send?to=+4915112345678&text=GET+link&token=") + kToken).status, 202);
  Reply hook = Http("GET", gw.REST("/dsm?key=" + dsm + "&text=Disk+2+degraded"));
  EXPECT_EQ(hook.status, 200);
  EXPECT_EQ(hook.body, "OK");
  Reply webhook = Http("POST", gw.REST("/webhook?key=" + dsm),
                       R"({"title":"UPS","message":"on battery"})");
  EXPECT_EQ(webhook.status, 200) << webhook.body;
  EXPECT_EQ(sim.GetStats().Requests("send"), 4);
  auto sources = Query((Data() / "vantrel.db").string(), "SELECT source FROM messages ORDER BY local_id");
  ASSERT_EQ(sources.size(), 4u);
  // Sources in local_id order: rest, get, dsm, dsm; the webhook is recorded with the dsm source
  // too.
  EXPECT_EQ(sources[0][0] + sources[1][0] + sources[2][0] + sources[3][0], "restgetdsmdsm");

  // The status sync runs every 30 s; the simulator delivers within half a second.
  std::string status;
  // Up to 80 polls at 500 ms, 40 s, enough for one 30 s sync; a non-200 answer keeps its body as
  // status for the failure message.
  for (int i = 0; i < 80 && status != "delivered"; ++i) {
    std::this_thread::sleep_for(500ms);
    Reply r = Http("GET", gw.REST("/api/sms/" + id), "", {{"Authorization", std::string("Bearer ") + kToken}});
    status = r.status == 200 ? r.JSON()["status"].get<std::string>() : r.body;
  }
  EXPECT_EQ(status, "delivered");
  EXPECT_TRUE(ExitedWith(gw.Interrupt(), 0));
}

// A second gateway with its own data directory but the first's web port must exit 1 with the bind
// error, while the first keeps answering.
TEST_F(GatewayE2ETest, BusyWebPortFailsTheStart) {
  Gateway gw({.dir = Data(), .cloud_url = "", .extra = {}, .args = {}});
  ASSERT_TRUE(gw.WaitStarted()) << gw.Proc().Errors();
  // Same web port, another data directory.
  Gateway second({.dir = root_ / "other",
                  .cloud_url = "",
                  .extra = {{"VANTREL_UI_PORT", std::to_string(gw.UIPort())}},
                  .args = {}});
  EXPECT_TRUE(ExitedWith(second.Proc().Wait(20s), 1)) << second.Proc().Errors();
  EXPECT_NE(second.Proc().Errors().find("level=ERROR msg=\"bridge stopped\" err=\"web interface: listen tcp 127.0.0.1:" +
                                        std::to_string(gw.UIPort()) + ": bind: Address already in use\""),
            std::string::npos)
      << second.Proc().Errors();
  EXPECT_EQ(Http("GET", gw.UI("/api/health")).status, 200);
  EXPECT_TRUE(ExitedWith(gw.Interrupt(), 0));
}

TEST_F(GatewayE2ETest, ServiceActionsDriveTheServiceManager) {
  fs::create_directories(root_ / "bin");
  fs::create_directories(root_ / "units");
  // A fake systemctl, placed first on PATH, appends its arguments to the calls file, prints
  // "active" for is-active and always exits 0.
  std::ofstream(root_ / "bin/systemctl") << "#!/bin/sh\necho \"$*\" >> \"" << (root_ / "calls").string()
                                         << "\"\n[ \"$1\" = is-active ] && echo active\nexit 0\n";
  fs::permissions(root_ / "bin/systemctl", fs::perms::owner_all);
  Process::Env env = {{"PATH", (root_ / "bin").string() + ":" + std::getenv("PATH")},
                      {"VANTREL_SERVICE_UNIT_DIR", (root_ / "units").string()}};
  // Runs one service subcommand and waits up to 20 s; the later Wait(0ms) calls expect it to have
  // finished by then.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {VANTREL_BRIDGE, "service"});
    auto p = std::make_unique<Process>(args, env);
    p->Wait(20s);
    return p;
  };
  auto install = run({"install", "-data", Data().string()});
  EXPECT_TRUE(ExitedWith(install->Wait(0ms), 0)) << install->Errors();
  EXPECT_EQ(install->Output(), "service install: ok (systemd)\ndata: " + Data().string() +
                                   "\nstart it with: vantrel-bridge service start\n");
  std::string unit = ReadFile(root_ / "units/vantrel-bridge.service");
  // The unit must start the binary by its canonical path, with the data directory and a bridge.log
  // inside it.
  EXPECT_NE(unit.find("ExecStart=" + fs::canonical(VANTREL_BRIDGE).string() + " run -data " +
                      Data().string() + " -log " + (Data() / "bridge.log").string() + "\n"),
            std::string::npos)
      << unit;
  // A second install is expected to exit 1 while the unit is still installed.
  auto again = run({"install"});
  EXPECT_TRUE(ExitedWith(again->Wait(0ms), 1));
  auto status = run({"status"});
  EXPECT_TRUE(ExitedWith(status->Wait(0ms), 0));
  EXPECT_EQ(status->Output(), "running\n");
  auto uninstall = run({"uninstall"});
  EXPECT_TRUE(ExitedWith(uninstall->Wait(0ms), 0));
  auto gone = run({"status"});
  EXPECT_TRUE(ExitedWith(gone->Wait(0ms), 1));
  EXPECT_TRUE(gone->Output().starts_with("not installed or unknown: ")) << gone->Output();
  // The exact call sequence shows the failed second install and the status after uninstall made no
  // systemctl call at all.
  EXPECT_EQ(ReadFile(root_ / "calls"),
            "daemon-reload\nenable vantrel-bridge.service\nis-active vantrel-bridge.service\n"
            "disable --now vantrel-bridge.service\ndaemon-reload\n");
}

}  // namespace
}  // namespace vantrel::testing
