// Internal to the store: one SQLite connection with its cache of prepared statements, and the
// mapping between a message and its row. A Conn is used by one thread at a time (the writer's
// connection by the writer thread, a read connection by the caller that leased it).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "store/message.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vantrel::store::internal {

// The 17 message columns in the order ReadRow expects.
inline constexpr std::string_view kColumns =
    "local_id, cloud_id, receiver, body, source, status, error_code, segments, encoding, price, "
    "attempts, maybe_sent, created_at, updated_at, expires_at, next_attempt_at, note";

base::Error DbError(sqlite3* db);
base::Error DbError(sqlite3* db, int rc);
base::Error ClosedError();

class Conn {
 public:
  // Opens path (creating it when needed) with the busy timeout, extended result codes and our
  // lower(); vfs may be empty for the default. The connection settings (journal mode, ...) are
  // the caller's.
  [[nodiscard]] static base::Result<Conn> Open(const std::string& path, const std::string& vfs);
  Conn() = default;
  ~Conn();
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&& o) noexcept;

  sqlite3* Db() const { return db_; }
  // A cached statement for sql, prepared on first use.
  [[nodiscard]] base::Result<sqlite3_stmt*> Prepare(std::string_view sql);
  // Runs a statement without results (PRAGMA, BEGIN, COMMIT ...).
  [[nodiscard]] base::Status Exec(const char* sql);
  // Finalizes the statements and closes; the close error, if any.
  base::Status Close();

 private:
  sqlite3* db_ = nullptr;
  std::vector<std::pair<std::string, sqlite3_stmt*>> cache_;
};

// Binds the caller's context to a read connection for one query: a cancelled context interrupts
// the running statement.
class ContextGuard {
 public:
  ContextGuard(sqlite3* db, const base::Context& ctx);
  ~ContextGuard();
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;

 private:
  sqlite3* db_;
};

// Resets and unbinds a cached statement when the scope ends.
class Reset {
 public:
  explicit Reset(sqlite3_stmt* st) : st_(st) {}
  ~Reset();
  Reset(const Reset&) = delete;
  Reset& operator=(const Reset&) = delete;

 private:
  sqlite3_stmt* st_;
};

void BindText(sqlite3_stmt* st, int i, std::string_view s);
// Binds the insert statement's 16 parameters from m.
void BindInsert(sqlite3_stmt* st, const Message& m);
// Binds the update statement's 12 parameters from m.
void BindUpdate(sqlite3_stmt* st, const Message& m);
Message ReadRow(sqlite3_stmt* st);
std::string ColumnText(sqlite3_stmt* st, int i);

inline constexpr std::string_view kInsertSQL =
    "INSERT INTO messages (cloud_id, receiver, body, source, status, error_code, segments, "
    "encoding, price, attempts, maybe_sent, created_at, updated_at, expires_at, "
    "next_attempt_at, note) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
// The sources the messages table's CHECK allows (the first migration in store.cpp).
inline constexpr std::string_view kCheckedSources[] = {"rest", "get", "smtp", "mqtt", "dsm", "ui"};
inline constexpr std::string_view kUpdateSQL =
    "UPDATE messages SET cloud_id=?, status=?, error_code=?, segments=?, encoding=?, price=?, "
    "attempts=?, maybe_sent=?, updated_at=?, expires_at=?, next_attempt_at=? WHERE local_id=?";
inline constexpr std::string_view kSetKVSQL =
    "INSERT INTO kv (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = "
    "excluded.value";

// Lower case with full Unicode case mapping under the root locale.
std::string Lower(std::string_view s);
std::string EscapeLike(std::string_view s);

}  // namespace vantrel::store::internal
