/*
 * Runs the command-line program. Main takes the first argument as the command word, loads the
 * environment and dispatches to the command. Run and service are handled elsewhere; the smaller
 * commands live in Command. Each command parses its own flags, with defaults taken from the
 * environment, and a usage error exits 2. The usage table is printed for help and for any unknown
 * word.
 */
#include "cli/cli.hpp"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "bridge/core/app.hpp"
#include "bridge/setup_code.hpp"
#include "cli/flags.hpp"
#include "cli/hash_password.hpp"
#include "cli/run_cmd.hpp"
#include "cli/service_cmd.hpp"
#include "config/env.hpp"
#include "net/curl_client.hpp"
#include "store/store.hpp"

namespace vantrel::cli {

namespace {

// VANTREL_VERSION must be defined at build time.
constexpr std::string_view kVersion = VANTREL_VERSION;

struct UsageLine {
  std::string_view synopsis;
  std::string_view description;
};
// The array size must equal the number of lines listed.
constexpr std::array<UsageLine, 8> kUsageLines = {{
    {"vantrel-bridge [run] [-data DIR] [-ui-port N] [-log FILE]", "start (default)"},
    {"vantrel-bridge version", "print the version"},
    {"vantrel-bridge migrate [-data DIR]", "update the database"},
    {"vantrel-bridge health [-url URL]", "exit 0 if the web interface answers"},
    {"vantrel-bridge hash-password", "read a password from stdin, print its hash"},
    {"vantrel-bridge reset-password [-data DIR]", "remove the admin password (setup again)"},
    {"vantrel-bridge setup-code [-data DIR]", "print the code for the first-run setup"},
    {"vantrel-bridge service ACTION [-data DIR] [-user NAME]",
     "ACTION: install, uninstall, start, stop, restart, status"},
}};

void Print(std::FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }

// Parses the flags of a command; a usage error gives exit status 2.
std::optional<int> ParseFlags(FlagSet& flags, const std::vector<std::string>& args,
                              const Streams& io) {
  // FlagSet writes its own messages to io.err; help and errors both end with exit status 2.
  switch (flags.ParseAll(args, io.err)) {
    case FlagSet::Outcome::kOk:
      return std::nullopt;
    case FlagSet::Outcome::kHelp:
    case FlagSet::Outcome::kError:
      return 2;
  }
  // Reached only if the outcome holds a value outside the listed enumerators.
  return 2;
}

struct Command {
  // Command holds only references; in Main it lives beside the streams, environment and arguments
  // it refers to.
  const Streams& io;
  const config::Env& env;
  const std::vector<std::string>& args;

  int Migrate() const {
    std::string dir = env.DataDir;
    FlagSet flags("migrate");
    flags.String("data", &dir, "data directory (env VANTREL_DATA_DIR)");
    if (auto code = ParseFlags(flags, args, io)) {
      return *code;
    }
    if (auto st = core::Migrate(dir); !st) {
      Print(io.err, fmt::format("migrate: {}\n", st.error().Text()));
      return 1;
    }
    return 0;
  }

  int ResetPassword() const {
    std::string dir = env.DataDir;
    FlagSet flags("reset-password");
    flags.String("data", &dir, "data directory");
    if (auto code = ParseFlags(flags, args, io)) {
      return *code;
    }
    std::string db = (std::filesystem::path(dir) / "vantrel.db").string();
    struct stat st {};
    // A missing database is reported here, before Store::Open is called.
    if (::stat(db.c_str(), &st) != 0) {
      Print(io.err, fmt::format("no database in {}\n", dir));
      return 1;
    }
    auto s = store::Store::Open(db);
    if (!s) {
      Print(io.err, s.error().Text() + "\n");
      return 1;
    }
    // An empty hash removes the admin password.
    auto set = (*s)->SetKV(base::Context::Background(), "bridge_admin_hash", "");
    // The store is closed before the result of SetKV is examined, so it is closed on both paths;
    // the result of Close is not used.
    auto closed = (*s)->Close();
    if (!set) {
      Print(io.err, set.error().Text() + "\n");
      return 1;
    }
    (void)closed;
    Print(io.out,
          "Admin password removed. Restart the bridge and open the web interface to set a new "
          "one.\n");
    return 0;
  }

  int SetupCode() const {
    std::string dir = env.DataDir;
    FlagSet flags("setup-code");
    flags.String("data", &dir, "data directory");
    if (auto code = ParseFlags(flags, args, io)) {
      return *code;
    }
    auto code = bridge::ReadSetupCode(dir);
    // A missing file and an empty one both get the same message.
    if (!code || code->empty()) {
      Print(io.err,
            "no setup code: the admin password is already set (or the bridge has not started "
            "yet)\n");
      return 1;
    }
    Print(io.out, *code + "\n");
    return 0;
  }

  int Health() const {
    std::string url = env.HealthURL();
    FlagSet flags("health");
    flags.String("url", &url, "health URL");
    if (auto code = ParseFlags(flags, args, io)) {
      return *code;
    }
    // A client of its own: 3 s for everything, no proxy, nothing kept for reuse.
    net::CurlClient client({.timeout = std::chrono::seconds(3),
                            .max_body = 0,
                            .use_env_proxy = false,
                            .reuse_connections = false});
    // The status line decides: a large or slowly streamed body is not read at all.
    auto resp = client.Do(base::Context::Background(),
                          {.method = "GET", .url = url, .headers = {}, .body = {}, .cut_body_at = 0});
    if (!resp) {
      Print(io.err, fmt::format("unhealthy: {}\n", resp.error().Text()));
      return 1;
    }
    // Only status 200 counts as healthy; any other status exits 1.
    if (resp->status != 200) {
      Print(io.err, fmt::format("unhealthy: HTTP {}\n", resp->status));
      return 1;
    }
    return 0;
  }
};

}  // namespace

std::string UsageText() {
  std::string out = fmt::format("vantrel Bridge {}\n\nUsage:\n", kVersion);
  for (const auto& line : kUsageLines) {
    // Synopses are left-aligned in 60 columns so the descriptions line up.
    out += fmt::format("  {:<60}{}\n", line.synopsis, line.description);
  }
  out += "\nConfiguration via environment variables: see README (VANTREL_*).\n";
  return out;
}

int Main(const std::vector<std::string>& all_args, Streams io) {
  std::string word = "run";
  std::vector<std::string> args = all_args;
  if (!args.empty()) {
    const std::string& first = args.front();
    // A leading argument starting with "-" stays a flag of the default "run" command, except for
    // the help and version flags. For example, "-data x" runs with those arguments, while an empty
    // first argument becomes an unknown word and gets the usage text.
    if (first.empty() || first[0] != '-' || first == "-h" || first == "--help" ||
        first == "-version" || first == "--version") {
      word = first;
      args.erase(args.begin());
    }
  }

  // Every command reads the environment first; only the bare words version and help work
  // without it.
  auto env = config::Env::FromOS();
  if (!env && word != "version" && word != "help") {
    Print(io.err, fmt::format("environment: {}\n", env.error().Text()));
    return 2;
  }
  // Only version and help get here without an environment, and they continue with an empty Env.
  config::Env e = env ? *env : config::Env{};
  Command cmd{io, e, args};

  if (word == "version" || word == "-version" || word == "--version") {
    Print(io.out, fmt::format("{}\n", kVersion));
    return 0;
  }
  if (word == "help" || word == "-h" || word == "--help") {
    Print(io.out, UsageText());
    return 0;
  }
  if (word == "run") {
    return RunCommand(args, e, io);
  }
  if (word == "service") {
    return ServiceCommand(args, e, io);
  }
  if (word == "migrate") {
    return cmd.Migrate();
  }
  if (word == "health") {
    return cmd.Health();
  }
  if (word == "hash-password") {
    FlagSet flags("hash-password");  // none, but -h and strays are answered like elsewhere
    if (auto code = ParseFlags(flags, args, io)) {
      return *code;
    }
    return HashPassword(io.in, io.out, io.err);
  }
  if (word == "reset-password") {
    return cmd.ResetPassword();
  }
  if (word == "setup-code") {
    return cmd.SetupCode();
  }
  // Any other word prints the usage text to stderr and exits 2.
  Print(io.err, UsageText());
  return 2;
}

}  // namespace vantrel::cli
