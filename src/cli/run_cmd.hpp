// The run command: installs the logger (standard error or the rotating log file) and runs the
// gateway under the service layer until a stop signal.
#pragma once

#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "config/env.hpp"

namespace vantrel::cli {

// args are the flags of run. Exit status 0, 1 (start failed, stop timed out, log file) or 2.
int RunCommand(const std::vector<std::string>& args, const config::Env& env, const Streams& io);

}  // namespace vantrel::cli
