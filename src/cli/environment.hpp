// What the command line takes from the environment: the defaults of its flags.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace vantrel::cli {

struct CommandEnv {
  std::string data_dir;
  int64_t ui_port = 8080;
};

// Reads the process environment once. Errors are the environment's parse messages.
[[nodiscard]] base::Result<CommandEnv> ReadCommandEnv();

}  // namespace vantrel::cli
