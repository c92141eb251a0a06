#include "bridge/setup_code.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/utf8.hpp"

namespace vantrel::bridge {

base::Result<std::string> ReadSetupCode(const std::string& dir) {
  std::string path = (std::filesystem::path(dir) / "setup-code").string();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::Failf("open {}: {}", path, std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return std::string(base::TrimSpace(text.str()));
}

}  // namespace vantrel::bridge
