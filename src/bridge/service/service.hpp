// The gateway as a system service: the service definition, the handle through which the
// service system (systemd on Linux, launchd on macOS) installs, starts, stops and reports it,
// and the run of the program until a stop signal. A Manager is used from one thread; Run owns
// the signal handling of the process while it runs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vantrel::service {

// The six actions of the service command, in the order they are listed in messages.
inline constexpr std::string_view kActions[] = {"install", "uninstall", "start",
                                                "stop",    "restart",   "status"};

inline constexpr base::ErrorKind kNotSupported{"not supported on this system"};
inline constexpr base::ErrorKind kNotInstalled{"not installed"};

// Test-only: the directory that holds unit files or property lists instead of the system's.
inline constexpr const char* kUnitDirVariable = "VANTREL_SERVICE_UNIT_DIR";

struct Definition {
  std::string name = "vantrel-bridge";
  std::string display_name = "vantrel Bridge";
  std::string description;
  std::string user;          // empty: the service system's default account
  bool start_at_load = true;  // started when the service system loads it (at boot)
  std::string executable;    // this program's own file
  std::vector<std::string> arguments;
};

// The definition for this program; with a data directory the service runs
// "run -data DIR -log DIR/bridge.log". data_dir must already be absolute.
base::Result<Definition> MakeDefinition(const std::string& data_dir, const std::string& user);

enum class State { kUnknown, kRunning, kStopped };

class Manager {
 public:
  virtual ~Manager() = default;
  // A short name of the service system, e.g. "systemd".
  virtual std::string Platform() const = 0;
  // Registers the service to start with the system; fails when it is already installed.
  virtual base::Status Install() = 0;
  virtual base::Status Uninstall() = 0;
  virtual base::Status Start() = 0;
  virtual base::Status Stop() = 0;
  virtual base::Status Restart() = 0;
  // kNotInstalled when the service is not registered.
  virtual base::Result<State> Status() = 0;
};

// The manager of this system's service system; unit_dir empty: the system's directory. On a
// system without one, every action fails with kNotSupported.
std::unique_ptr<Manager> New(const Definition& def, const std::string& unit_dir = {});
std::unique_ptr<Manager> NewSystemd(const Definition& def, const std::string& unit_dir = {});
std::unique_ptr<Manager> NewLaunchd(const Definition& def, const std::string& unit_dir = {});
// Every action fails with kNotSupported ("none" as its platform name).
std::unique_ptr<Manager> NewUnsupported();

// What the service layer starts and stops.
class Program {
 public:
  virtual ~Program() = default;
  virtual base::Status Start() = 0;
  virtual base::Status Stop() = 0;
};

// Blocks SIGINT and SIGTERM in the calling thread; threads started afterwards inherit the mask,
// so the signals are only ever taken by Run's waiting thread. Call before any thread starts.
void BlockStopSignals();

// Starts p (a failed start is returned at once), waits for SIGINT or SIGTERM, stops p and
// returns its error. A second signal while the stop runs logs and ends the process at once with
// exit status 1. Whether systemd, launchd or a console started the process, a stop arrives as
// one of these signals.
base::Status Run(Program& p);

}  // namespace vantrel::service
