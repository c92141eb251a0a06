/*
 * Builds the service definition for this program and picks, at compile time, the manager for the
 * platform's service system, falling back to one whose every action fails with kNotSupported.
 * MakeDefinition finds the program's own path and, given a data directory, the run arguments; New
 * hands that definition to the systemd, launchd or unsupported manager.
 */
#include "bridge/service/service.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "config/config.hpp"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace vantrel::service {

namespace {

// The host of the built-in cloud URL, for the description.
std::string CloudDomain() {
  std::string_view url = config::kDefaultCloudURL;
  if (auto p = url.find("://"); p != std::string_view::npos) {
    url.remove_prefix(p + 3);
  }
  url = url.substr(0, url.find_first_of("/:?#"));
  return std::string(url);
}

base::Result<std::string> OwnExecutable() {
#if defined(__linux__)
  char buf[PATH_MAX];
  // The string is built from n because readlink writes no terminating null.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) {
    return base::Failf("own executable: {}", std::strerror(errno));
  }
  return std::string(buf, static_cast<size_t>(n));
#elif defined(__APPLE__)
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) != 0) {
    return base::Failf("own executable: path too long");
  }
  std::error_code ec;
  // Symlinks are resolved when possible; if canonical fails, the unresolved path is used.
  auto p = std::filesystem::canonical(buf, ec);
  return ec ? std::string(buf) : p.string();
#else
  return std::string();  // no service manager here: every action answers "not supported"
#endif
}

class Unsupported final : public Manager {
 public:
  std::string Platform() const override { return "none"; }
  base::Status Install() override { return Fail(); }
  base::Status Uninstall() override { return Fail(); }
  base::Status Start() override { return Fail(); }
  base::Status Stop() override { return Fail(); }
  base::Status Restart() override { return Fail(); }
  base::Result<State> Status() override { return Fail(); }

 private:
  static std::unexpected<base::Error> Fail() {
    return base::Fail(base::Error(kNotSupported, std::string(kNotSupported.name)));
  }
};

}  // namespace

base::Result<Definition> MakeDefinition(const std::string& data_dir, const std::string& user) {
  Definition def;
  def.description = fmt::format(
      "Local SMS gateway for {} (REST, GET link, e-mail, MQTT, webhook).", CloudDomain());
  def.user = user;
  auto exe = OwnExecutable();
  // Without a data directory the definition is still returned when the path is unknown, with an
  // empty executable.
  if (!exe) {
    // Only installing needs the program's path; run does not.
    if (!data_dir.empty()) {
      return base::Fail(exe.error());
    }
  } else {
    def.executable = *exe;
  }
  if (!data_dir.empty()) {
    // E.g. data_dir /var/lib/v gives run -data /var/lib/v -log /var/lib/v/bridge.log.
    def.arguments = {"run", "-data", data_dir, "-log",
                     (std::filesystem::path(data_dir) / "bridge.log").string()};
  }
  return def;
}

std::unique_ptr<Manager> NewUnsupported() { return std::make_unique<Unsupported>(); }

std::unique_ptr<Manager> New(const Definition& def, const std::string& unit_dir) {
#if defined(__linux__)
  return NewSystemd(def, unit_dir);
#elif defined(__APPLE__)
  return NewLaunchd(def, unit_dir);
#else
  (void)def;
  (void)unit_dir;
  return NewUnsupported();
#endif
}

}  // namespace vantrel::service
