// The size-rotated log file: appends until the next write would pass `max` bytes, then renames
// the file to "<path>.1" (replacing an older one) and starts a fresh file. A single write never
// straddles two files. Thread-safe: one lock serialises rotation and writing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vantrel::logfile {

class File {
 public:
  // Opens (creating with permission 0600) path for appending.
  [[nodiscard]] static base::Result<std::unique_ptr<File>> Open(std::string path, int64_t max);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Writes all bytes, rotating first when needed. Returns the bytes written.
  [[nodiscard]] base::Result<size_t> Write(std::string_view bytes);
  // Closes the file; a second Close gives "invalid argument".
  [[nodiscard]] base::Status Close();

 private:
  File(std::string path, int64_t max) : path_(std::move(path)), max_(max) {}
  base::Status OpenLocked();

  std::mutex mu_;
  const std::string path_;
  const int64_t max_;
  int fd_ = -1;       // guarded by mu_
  int64_t size_ = 0;  // guarded by mu_
};

}  // namespace vantrel::logfile
