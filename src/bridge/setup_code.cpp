/*
 * Generates the first-run setup code and manages its file "setup-code" in the data directory. The
 * code is written to a temporary file and renamed into place, so readers see either the old file
 * or the complete new one. Removing it tolerates a missing file, and reading trims the trailing
 * line feed that writing adds.
 */
#include "bridge/setup_code.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.hpp"
#include "base/utf8.hpp"

namespace vantrel::bridge {

namespace {

std::string PathIn(const std::string& dir) {
  return (std::filesystem::path(dir) / "setup-code").string();
}

}  // namespace

std::string NewSetupCode() {
  // A 32-character alphabet; 12 draws are split into three groups of four, e.g. "ABCDEFGHJKLM"
  // becomes "ABCD-EFGH-JKLM".
  std::string raw = base::RandomString(12, "ABCDEFGHJKLMNPQRSTUVWXYZ23456789");
  return raw.substr(0, 4) + "-" + raw.substr(4, 4) + "-" + raw.substr(8, 4);
}

base::Status WriteSetupCode(const std::string& dir, const std::string& code) {
  // Written aside and renamed, so the setup-code command never reads half a file.
  std::string path = PathIn(dir);
  std::string tmp = path + ".tmp";
  // O_TRUNC reuses a .tmp file left by an earlier failed write.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::Failf("open {}: {}", tmp, std::strerror(errno));
  }
  ::fchmod(fd, 0600);
  std::string text = code + "\n";
  ssize_t n = ::write(fd, text.data(), text.size());
  // A short write sets no errno, so it is reported as ENOSPC; a failed write keeps its errno.
  int err = n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : ENOSPC);
  // A close error is recorded only if no earlier error was.
  if (::close(fd) != 0 && err == 0) {
    err = errno;
  }
  // Rename runs only after a complete write and replaces any existing code in one step.
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
  }
  // Any failure removes the temporary file, so none remains beside the code file.
  if (err != 0) {
    ::unlink(tmp.c_str());
    return base::Failf("write {}: {}", path, std::strerror(err));
  }
  return {};
}

base::Status RemoveSetupCode(const std::string& dir) {
  std::string path = PathIn(dir);
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Failf("remove {}: {}", path, std::strerror(errno));
  }
  return {};
}

base::Result<std::string> ReadSetupCode(const std::string& dir) {
  std::string path = PathIn(dir);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The message uses errno left by the failed open.
    return base::Failf("open {}: {}", path, std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  // Trimming drops the line feed WriteSetupCode appends, plus any blanks added by hand.
  return std::string(base::TrimSpace(text.str()));
}

}  // namespace vantrel::bridge
