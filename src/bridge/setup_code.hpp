// The first-run setup code and its file "setup-code" in the data directory: written at start
// while no admin password is set, removed once one is.
#pragma once

#include <string>

#include "base/error.hpp"

namespace vantrel::bridge {

// 12 characters without I, O, 0 and 1 in three groups of four: "ABCD-EFGH-JKLM".
std::string NewSetupCode();

// Replaces "<dir>/setup-code" with the code and a line feed, permission 0600.
[[nodiscard]] base::Status WriteSetupCode(const std::string& dir, const std::string& code);
// Removes the file; a missing file is no error.
[[nodiscard]] base::Status RemoveSetupCode(const std::string& dir);

// The content of "<dir>/setup-code" with white space trimmed at both ends, or the read error.
[[nodiscard]] base::Result<std::string> ReadSetupCode(const std::string& dir);

}  // namespace vantrel::bridge
