// The SQLite store: messages and the key-value table in "vantrel.db". Writes go to one writer
// thread that owns the write connection and commits concurrent writes together (group commit):
// a write is acknowledged only once the commit that covers it is durable. Reads run on their own
// connections (a few, opened as needed) and never wait behind a commit. Thread-safe. Times are
// stored as Unix milliseconds.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "store/kv.hpp"
#include "store/message.hpp"

namespace vantrel::store {

inline constexpr base::ErrorKind kNotFound{"store: not found"};
// The single "store: not found" value; test with err.Is(kNotFound).
base::Error NotFoundError();

struct SearchResult {
  std::vector<Message> messages;  // newest first
  int64_t total = 0;
};

// Called once per asynchronous write, on the writer thread: must be short and must not wait
// for the store.
using WriteDone = std::move_only_function<void(base::Status)>;

struct WriteStats {
  int64_t writes = 0;       // rows written or failed
  int64_t batches = 0;      // transactions
  int64_t checkpoints = 0;  // checkpoints run after a batch
  int64_t pending = 0;      // writes queued now, not yet taken into a batch
};

namespace internal {
class Writer;
struct WriteOp;
}  // namespace internal

struct OpenOptions {
  // Sync the write-ahead log on every commit. Only tests and benchmarks of other components,
  // which do not test durability, turn it off to spare the disk.
  bool durable = true;
  // The SQLite VFS to open the file with; empty for the default. Tests and benchmarks pass the
  // name of a SyncVfs (sync_vfs.hpp) to count or hold back syncs.
  std::string vfs = {};
  // Read connections open at most; readers beyond wait for one.
  int max_readers = 4;
};

class Store : public KV {
 public:
  // Bytes the write-ahead log is cut back to when it starts over.
  static constexpr int64_t kWalSizeLimit = int64_t{4} << 20;

  // Opens (creating when needed) and migrates the database. A path with "?" is refused.
  [[nodiscard]] static base::Result<std::unique_ptr<Store>> Open(const std::string& path,
                                                                 OpenOptions options = {});
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  [[nodiscard]] base::Status Close();

  base::Result<std::optional<std::string>> GetKV(const base::Context& ctx,
                                                 const std::string& key) override;
  base::Status SetKV(const base::Context& ctx, const std::string& key,
                     const std::string& value) override;

  // Sets m.LocalID on success. Returns once the commit that covers the row is durable; a
  // context cancelled before the row is written fails it, one cancelled later does not.
  [[nodiscard]] base::Status Insert(const base::Context& ctx, Message& m);
  // Writes the mutable fields; NotFoundError() when no row has m.LocalID. Returns as Insert.
  [[nodiscard]] base::Status Update(const base::Context& ctx, const Message& m);

  // Insert and Update without waiting: done runs on the writer thread once the commit that
  // covers the write is durable, or with the write's own error. m must stay valid and unchanged
  // until then (InsertAsync sets m.LocalID before done runs). done must be short and must not
  // wait for the store. After Close, done runs at once with "store: closed".
  void InsertAsync(const base::Context& ctx, Message& m, WriteDone done);
  void UpdateAsync(const base::Context& ctx, const Message& m, WriteDone done);

  [[nodiscard]] base::Result<Message> Get(const base::Context& ctx, int64_t local_id);
  [[nodiscard]] base::Result<Message> ByCloudID(const base::Context& ctx, const std::string& id);
  // queued_local messages whose next attempt is absent or due, or whose expiry has passed;
  // oldest first.
  [[nodiscard]] base::Result<std::vector<Message>> DueForRetry(const base::Context& ctx,
                                                               base::Instant now, int64_t limit);
  [[nodiscard]] base::Result<SearchResult> Search(const base::Context& ctx, std::string_view text,
                                                  const std::vector<std::string>& statuses,
                                                  int64_t limit, int64_t offset);
  [[nodiscard]] base::Result<int64_t> CountQueuedLocal(const base::Context& ctx);
  [[nodiscard]] base::Result<int64_t> CountOpenCloud(const base::Context& ctx);
  [[nodiscard]] base::Result<int64_t> CountInFlight(const base::Context& ctx);

  // What the writer has done so far.
  WriteStats Stats() const;

 private:
  class Readers;
  Store(std::unique_ptr<internal::Writer> writer, std::unique_ptr<Readers> readers);
  void Write(internal::WriteOp op);
  base::Status WriteAndWait(internal::WriteOp op);
  base::Result<std::vector<Message>> Query(const base::Context& ctx, std::string_view sql,
                                           const std::vector<std::string>& text_args,
                                           const std::vector<int64_t>& int_args);
  base::Result<int64_t> Count(const base::Context& ctx, std::string_view sql, std::string_view arg);

  std::unique_ptr<internal::Writer> writer_;
  std::unique_ptr<Readers> readers_;
  std::atomic<bool> closed_{false};
};

}  // namespace vantrel::store
