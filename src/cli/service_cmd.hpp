// The service command: installs, removes, starts, stops and restarts the system service and
// reports its state.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/service/service.hpp"
#include "cli/cli.hpp"
#include "config/env.hpp"

namespace vantrel::cli {

using ServiceFactory =
    std::function<std::unique_ptr<service::Manager>(const service::Definition& def)>;

// The manager of this system, with the unit directory of VANTREL_SERVICE_UNIT_DIR when set.
std::unique_ptr<service::Manager> SystemServiceManager(const service::Definition& def);

// args are the arguments after the word "service". Exit status 0, 1 (the action failed) or 2
// (usage).
int ServiceCommand(const std::vector<std::string>& args, const config::Env& env,
                   const Streams& io, const ServiceFactory& factory = SystemServiceManager);

}  // namespace vantrel::cli
