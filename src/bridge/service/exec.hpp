// Running a service system's command line tool (systemctl, launchctl) and collecting its output.
// Thread-safe: every call spawns its own process.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace vantrel::service {

struct CommandResult {
  int exit_code = -1;  // the tool's exit status; -1 when it ended by a signal
  std::string output;  // standard output and standard error together
};

// Runs argv[0] (found through PATH) with the arguments, without a shell. Fails only when the
// tool cannot be started.
base::Result<CommandResult> Exec(const std::vector<std::string>& argv);

// Exec that also fails when the tool exits with a status other than 0; the error names the
// command and carries its trimmed output.
base::Result<std::string> ExecChecked(const std::vector<std::string>& argv);

}  // namespace vantrel::service
