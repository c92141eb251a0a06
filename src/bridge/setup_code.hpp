// The first-run setup code file in the data directory.
#pragma once

#include <string>

#include "base/error.hpp"

namespace vantrel::bridge {

// The content of "<dir>/setup-code" with white space trimmed at both ends, or the read error.
[[nodiscard]] base::Result<std::string> ReadSetupCode(const std::string& dir);

}  // namespace vantrel::bridge
