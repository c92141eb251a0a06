/*
 * Runs the "service" command: it checks the action word, parses -data and -user, and turns the
 * data directory into a normalized absolute path. It then builds a service definition and hands it
 * to a factory for a platform service manager. "status" only reports a state. "install" first
 * creates the data directory and, when running as root with a user, gives the directory and the
 * gateway's known files to that user. Every other action is a single manager call. Usage errors
 * exit with 2, failed actions with 1, success with 0.
 */
#include "cli/service_cmd.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "cli/flags.hpp"

namespace vantrel::cli {

namespace {

void Print(std::FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }

// Joins the names in kActions with ", " in table order; used only in usage messages.
std::string ActionList() {
  std::string out;
  for (auto a : service::kActions) {
    out += out.empty() ? std::string(a) : ", " + std::string(a);
  }
  return out;
}

// The files the gateway keeps in its data directory.
constexpr const char* kDataFiles[] = {"vantrel.db", "vantrel.db-wal", "vantrel.db-shm",
                                      "vantrel.lock", "setup-code", "bridge.log", "bridge.log.1"};

// The service user must own the data directory it was given and what an earlier run as root
// left there (all 0600): otherwise the service cannot open them and never starts. Links are
// changed themselves, never followed.
base::Status GiveToUser(const std::string& dir, const std::string& user) {
  // With no user, or when not running as root, there is nothing to hand over and chown would fail
  // anyway, so this succeeds without touching anything.
  if (user.empty() || ::geteuid() != 0) {
    return {};
  }
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // A failed lookup and a missing entry give the same error. The 16384-byte buffer is the scratch
  // space getpwnam_r fills with the entry's strings.
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return base::Failf("unknown user {}", base::Quote(user));
  }
  // Whoever owns a directory may rename or remove anything in it: a directory that holds more
  // than the gateway's files (a slip such as -data /var/lib) is not given away.
  std::error_code ec;
  // Any single name outside kDataFiles stops the whole hand-over before anything changes owner.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (std::ranges::find(kDataFiles, name) == std::end(kDataFiles)) {
      return base::Failf("data directory {} holds {}, which is not the gateway's: choose a "
                         "directory of its own for the service user",
                         base::Quote(dir), base::Quote(name));
    }
  }
  if (ec) {
    return base::Failf("data directory {}: {}", base::Quote(dir), ec.message());
  }
  if (::chown(dir.c_str(), pw.pw_uid, pw.pw_gid) != 0) {
    return base::Failf("chown {}: {}", dir, std::strerror(errno));
  }
  for (const char* name : kDataFiles) {
    std::string path = (std::filesystem::path(dir) / name).string();
    // Each known file is chowned only if it exists: ENOENT is skipped, so a fresh directory with
    // none of the files still succeeds.
    if (::lchown(path.c_str(), pw.pw_uid, pw.pw_gid) != 0 && errno != ENOENT) {
      return base::Failf("chown {}: {}", path, std::strerror(errno));
    }
  }
  return {};
}

}  // namespace

std::unique_ptr<service::Manager> SystemServiceManager(const service::Definition& def) {
  // When the variable is unset, an empty string is passed as the unit directory.
  const char* dir = std::getenv(service::kUnitDirVariable);
  return service::New(def, dir != nullptr ? dir : "");
}

int ServiceCommand(const std::vector<std::string>& args, const config::Env& env,
                   const Streams& io, const ServiceFactory& factory) {
  // Usage problems print "service: <msg>" to the error stream and exit with 2.
  auto usage = [&](const std::string& msg) {
    Print(io.err, fmt::format("service: {}\n", msg));
    return 2;
  };
  if (args.empty()) {
    return usage(fmt::format("missing action ({})", ActionList()));
  }
  const std::string& action = args.front();
  bool known = false;
  for (auto a : service::kActions) {
    // Compares the action against every entry in kActions, so an abbreviation or a different case
    // is rejected.
    known = known || a == action;
  }
  if (!known) {
    return usage(fmt::format("unknown action {} ({})", base::Quote(action), ActionList()));
  }

  std::string dir = env.DataDir;
  std::string user;
  FlagSet flags("service " + action);
  flags.String("data", &dir, "data directory for the service");
  flags.String("user", &user, "run the service as this user (Linux/macOS)");
  // Flags are parsed only from the words after the action. The parser reports its own errors, so
  // this just returns 2.
  if (flags.Parse(std::vector<std::string>(args.begin() + 1, args.end()), io.err) != FlagSet::Outcome::kOk) {
    return 2;
  }
  if (!flags.Rest().empty()) {
    return usage(fmt::format("unexpected argument {}", base::Quote(flags.Rest().front())));
  }
  std::error_code ec;
  // Relative paths resolve against the current directory. For example, "data/../d" run from
  // /home/u becomes "/home/u/d" after lexically_normal below.
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec || dir.empty()) {
    return usage(fmt::format("data directory {}: {}", base::Quote(dir),
                             ec ? ec.message() : "empty"));
  }
  dir = abs.lexically_normal().string();

  // Failures of the action itself print the same way but exit with 1, which keeps them apart from
  // usage errors.
  auto fail = [&](const std::string& msg) {
    Print(io.err, fmt::format("service: {}\n", msg));
    return 1;
  };
  auto def = service::MakeDefinition(dir, user);
  if (!def) {
    return fail(def.error().Text());
  }
  std::unique_ptr<service::Manager> m = factory(*def);

  // "status" exits before the shared dispatch below. An error reads as "not installed or unknown"
  // on the output stream with exit 1. A state that is neither running nor stopped prints an empty
  // line.
  if (action == "status") {
    auto st = m->Status();
    if (!st) {
      Print(io.out, fmt::format("not installed or unknown: {}\n", st.error().Text()));
      return 1;
    }
    Print(io.out, *st == service::State::kRunning   ? "running\n"
                  : *st == service::State::kStopped ? "stopped\n"
                                                    : "\n");
    return 0;
  }
  if (action == "install") {
    // Parents made only to reach the data directory hold nothing of ours, and a service user
    // must pass through them; the data directory itself is the owner's alone.
    std::string parent = std::filesystem::path(dir).parent_path().string();
    // Parents get 0755 only when a service user is given. Without a user, only the directory
    // itself is created, with 0700.
    if (!user.empty() && !parent.empty()) {
      if (auto st = base::MakeDirs(parent, 0755); !st) {
        return fail(st.error().Text());
      }
    }
    if (auto st = base::MakeDirs(dir, 0700); !st) {
      return fail(st.error().Text());
    }
    // Ownership changes only after the directory exists, since GiveToUser lists its contents.
    if (auto st = GiveToUser(dir, user); !st) {
      return fail(st.error().Text());
    }
  }
  // Any known action that is not one of the first four, and not "status", falls through to
  // Restart.
  base::Status st = action == "install"     ? m->Install()
                    : action == "uninstall" ? m->Uninstall()
                    : action == "start"     ? m->Start()
                    : action == "stop"      ? m->Stop()
                                            : m->Restart();
  if (!st) {
    // An error marked not supported is printed as is, without the "Failed to" prefix that names
    // the action and service.
    if (st.error().Is(service::kNotSupported)) {
      return fail(st.error().Text());
    }
    return fail(fmt::format("Failed to {} {}: {}", action, def->display_name, st.error().Text()));
  }
  Print(io.out, fmt::format("service {}: ok ({})\n", action, m->Platform()));
  if (action == "install") {
    Print(io.out, fmt::format("data: {}\nstart it with: vantrel-bridge service start\n", dir));
  }
  return 0;
}

}  // namespace vantrel::cli
