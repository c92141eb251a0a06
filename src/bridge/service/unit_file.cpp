/*
 * Creates a service file exclusively with mode 0644, tests whether one exists, and rejects text
 * containing control characters. The systemd manager uses all three to write and find its unit.
 */
#include "bridge/service/unit_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vantrel::service {

base::Status CreateUnitFile(const std::string& path, const std::string& content) {
  // O_EXCL makes an existing file an error instead of overwriting it, which install relies on to
  // protect an earlier unit.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) {
      return base::Failf("{} already exists", path);
    }
    return base::Failf("create {}: {}", path, std::strerror(errno));
  }
  ::fchmod(fd, 0644);  // whatever the umask says, the service system must read it
  std::string_view rest = content;
  // write may store only part of the buffer, so the loop continues from the remainder and retries
  // after EINTR.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A write of 0 bytes counts as failure so the loop cannot spin; the partial file is removed so
    // that a retry is not blocked by "already exists".
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return base::Failf("write {}: {}", path, std::strerror(err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // close can report a write error that occurred late, so its failure also removes the file.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return base::Failf("write {}: {}", path, std::strerror(err));
  }
  return {};
}

bool UnitFileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

base::Status CheckText(std::string_view what, std::string_view text) {
  for (unsigned char c : text) {
    // Bytes below 0x20, which include tab and line feed, and DEL are rejected; bytes from 0x80 up
    // pass, so UTF-8 text is allowed.
    if (c < 0x20 || c == 0x7f) {
      return base::Failf("{} must not contain control characters", what);
    }
  }
  return {};
}

}  // namespace vantrel::service
