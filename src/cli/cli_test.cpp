/*
 * Exercises the command line end to end: each CliTest calls Main with its three streams captured
 * in temporary files and reads back the exit status and both outputs. SetUp gives every test its
 * own empty data directory through VANTREL_DATA_DIR and clears VANTREL_UI_PORT; TearDown removes
 * both. FlagSetTest drives the parser directly, and OneShotServer answers one HTTP request from a
 * thread for the health command to probe.
 */
#include "cli/cli.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/flags.hpp"
#include "store/store.hpp"

namespace vantrel::cli {
namespace {

namespace fs = std::filesystem;

// Rewinds first because the stream sits at its end after Main wrote to it, then reads 4 KB chunks
// until fread returns 0.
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

struct Result {
  int code;
  std::string out, err;
};

// Runs the command line with captured streams and the given environment variables.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent test processes and different tests out of each
    // other's directories.
    dir_ = fs::temp_directory_path() / ("vantrel-cli-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    setenv("VANTREL_DATA_DIR", dir_.c_str(), 1);
    // A port left in the caller's environment would otherwise change the default health URL and
    // the environment checks.
    unsetenv("VANTREL_UI_PORT");
  }
  void TearDown() override {
    unsetenv("VANTREL_DATA_DIR");
    unsetenv("VANTREL_UI_PORT");
    fs::remove_all(dir_);
  }
  // Input is written to a temporary file and rewound so Main reads it from the start; out and err
  // are read back after Main returns.
  Result Run(std::vector<std::string> args, std::string input = "") {
    std::FILE* in = std::tmpfile();
    std::fputs(input.c_str(), in);
    std::rewind(in);
    Streams io{in, std::tmpfile(), std::tmpfile()};
    int code = Main(args, io);
    Result r{code, ReadAll(io.out), ReadAll(io.err)};
    std::fclose(io.in);
    std::fclose(io.out);
    std::fclose(io.err);
    return r;
  }
  fs::path dir_;
};

// The bare, single-dash and double-dash words print the version or the usage to out with status 0;
// an unknown word gets the usage on err and status 2.
TEST_F(CliTest, VersionAndHelpWords) {
  for (std::string w : {"version", "-version", "--version"}) {
    Result r = Run({w});
    EXPECT_EQ(r.code, 0) << w;
    EXPECT_EQ(r.out, "0.1.0\n") << w;
  }
  for (std::string w : {"help", "-h", "--help"}) {
    Result r = Run({w});
    EXPECT_EQ(r.code, 0) << w;
    EXPECT_EQ(r.out, UsageText()) << w;
    EXPECT_EQ(r.err, "");
  }
  Result unknown = Run({"frobnicate"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.err, UsageText());
  EXPECT_EQ(Run({""}).code, 2);  // an empty first argument is a command word
  Result service = Run({"service"});
  EXPECT_EQ(service.code, 2);
  EXPECT_TRUE(service.err.starts_with("service: missing action (")) << service.err;
}

// Splits the usage text at line feeds and checks its shape: thirteen lines, a two-space indent,
// and entries 3 to 10 with column 61 blank and text from column 62.
TEST_F(CliTest, UsageTextLayout) {
  std::string u = UsageText();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < u.size()) {
    size_t nl = u.find('\n', start);
    lines.push_back(u.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "vantrel Bridge 0.1.0");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Usage:");
  EXPECT_EQ(lines[3].substr(62), "start (default)");
  EXPECT_EQ(lines[3].substr(0, 2), "  ");
  EXPECT_EQ(lines[10].substr(62), "ACTION: install, uninstall, start, stop, restart, status");
  for (size_t i = 3; i <= 10; ++i) {
    EXPECT_EQ(lines[i][61], ' ') << i;
    EXPECT_NE(lines[i][62], ' ') << i;
  }
  EXPECT_EQ(lines[12], "Configuration via environment variables: see README (VANTREL_*).");
  EXPECT_EQ(u.back(), '\n');
}

// A bad VANTREL_UI_PORT fails every command with status 2, except the bare words version and help;
// the dashed forms and an empty argument list are refused too.
TEST_F(CliTest, BadEnvironmentSparesOnlyVersionAndHelpWords) {
  setenv("VANTREL_UI_PORT", "abc", 1);
  EXPECT_EQ(Run({"version"}).code, 0);
  EXPECT_EQ(Run({"help"}).code, 0);
  for (auto args : std::vector<std::vector<std::string>>{{"--version"}, {"migrate"}, {}, {"-h"}}) {
    Result r = Run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "environment: VANTREL_UI_PORT: invalid port \"abc\"\n");
  }
}

// A malformed boolean stops setup-code with status 2 before it does anything, so the whole
// environment is parsed up front.
TEST_F(CliTest, EveryEnvironmentVariableIsCheckedBeforeTheCommand) {
  setenv("VANTREL_REST_ENABLED", "maybe", 1);
  Result r = Run({"setup-code"});
  unsetenv("VANTREL_REST_ENABLED");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "environment: VANTREL_REST_ENABLED: not a boolean: \"maybe\"\n");
}

TEST_F(CliTest, FlagErrorsExitTwoWithFlagList) {
  struct Case {
    std::vector<std::string> args;
    std::string want_err;
    // An empty string is found in any text, so cases that leave this empty do not check for the
    // flag list.
    std::string want_list = "  -data string";
  };
  // The port cases parse as integers but fall outside 1 to 65535; run reports them with its own
  // message and no flag list, hence the empty want_list.
  std::vector<Case> cases = {
      {{"migrate", "-nope"}, "flag provided but not defined: -nope"},
      {{"migrate", "--data"}, "flag needs an argument: -data"},
      {{"-ui-port", "abc"}, "invalid value \"abc\" for flag -ui-port: parse error"},
      {{"run", "-ui-port", "4294975376"},
       "invalid value \"4294975376\" for flag -ui-port: not a port (1-65535)", ""},
      {{"run", "-ui-port", "0"}, "invalid value \"0\" for flag -ui-port: not a port (1-65535)", ""},
      {{"setup-code", "-h"}, "Usage of setup-code:"},
      {{"reset-password", "-help"}, "Usage of reset-password:"},
      {{"hash-password", "-h"}, "Usage of hash-password:", ""},
      {{"hash-password", "-x"}, "flag provided but not defined: -x", "Usage of hash-password:"},
      // A word before the flags would drop them: the reset must not hit the default directory.
      {{"reset-password", "extra", "-data", "/y"}, "unexpected argument \"extra\""},
      {{"run", "-data", "/y", "extra"}, "unexpected argument \"extra\""},
      {{"setup-code", "--", "-data"}, "unexpected argument \"-data\""},
  };
  for (const auto& c : cases) {
    Result r = Run(c.args);
    EXPECT_EQ(r.code, 2) << c.want_err;
    EXPECT_NE(r.err.find(c.want_err), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.find(c.want_list) != std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << r.err;  // nothing hashed
  }
}

// --data=/x takes the value after '=', +9000 reads as 9000, and parsing stops at extra, so the
// later -data /y stays in Rest and data keeps /x.
TEST(FlagSetTest, ConventionsAndStop) {
  std::string data = "/d";
  int64_t port = 8080;
  FlagSet f("run");
  f.String("data", &data, "data directory");
  f.Int("ui-port", &port, "port");
  std::FILE* err = std::tmpfile();
  ASSERT_EQ(f.Parse({"--data=/x", "-ui-port", "+9000", "extra", "-data", "/y"}, err),
            FlagSet::Outcome::kOk);
  EXPECT_EQ(data, "/x");
  EXPECT_EQ(port, 9000);
  EXPECT_EQ(f.Rest(), (std::vector<std::string>{"extra", "-data", "/y"}));
  std::string usage = f.Usage();
  EXPECT_NE(usage.find("  -data string\n    \tdata directory (default \"/d\")"), std::string::npos);
  EXPECT_NE(usage.find("  -ui-port int\n    \tport (default 8080)"), std::string::npos);
  std::fclose(err);
}

// Without a database file migrate creates and prints nothing; an empty file is migrated as a fresh
// database; 200 'x' bytes fail with status 1.
TEST_F(CliTest, MigrateCreatesNothingWithoutDatabaseAndUpgradesExisting) {
  Result r = Run({"migrate"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_TRUE(fs::is_empty(dir_));

  std::ofstream(dir_ / "vantrel.db") << "";  // an empty file is a fresh database
  r = Run({"migrate", "-data", dir_.string()});
  EXPECT_EQ(r.code, 0) << r.err;

  std::ofstream(dir_ / "vantrel.db", std::ios::trunc)
      << std::string(200, 'x');  // not a database
  r = Run({"migrate"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("migrate: store: user_version: ", 0), 0u) << r.err;
}

// With no database reset-password gives status 1 and creates none; with one, it sets the stored
// admin hash to an empty string instead of removing the key.
TEST_F(CliTest, ResetPasswordNeedsExistingDatabase) {
  Result r = Run({"reset-password"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "no database in " + dir_.string() + "\n");
  EXPECT_TRUE(fs::is_empty(dir_));

  {
    auto s = store::Store::Open((dir_ / "vantrel.db").string());
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->SetKV(base::Context(), "bridge_admin_hash", "$argon2id$..."));
  }
  r = Run({"reset-password", "--data", dir_.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Admin password removed. Restart the bridge and open the web interface to set a new "
            "one.\n");
  auto s = store::Store::Open((dir_ / "vantrel.db").string());
  ASSERT_TRUE(s);
  auto v = (*s)->GetKV(base::Context(), "bridge_admin_hash");
  ASSERT_TRUE(v && v->has_value());
  EXPECT_EQ(**v, "");
}

TEST_F(CliTest, HashPasswordPrintsAVerifiableHash) {
  Result r = Run({"hash-password"}, "correct horse battery\r\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");  // no prompt when standard input is not a terminal
  r = Run({"hash-password"}, "123456789\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "auth: password must have 10 to 256 characters\n");
}

// setup-code prints the trimmed contents of the setup-code file in the data directory; a missing
// file and a whitespace-only one give status 1 and the same message.
TEST_F(CliTest, SetupCodeIsTrimmedOrMissing) {
  const std::string missing =
      "no setup code: the admin password is already set (or the bridge has not started yet)\n";
  Result r = Run({"setup-code"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, missing);
  std::ofstream(dir_ / "setup-code") << " \n\t ";
  EXPECT_EQ(Run({"setup-code"}).err, missing);
  std::ofstream(dir_ / "setup-code", std::ios::trunc) << "  ABCD-EFGH-JKLM\n";
  r = Run({"setup-code"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "ABCD-EFGH-JKLM\n");
}

}  // namespace
}  // namespace vantrel::cli

namespace vantrel::cli {
namespace {

// A one-shot HTTP server on a loopback ephemeral port answering every request with `status`.
class OneShotServer {
 public:
  // stall_body: the head announces a large body, which never comes.
  explicit OneShotServer(int status, bool stall_body = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays zero from addr{}, so bind takes a free port, which getsockname then reads
    // back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    // Serves one connection: reads the request once without parsing it, writes the response and
    // closes; with stall_body it sends a few of the announced bytes and waits.
    thread_ = std::jthread([this, status, stall_body] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[2048];
      ssize_t got = ::read(c, buf, sizeof buf);
      (void)got;
      std::string resp = "HTTP/1.1 " + std::to_string(status) +
                         (stall_body ? " X\r\nContent-Length: 10000000\r\n\r\nfirst bytes"
                                     : " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
      ssize_t sent = ::write(c, resp.data(), resp.size());
      (void)sent;
      if (stall_body) {
        got = ::read(c, buf, sizeof buf);  // until the client hangs up
      }
      ::close(c);
    });
  }
  // The body shuts the listening socket down before thread_, a member, is joined by its own
  // destructor, which runs after this body.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// A 200 answer gives status 0 and no output; a 503 gives status 1 naming the HTTP status; a port
// with no listener gives status 1 with a transport error that names none.
TEST_F(CliTest, HealthReportsStatusAndTransportErrors) {
  {
    OneShotServer ok(200);
    Result r = Run({"health", "-url", "http://127.0.0.1:" + std::to_string(ok.port()) + "/api/health"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
  }
  {
    // A healthy answer whose body is long and never ends: the status line alone decides (reading
    // the body would run into the 3 s limit).
    OneShotServer slow(200, /*stall_body=*/true);
    Result r = Run({"health", "-url", "http://127.0.0.1:" + std::to_string(slow.port()) + "/"});
    EXPECT_EQ(r.code, 0) << r.err;
  }
  {
    OneShotServer down(503);
    setenv("VANTREL_UI_PORT", std::to_string(down.port()).c_str(), 1);  // the default URL's port
    Result r = Run({"health"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "unhealthy: HTTP 503\n");
  }
  // Nothing listens on a port that was just released.
  int port;
  { OneShotServer gone(200); port = gone.port(); }
  Result r = Run({"health", "--url=http://127.0.0.1:" + std::to_string(port) + "/"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("unhealthy: ", 0), 0u);
  EXPECT_EQ(r.err.find("HTTP"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vantrel::cli
