/*
 * Keeps one append-only file descriptor and a running byte count, and rotates to "<path>.1" inside
 * Write before a record that would pass the limit. Open and Write both hold mu_ while calling
 * OpenLocked, which opens the path and takes its current length from fstat, so a reopened file's
 * earlier contents count toward the limit.
 */
#include "base/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vantrel::logfile {

namespace {
base::Error Errno(std::string_view op, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}
}  // namespace

base::Result<std::unique_ptr<File>> File::Open(std::string path, int64_t max) {
  std::unique_ptr<File> f(new File(std::move(path), max));
  std::lock_guard lock(f->mu_);
  if (auto st = f->OpenLocked(); !st) {
    return base::Fail(st.error());
  }
  return f;
}

File::~File() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

base::Status File::OpenLocked() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::Fail(Errno("open", path_, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(Errno("stat", path_, err));
  }
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

base::Result<size_t> File::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // An empty file never rotates, so a record larger than max goes whole into it; with max 5 MB and
  // 4 MB written, a 2 MB write rotates first.
  if (size_ > 0 && size_ + static_cast<int64_t>(bytes.size()) > max_) {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    std::rename(path_.c_str(), (path_ + ".1").c_str());
    if (auto st = OpenLocked(); !st) {
      return base::Fail(st.error());
    }
  }
  if (fd_ < 0) {
    return base::Fail(base::Error(fmt::format("write {}: file already closed", path_)));
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // errno is saved before ftruncate can overwrite it.
      int err = errno;
      // A record cut off (a full disk) is taken back, so the next one starts on a line of its
      // own; when that fails too, the part written counts.
      if (done > 0 && ::ftruncate(fd_, size_) != 0) {
        size_ += static_cast<int64_t>(done);
      }
      return base::Fail(Errno("write", path_, err));
    }
    done += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(done);
  return done;
}

base::Status File::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    // fd_ is -1 after a first Close, so a second one fails here.
    return base::Fail(base::Error("invalid argument"));
  }
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) {
    return base::Fail(Errno("close", path_, errno));
  }
  return {};
}

}  // namespace vantrel::logfile
