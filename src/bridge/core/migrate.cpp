/*
 * Migrates an existing database by opening it as a store and closing it, under the gateway's
 * directory lock, so it is refused while a gateway runs.
 */
#include "bridge/core/app.hpp"

#include <unistd.h>

#include <filesystem>

#include "store/store.hpp"

namespace vantrel::core {

base::Status Migrate(const std::string& dir) {
  std::filesystem::path db = std::filesystem::path(dir) / "vantrel.db";
  std::error_code ec;
  if (!std::filesystem::exists(db, ec)) {
    if (ec) {
      return base::Failf("stat {}: {}", db.string(), ec.message());
    }
    return {};
  }
  auto lock = LockDir(dir);
  if (!lock) {
    return base::Fail(lock.error());
  }
  // Closes the lock on every return; declared before s, it runs after the store is gone.
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{*lock};
  auto s = store::Store::Open(db.string());
  if (!s) {
    return base::Fail(s.error());
  }
  return (*s)->Close();
}

}  // namespace vantrel::core
