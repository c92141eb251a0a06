// The SQLite store: messages and the key-value table in "vantrel.db". One connection; every
// statement runs under one lock, so the store is safe to share between threads and statements
// never overlap on the connection. Times are stored as Unix milliseconds.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/thread_annotations.hpp"
#include "store/kv.hpp"
#include "store/message.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vantrel::store {

inline constexpr base::ErrorKind kNotFound{"store: not found"};
// The single "store: not found" value; test with err.Is(kNotFound).
base::Error NotFoundError();

struct SearchResult {
  std::vector<Message> messages;  // newest first
  int64_t total = 0;
};

struct OpenOptions {
  // Sync the write-ahead log on every commit. Only tests and benchmarks of other components,
  // which do not test durability, turn it off to spare the disk.
  bool durable = true;
};

class Store : public KV {
 public:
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

  // Sets m.LocalID on success.
  [[nodiscard]] base::Status Insert(const base::Context& ctx, Message& m);
  // Writes the mutable fields; NotFoundError() when no row has m.LocalID.
  [[nodiscard]] base::Status Update(const base::Context& ctx, const Message& m);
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

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  base::Status Migrate() REQUIRES(mu_);
  base::Result<sqlite3_stmt*> Prepare(std::string_view sql) REQUIRES(mu_);
  base::Result<std::vector<Message>> Query(std::string_view sql, const std::vector<std::string>& text_args,
                                           const std::vector<int64_t>& int_args) REQUIRES(mu_);
  base::Result<int64_t> Count(std::string_view sql, std::string_view arg);

  base::Mutex mu_;
  sqlite3* db_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, sqlite3_stmt*>> cache_ GUARDED_BY(mu_);
};

}  // namespace vantrel::store
