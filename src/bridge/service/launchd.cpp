// launchd: a property list in the LaunchDaemons directory, loaded and unloaded with launchctl.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "bridge/service/exec.hpp"
#include "bridge/service/service.hpp"
#include "bridge/service/unit_file.hpp"

namespace vantrel::service {

namespace {

// Escapes the four characters handled below; every other byte, multi-byte UTF-8 included, passes
// through unchanged, e.g. a&b becomes a&amp;b.
std::string XMLText(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

class Launchd final : public Manager {
 public:
  // An empty dir selects the system's LaunchDaemons directory; the file is named after the job,
  // e.g. vantrel-bridge.plist for the default name.
  Launchd(const Definition& def, const std::string& dir)
      : def_(def),
        path_((std::filesystem::path(dir.empty() ? "/Library/LaunchDaemons" : dir) /
               (def.name + ".plist"))
                  .string()) {}

  std::string Platform() const override { return "launchd"; }

  // Every argument and the user are checked before anything is written, so a rejected value leaves
  // no file behind.
  base::Status Install() override {
    for (const auto& a : def_.arguments) {
      if (auto st = CheckText("service argument", a); !st) {
        return st;
      }
    }
    if (auto st = CheckText("user", def_.user); !st) {
      return st;
    }
    std::string args = fmt::format("    <string>{}</string>\n", XMLText(def_.executable));
    for (const auto& a : def_.arguments) {
      args += fmt::format("    <string>{}</string>\n", XMLText(a));
    }
    // Without a user the UserName key is left out and launchd runs the job under its default
    // account.
    std::string user;
    if (!def_.user.empty()) {
      user = fmt::format("  <key>UserName</key>\n  <string>{}</string>\n", XMLText(def_.user));
    }
    // The Label is the definition's name, the same label Status passes to launchctl list;
    // KeepAlive with SuccessfulExit false has launchd restart the job only after an unsuccessful
    // exit.
    std::string text = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "  <key>Label</key>\n  <string>{}</string>\n"
        "  <key>ProgramArguments</key>\n  <array>\n{}  </array>\n"
        "{}"
        "  <key>RunAtLoad</key>\n  <{}/>\n"
        "  <key>KeepAlive</key>\n  <dict>\n    <key>SuccessfulExit</key>\n    <false/>\n  </dict>\n"
        // launchd's own limit (20 s) would kill an orderly stop, which may take up to 30 s.
        "  <key>ExitTimeOut</key>\n  <integer>35</integer>\n"
        "</dict>\n"
        "</plist>\n",
        XMLText(def_.name), args, user, def_.start_at_load ? "true" : "false");
    return CreateUnitFile(path_, text);
  }

  // Unloading before removing the file stops a running job; the file is removed even when
  // launchctl could not unload it.
  base::Status Uninstall() override {
    if (auto st = Installed(); !st) {
      return st;
    }
    (void)Exec({"launchctl", "unload", path_});  // fails when it is not loaded: fine
    if (::unlink(path_.c_str()) != 0) {
      return base::Failf("remove {}: {}", path_, std::strerror(errno));
    }
    return {};
  }

  base::Status Start() override { return Launchctl("load"); }
  base::Status Stop() override { return Launchctl("unload"); }
  // A Stop that fails, for example on a job that is not loaded, keeps Start from running, since
  // ExecChecked fails on any non-zero launchctl exit.
  base::Status Restart() override {
    if (auto st = Stop(); !st) {
      return st;
    }
    return Start();
  }

  base::Result<State> Status() override {
    if (auto st = Installed(); !st) {
      return base::Fail(st.error());
    }
    auto r = Exec({"launchctl", "list", def_.name});
    if (!r) {
      return base::Fail(r.error());
    }
    // Not loaded: list fails. Loaded and running: the job has a "PID" entry.
    if (r->exit_code != 0) {
      return State::kStopped;
    }
    // A loaded job that is not running has no PID entry and reports as stopped.
    return r->output.find("\"PID\" =") != std::string::npos ? State::kRunning : State::kStopped;
  }

 private:
  base::Status Installed() const {
    if (!UnitFileExists(path_)) {
      return base::Fail(base::Error(
          kNotInstalled, fmt::format("service {} is not installed ({} not found)", def_.name, path_)));
    }
    return {};
  }

  // Each action first requires the property list to exist, so an uninstalled service fails with
  // kNotInstalled rather than a launchctl message.
  base::Status Launchctl(const char* verb) {
    if (auto st = Installed(); !st) {
      return st;
    }
    if (auto r = ExecChecked({"launchctl", verb, path_}); !r) {
      return base::Fail(r.error());
    }
    return {};
  }

  const Definition def_;
  const std::string path_;
};

}  // namespace

std::unique_ptr<Manager> NewLaunchd(const Definition& def, const std::string& unit_dir) {
  return std::make_unique<Launchd>(def, unit_dir);
}

}  // namespace vantrel::service
