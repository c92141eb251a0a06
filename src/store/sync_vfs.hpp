// A SQLite VFS that hands every call to the default one and counts the syncs of the files it
// opens, by kind; a hook may hold a sync back. Tests use it to see when a commit reached the
// disk, benchmarks to count syncs per message: register one, then open the store with its name
// (OpenOptions::vfs). Thread-safe; it must outlive every connection opened with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.hpp"

namespace vantrel::store {

class SyncVfs {
 public:
  enum class File { kMain, kWal, kOther };
  struct Counts {
    int64_t main = 0;  // the database file (checkpoints)
    int64_t wal = 0;   // the write-ahead log (commits)
    int64_t other = 0;
  };
  // Runs before each sync, on the syncing thread; it may block to hold the sync back.
  using Hook = std::function<void(File)>;

  // Registers a VFS under name (not as the default).
  [[nodiscard]] static base::Result<std::unique_ptr<SyncVfs>> Register(std::string name);
  ~SyncVfs();  // unregisters
  SyncVfs(const SyncVfs&) = delete;
  SyncVfs& operator=(const SyncVfs&) = delete;

  const std::string& Name() const { return name_; }
  Counts Started() const;   // syncs begun (counted before the hook runs)
  Counts Finished() const;  // syncs that returned
  void SetHook(Hook hook);

  struct Impl;  // the sqlite3_vfs and its methods (sync_vfs.cpp)

 private:
  explicit SyncVfs(std::string name);
  void Begin(File f);
  void End(File f);

  std::string name_;
  std::unique_ptr<Impl> impl_;
  std::atomic<int64_t> started_[3] = {};
  std::atomic<int64_t> finished_[3] = {};
  mutable std::mutex mu_;
  Hook hook_;  // guarded by mu_
};

}  // namespace vantrel::store
