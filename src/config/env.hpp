// The environment configuration: the VANTREL_* variables read once at start. A few set process
// settings (data directory, web-interface address, cookie policy, admin password); the others
// preset configuration fields and lock them against changes from the web interface.
// An Env is immutable after parsing and safe to share between threads.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"

namespace vantrel::config {

// Maps a variable name to its value; empty when unset.
using EnvLookup = std::function<std::string(std::string_view name)>;

struct Env {
  std::string DataDir;                // VANTREL_DATA_DIR, else DefaultDataDir
  std::string UIHost;                 // VANTREL_UI_HOST; empty: all interfaces
  int UIPort = 8080;                  // VANTREL_UI_PORT
  std::string CookieSecure = "auto";  // VANTREL_COOKIE_SECURE: auto, true or false
  std::string AdminHash;              // VANTREL_ADMIN_PASSWORD_HASH
  std::string AdminPass;              // VANTREL_ADMIN_PASSWORD, exactly as set
  bool InContainer = false;           // VANTREL_IN_CONTAINER, else detected by FromOS

  // Reads every variable through lookup. The first bad value fails with a message that starts
  // with the variable's name, e.g. `VANTREL_UI_PORT: invalid port "abc"`.
  [[nodiscard]] static base::Result<Env> Parse(const EnvLookup& lookup);
  // Parse over the process environment, then container detection when VANTREL_IN_CONTAINER is
  // not set. The command line prints a failure as "environment: <text>" and exits with 2.
  [[nodiscard]] static base::Result<Env> FromOS();

  // The default URL of the health probe: http://127.0.0.1:<UIPort>/api/health.
  std::string HealthURL() const;

  // c with every locked field set from the environment, validated; a broken rule fails with
  // "environment: config: ...".
  [[nodiscard]] base::Result<Config> Apply(const Config& c) const;
  // Locked configuration paths ("rest_port", "mqtt.broker") in the fixed variable order.
  std::vector<std::string> Locked() const;
  bool IsLocked(std::string_view path) const;
  // The variable that locks path, empty when none.
  std::string VarFor(std::string_view path) const;
  // The first locked path that the update body would change, empty when none. A body may repeat
  // a locked value. While VANTREL_API_KEY is set, a changed cloud_url is refused too. Fails only
  // when the body is not a JSON object.
  [[nodiscard]] base::Result<std::string> CheckPut(std::string_view body,
                                                   const Config& current) const;

 private:
  std::map<std::string, nlohmann::ordered_json, std::less<>> values_;  // path -> locked value
  std::map<std::string, std::string, std::less<>> names_;              // path -> variable
};

// The data directory when VANTREL_DATA_DIR is not set, for this operating system. HOME,
// XDG_DATA_HOME and ProgramData are read through lookup.
std::string DefaultDataDir(const EnvLookup& lookup, bool is_root);

// Whether the process runs in a Docker or Podman container, by their marker files.
bool DetectContainer(const std::function<bool(const char* path)>& exists);

}  // namespace vantrel::config
