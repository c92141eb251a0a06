/*
 * Wraps one SQLite connection for the store: Open configures it and registers a Unicode lower(),
 * Prepare keeps each prepared statement in a per-connection cache keyed by its SQL text, and Close
 * finalizes that cache before closing. The bind helpers and ReadRow map a Message to and from the
 * parameter and column positions of kInsertSQL, kUpdateSQL and kColumns, so those strings and
 * these indices must change together. ContextGuard and Reset are scope guards a query sets up
 * after preparing: one lets a cancelled context interrupt stepping, the other returns the cached
 * statement to a fresh, unbound state.
 */
#include "store/sqlite_conn.hpp"

#include <sqlite3.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace vantrel::store::internal {
namespace {

// Interrupts a running statement once the caller's context is done.
int ProgressCheck(void* arg) {
  // Called every 1000 virtual machine steps while a guard is installed; a nonzero return makes the
  // running sqlite3_step fail with SQLITE_INTERRUPT.
  const auto* ctx = static_cast<const base::Context*>(arg);
  return ctx->Done() ? 1 : 0;
}

// Replaces SQLite's ASCII-only lower() on our connections, so the columns of a search are
// lowered exactly as the search text is.
void SqlLower(sqlite3_context* c, int /*argc*/, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(c);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  // A non-NULL value whose text comes back null means SQLite could not allocate the conversion.
  if (text == nullptr) {
    sqlite3_result_error_nomem(c);
    return;
  }
  // The byte count is read after sqlite3_value_text so it measures the UTF-8 form;
  // SQLITE_TRANSIENT makes SQLite copy the result before the local string is destroyed.
  std::string out = Lower(std::string_view(text, static_cast<size_t>(sqlite3_value_bytes(argv[0]))));
  sqlite3_result_text64(c, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Times are stored as Unix milliseconds; an absent optional becomes SQL NULL, which ColumnOptTime
// reads back as nullopt.
void BindOptTime(sqlite3_stmt* st, int i, const std::optional<base::Instant>& t) {
  if (t) {
    sqlite3_bind_int64(st, i, base::ToUnixMillis(*t));
  } else {
    sqlite3_bind_null(st, i);
  }
}

// Storing an empty CloudID as NULL keeps every message the cloud has not accepted out of the
// partial unique index on cloud_id.
void BindCloudID(sqlite3_stmt* st, int i, const std::string& id) {
  if (id.empty()) {
    sqlite3_bind_null(st, i);
  } else {
    BindText(st, i, id);
  }
}

// The fields Insert and Update both write, bound from `first` on in column order.
void BindProgress(sqlite3_stmt* st, int first, const Message& m) {
  sqlite3_bind_int64(st, first, m.Segments);
  BindText(st, first + 1, m.Encoding);
  BindText(st, first + 2, m.Price);
  sqlite3_bind_int64(st, first + 3, m.Attempts);
  sqlite3_bind_int64(st, first + 4, m.MaybeSent ? 1 : 0);
}

// Three parameters: updated_at, expires_at, next_attempt_at; created_at is bound only by
// BindInsert, so an update never changes it.
void BindTimes(sqlite3_stmt* st, int first, const Message& m) {
  sqlite3_bind_int64(st, first, base::ToUnixMillis(m.UpdatedAt));
  BindOptTime(st, first + 1, m.ExpiresAt);
  BindOptTime(st, first + 2, m.NextAttemptAt);
}

std::optional<base::Instant> ColumnOptTime(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL) {
    return std::nullopt;
  }
  return base::FromUnixMillis(sqlite3_column_int64(st, i));
}

}  // namespace

// Reads the connection's last error message, so it must be called before another call on db
// replaces it.
base::Error DbError(sqlite3* db) { return base::Error(sqlite3_errmsg(db)); }

base::Error DbError(sqlite3* db, int rc) {
  // db is null only when sqlite3_open_v2 could not allocate a handle; then the result code's
  // generic text is used.
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return base::Error(msg != nullptr ? msg : sqlite3_errstr(rc));
}

base::Error ClosedError() { return base::Error("store: closed"); }

base::Result<Conn> Conn::Open(const std::string& path, const std::string& vfs) {
  // Before SQLite initialises, once per process: each connection would otherwise take twenty
  // cache pages (about 90 kB, every page of it written) in one block at its first read, though an
  // idle reader uses two or three. Pages then come one by one as a connection needs them. If
  // something in the process initialised SQLite first, the call is refused and the default stays.
  static const int page_cache_config = sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
  (void)page_cache_config;
  Conn c;
  // SQLITE_OPEN_NOMUTEX drops SQLite's per-connection locking, relying on a Conn being used by one
  // thread at a time.
  int rc = sqlite3_open_v2(path.c_str(), &c.db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           vfs.empty() ? nullptr : vfs.c_str());
  // sqlite3_open_v2 may leave a handle in c.db_ even on failure; c's destructor closes it on this
  // return.
  if (rc != SQLITE_OK) {
    return base::Fail(DbError(c.db_, rc));
  }
  // Waits up to 5000 ms for a lock held by another connection before a statement fails with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(c.db_, 5000);
  sqlite3_extended_result_codes(c.db_, 1);
  // Overriding lower affects this connection only, which is why every Conn registers it.
  if (sqlite3_create_function_v2(c.db_, "lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                 SqlLower, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return base::Fail(DbError(c.db_));
  }
  return c;
}

Conn::~Conn() { (void)Close(); }

// std::exchange leaves the source without a handle, so its destructor has nothing to close.
Conn::Conn(Conn&& o) noexcept : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    (void)Close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

base::Result<sqlite3_stmt*> Conn::Prepare(std::string_view sql) {
  if (db_ == nullptr) {
    return base::Fail(ClosedError());
  }
  // A linear scan by exact SQL text, so two spellings of one query get two entries; the returned
  // statement stays owned by the cache until Close.
  for (auto& [text, st] : cache_) {
    if (text == sql) {
      return st;
    }
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &st, nullptr) != SQLITE_OK) {
    return base::Fail(DbError(db_));
  }
  cache_.emplace_back(std::string(sql), st);
  return st;
}

base::Status Conn::Exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return base::Fail(DbError(db_));
  }
  return {};
}

base::Status Conn::Close() {
  // Statements are finalized first because sqlite3_close refuses with SQLITE_BUSY while any
  // remain.
  for (auto& [sql, st] : cache_) {
    sqlite3_finalize(st);
  }
  cache_.clear();
  if (db_ == nullptr) {
    return {};
  }
  // db_ is cleared before closing, so a later Close or the destructor does nothing even when this
  // close fails.
  sqlite3* db = std::exchange(db_, nullptr);
  int rc = sqlite3_close(db);
  if (rc != SQLITE_OK) {
    // The message is taken before sqlite3_close_v2, which defers the close until the connection
    // can be released and may then free the handle.
    base::Error err = DbError(db, rc);
    sqlite3_close_v2(db);
    return base::Fail(err);
  }
  return {};
}

ContextGuard::ContextGuard(sqlite3* db, const base::Context& ctx) : db_(db) {
  // The context is held by address and must outlive the guard; the const_cast only fits the
  // callback's void pointer.
  sqlite3_progress_handler(db_, 1000, ProgressCheck, const_cast<base::Context*>(&ctx));
}

// Removing the handler keeps a later query on this connection from calling into a context that no
// longer exists.
ContextGuard::~ContextGuard() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

Reset::~Reset() {
  // Resetting lets the cached statement run again from the start; clearing bindings drops the
  // pointers to caller strings bound with SQLITE_STATIC.
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

void BindText(sqlite3_stmt* st, int i, std::string_view s) {
  // With SQLITE_STATIC SQLite keeps pointing at s instead of copying, so s must live until the
  // statement is reset or its bindings cleared.
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
}

// Positions follow kInsertSQL: 1 to 6 cloud_id through error_code, 7 to 11 the progress fields, 12
// created_at, 13 to 15 the times, 16 note; LocalID comes from AUTOINCREMENT.
void BindInsert(sqlite3_stmt* s, const Message& m) {
  BindCloudID(s, 1, m.CloudID);
  BindText(s, 2, m.Receiver);
  BindText(s, 3, m.Body);
  BindText(s, 4, m.Source);
  BindText(s, 5, m.Status);
  BindText(s, 6, m.ErrorCode);
  BindProgress(s, 7, m);
  sqlite3_bind_int64(s, 12, base::ToUnixMillis(m.CreatedAt));
  BindTimes(s, 13, m);
  BindText(s, 16, m.Note);
}

// Positions follow kUpdateSQL: eleven SET values, then local_id at 12 for the WHERE clause;
// receiver, body, source, note and created_at stay as stored.
void BindUpdate(sqlite3_stmt* s, const Message& m) {
  BindCloudID(s, 1, m.CloudID);
  BindText(s, 2, m.Status);
  BindText(s, 3, m.ErrorCode);
  BindProgress(s, 4, m);
  BindTimes(s, 9, m);
  sqlite3_bind_int64(s, 12, m.LocalID);
}

std::string ColumnText(sqlite3_stmt* st, int i) {
  // A NULL column yields a null pointer and so an empty string, which is how a NULL cloud_id
  // becomes an empty CloudID.
  const unsigned char* p = sqlite3_column_text(st, i);
  return p == nullptr ? std::string()
                      : std::string(reinterpret_cast<const char*>(p),
                                    static_cast<size_t>(sqlite3_column_bytes(st, i)));
}

Message ReadRow(sqlite3_stmt* st) {
  Message m;
  m.LocalID = sqlite3_column_int64(st, 0);
  m.CloudID = ColumnText(st, 1);
  m.Receiver = ColumnText(st, 2);
  m.Body = ColumnText(st, 3);
  m.Source = ColumnText(st, 4);
  m.Status = ColumnText(st, 5);
  m.ErrorCode = ColumnText(st, 6);
  m.Segments = sqlite3_column_int64(st, 7);
  m.Encoding = ColumnText(st, 8);
  m.Price = ColumnText(st, 9);
  m.Attempts = sqlite3_column_int64(st, 10);
  m.MaybeSent = sqlite3_column_int64(st, 11) != 0;
  m.CreatedAt = base::FromUnixMillis(sqlite3_column_int64(st, 12));
  m.UpdatedAt = base::FromUnixMillis(sqlite3_column_int64(st, 13));
  m.ExpiresAt = ColumnOptTime(st, 14);
  m.NextAttemptAt = ColumnOptTime(st, 15);
  m.Note = ColumnText(st, 16);
  return m;
}

// The process locale must not change what a search finds (a Turkish one lowers "I" to a
// dotless "ı").
std::string Lower(std::string_view s) {
  // Pure-ASCII input is lowered byte by byte without ICU, so "Hello-42" becomes "hello-42"; any
  // byte of 0x80 or above sends the whole string through ICU.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return out;
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Backslash-escapes the LIKE wildcards and the escape character itself, matching ESCAPE '\' in
// Search: 50%_off becomes 50\%\_off.
std::string EscapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace vantrel::store::internal
