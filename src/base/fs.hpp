// Small file-system helpers with exact permissions.
#pragma once

#include <string>
#include <sys/types.h>

#include "base/error.hpp"

namespace vantrel::base {

// Creates dir and its missing parents, each with exactly the given mode (whatever the umask
// says); directories that exist keep theirs. Fails with "mkdir <path>: <reason>".
[[nodiscard]] Status MakeDirs(const std::string& dir, mode_t mode);

}  // namespace vantrel::base
