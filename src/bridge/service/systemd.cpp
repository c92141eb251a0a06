// systemd: a plain "simple" unit that systemd restarts on failure, driven through systemctl.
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

// One word of an ExecStart line: quoted when it holds blanks or quoting characters; "%" and
// "$" are doubled so systemd expands neither specifiers nor variables in it.
std::string ExecWord(std::string_view w) {
  // Quoting is needed for an empty word (so it survives as "") or for one holding a blank, tab,
  // quote, backslash or semicolon. For example, a$b stays unquoted as a$$b.
  bool quote = w.empty() || w.find_first_of(" \t\"'\\;") != std::string_view::npos;
  std::string out = quote ? "\"" : "";
  for (char c : w) {
    // "%" and "$" are doubled whether or not the word is quoted.
    if (c == '%' || c == '$') {
      out += c;
    } else if (quote && (c == '\\' || c == '"')) {
      out += '\\';
    }
    out += c;
  }
  if (quote) {
    out += '"';
  }
  return out;
}

class Systemd final : public Manager {
 public:
  Systemd(const Definition& def, const std::string& dir)
      : def_(def),
        unit_(def.name + ".service"),
        path_((std::filesystem::path(dir.empty() ? "/etc/systemd/system" : dir) / unit_).string()) {}

  std::string Platform() const override { return "systemd"; }

  base::Status Install() override {
    // Arguments and user are checked before anything is written, so a rejected definition leaves
    // no file behind.
    auto content = UnitText();
    if (!content) {
      return base::Fail(content.error());
    }
    // CreateUnitFile refuses an existing file, so a second install leaves the first unit
    // untouched.
    if (auto st = CreateUnitFile(path_, *content); !st) {
      return st;
    }
    // The undo removes the unit and reloads again so systemd forgets it; that reload's result is
    // ignored so the caller sees the original error.
    auto undo = [&](const base::Error& err) {
      ::unlink(path_.c_str());
      (void)Exec({"systemctl", "daemon-reload"});
      return base::Fail(err);
    };
    if (auto r = ExecChecked({"systemctl", "daemon-reload"}); !r) {
      return undo(r.error());
    }
    // Enable runs only when start_at_load is set; otherwise install does just the reload.
    if (def_.start_at_load) {
      if (auto r = ExecChecked({"systemctl", "enable", unit_}); !r) {
        return undo(r.error());
      }
    }
    return {};
  }

  base::Status Uninstall() override {
    if (auto st = Installed(); !st) {
      return st;
    }
    // --now stops it as well: a gateway left running from a removed unit could only be stopped
    // by hand, and launchd's uninstall unloads the job too.
    if (auto r = ExecChecked({"systemctl", "disable", "--now", unit_}); !r) {
      return base::Fail(r.error());
    }
    // If the file cannot be removed after disabling, the final reload is skipped.
    if (::unlink(path_.c_str()) != 0) {
      return base::Failf("remove {}: {}", path_, std::strerror(errno));
    }
    // Reloading makes systemd drop the unit whose file was just removed.
    return Checked({"systemctl", "daemon-reload"});
  }

  base::Status Start() override { return Action("start"); }
  base::Status Stop() override { return Action("stop"); }
  base::Status Restart() override { return Action("restart"); }

  base::Result<State> Status() override {
    if (auto st = Installed(); !st) {
      return base::Fail(st.error());
    }
    // is-active exits with 3 for an inactive unit: its answer is the word it prints.
    auto r = Exec({"systemctl", "is-active", unit_});
    if (!r) {
      return base::Fail(r.error());
    }
    // Only the first line is compared; output without a line feed is taken whole.
    std::string word = r->output.substr(0, r->output.find('\n'));
    if (word == "active") {
      return State::kRunning;
    }
    if (word == "inactive" || word == "failed") {
      return State::kStopped;
    }
    // Any other word, such as "activating", is reported as unknown, not as an error.
    return State::kUnknown;
  }

 private:
  // A line feed in an argument or user name would start a new directive in the unit, so control
  // characters are rejected before the text is built.
  base::Result<std::string> UnitText() const {
    for (const auto& a : def_.arguments) {
      if (auto st = CheckText("service argument", a); !st) {
        return base::Fail(st.error());
      }
    }
    if (auto st = CheckText("user", def_.user); !st) {
      return base::Fail(st.error());
    }
    std::string exec = ExecWord(def_.executable);
    for (const auto& a : def_.arguments) {
      exec += " " + ExecWord(a);
    }
    std::string text = fmt::format(
        "[Unit]\n"
        "Description={}\n"
        "Wants=network-online.target\n"
        "After=network-online.target\n"
        "\n"
        "[Service]\n"
        "Type=simple\n"
        "ExecStart={}\n"
        "Restart=on-failure\n"
        "RestartSec=5\n",
        def_.description, exec);
    // With no user, the unit has no User= line and runs as systemd's default user for system
    // units.
    if (!def_.user.empty()) {
      text += fmt::format("User={}\n", def_.user);
    }
    text += "\n[Install]\nWantedBy=multi-user.target\n";
    return text;
  }

  // Installed means only that the unit file exists at path_.
  base::Status Installed() const {
    if (!UnitFileExists(path_)) {
      return base::Fail(base::Error(
          kNotInstalled, fmt::format("service {} is not installed ({} not found)", def_.name, path_)));
    }
    return {};
  }

  base::Status Action(const char* verb) {
    if (auto st = Installed(); !st) {
      return st;
    }
    return Checked({"systemctl", verb, unit_});
  }

  // Discards the command's output and keeps only success or the error.
  static base::Status Checked(const std::vector<std::string>& argv) {
    if (auto r = ExecChecked(argv); !r) {
      return base::Fail(r.error());
    }
    return {};
  }

  const Definition def_;
  const std::string unit_;
  const std::string path_;
};

}  // namespace

std::unique_ptr<Manager> NewSystemd(const Definition& def, const std::string& unit_dir) {
  return std::make_unique<Systemd>(def, unit_dir);
}

}  // namespace vantrel::service
