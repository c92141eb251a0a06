// Bringing an existing database up to the current schema without starting the gateway.
#pragma once

#include <string>

#include "base/error.hpp"

namespace vantrel::bridge {

// Opens and closes "<dir>/vantrel.db" so its schema is migrated. A directory without the file
// is left untouched and counts as success.
[[nodiscard]] base::Status Migrate(const std::string& dir);

}  // namespace vantrel::bridge
