/*
 * Creates a directory path by first finding which ancestors are missing, then making them from the
 * outermost inwards.
 */
#include "base/fs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace vantrel::base {

Status MakeDirs(const std::string& dir, mode_t mode) {
  namespace fs = std::filesystem;
  fs::path p = fs::path(dir).lexically_normal();
  // Walk up to the first existing ancestor, then create downwards.
  std::vector<fs::path> missing;
  // For /a/b/c where only /a exists, missing ends as /a/b/c, /a/b; a relative path stops when
  // parent_path turns empty, and / stops at itself.
  for (fs::path cur = p; !cur.empty(); cur = cur.parent_path()) {
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return Failf("mkdir {}: not a directory", cur.string());
      }
      break;
    }
    if (errno != ENOENT) {
      return Failf("mkdir {}: {}", cur.string(), std::strerror(errno));
    }
    missing.push_back(cur);
    if (cur == cur.parent_path()) {
      break;
    }
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (it->filename().empty()) {
      continue;  // "dir/" normalises to a trailing empty name
    }
    // chmod after mkdir sets the exact mode that the umask may have narrowed; EEXIST is accepted
    // when the directory appears between stat and mkdir.
    if (::mkdir(it->c_str(), mode) == 0) {
      ::chmod(it->c_str(), mode);
    } else if (errno != EEXIST) {
      return Failf("mkdir {}: {}", it->string(), std::strerror(errno));
    }
  }
  return {};
}

}  // namespace vantrel::base
