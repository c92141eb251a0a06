// Writing and removing the file that registers the service (a systemd unit, a launchd property
// list), shared by both service systems.
#pragma once

#include <string>

#include "base/error.hpp"

namespace vantrel::service {

// Creates path with the content (permission 0644); fails with "<path> already exists" when
// there is a file already.
base::Status CreateUnitFile(const std::string& path, const std::string& content);
bool UnitFileExists(const std::string& path);
// A text put into the file must not carry control characters that would break its syntax.
base::Status CheckText(std::string_view what, std::string_view text);

}  // namespace vantrel::service
