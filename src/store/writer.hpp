// Internal to the store: the group-commit writer. One thread owns the write connection; writes
// queued from any thread are applied in arrival order, many to one transaction (each write is one
// statement, which SQLite undoes alone when it fails, so a failing row fails alone), and the batch
// is made durable by one commit. Each write's completion runs on the writer thread only after that
// commit. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "store/message.hpp"
#include "store/sqlite_conn.hpp"
#include "store/store.hpp"

namespace vantrel::store::internal {

struct WriteOp {
  enum class Kind : uint8_t { kInsert, kUpdate, kSetKV };
  Kind kind = Kind::kInsert;
  base::Context ctx;
  Message* msg = nullptr;  // kInsert: LocalID is set after the commit; kUpdate: read only
  const std::string* key = nullptr;
  const std::string* value = nullptr;
  WriteDone done;
  // Filled while the batch runs.
  int64_t new_id = 0;
  std::optional<base::Error> err;
};

class Writer {
 public:
  // Limits of one batch: rows, and time spent applying rows before the commit.
  static constexpr size_t kMaxBatch = 256;
  static constexpr std::chrono::milliseconds kMaxApply{20};
  // The WAL is checkpointed after a batch once it holds this many pages (SQLite's default).
  static constexpr int kCheckpointPages = 1000;

  // Takes over the migrated write connection and starts the thread.
  explicit Writer(Conn conn);
  ~Writer();  // Stop()
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues op; once stopped, op.done runs at once (on this thread) with "store: closed".
  void Submit(WriteOp op);
  // Applies what is queued, ends the thread and closes the connection; its close error.
  base::Status Stop();
  WriteStats Stats() const;

 private:
  void Loop();
  // Applies ops in one transaction (re-applying the rows of a transaction SQLite dropped) and
  // sets each op's outcome. Returns how many ops from the front it took: the time bound may
  // leave the rest for the next batch.
  size_t RunBatch(std::vector<WriteOp>& ops);
  base::Status ApplyOne(WriteOp& op);
  base::Status Apply(WriteOp& op);
  base::Status Insert(WriteOp& op);
  // Runs one cached statement without results.
  base::Status Step(std::string_view sql);
  void Checkpoint();

  // Used by the writer thread only.
  Conn conn_;
  int wal_pages_ = 0;            // frames in the WAL after the last commit
  int checkpointed_pages_ = 0;   // wal_pages_ at the last checkpoint
  bool checks_off_ = false;      // SQLite skips CHECK constraints on conn_

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WriteOp> queue_;  // guarded by mu_
  bool stop_ = false;           // guarded by mu_
  WriteStats stats_;            // guarded by mu_ (pending is derived)
  std::thread thread_;
  base::Status close_status_;
  bool stopped_ = false;  // Stop() ran; guarded by mu_
};

}  // namespace vantrel::store::internal
