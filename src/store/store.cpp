#include "store/store.hpp"

#include <sqlite3.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <string>

#include "base/utf8.hpp"

namespace vantrel::store {

namespace {

constexpr std::string_view kColumns =
    "local_id, cloud_id, receiver, body, source, status, error_code, segments, encoding, price, "
    "attempts, maybe_sent, created_at, updated_at, expires_at, next_attempt_at, note";

constexpr const char* kMigrations[] = {
    "CREATE TABLE kv ( key TEXT PRIMARY KEY, value TEXT NOT NULL );"
    "CREATE TABLE messages ( local_id INTEGER PRIMARY KEY AUTOINCREMENT, cloud_id TEXT, receiver "
    "TEXT NOT NULL, body TEXT NOT NULL, source TEXT NOT NULL CHECK (source IN "
    "('rest','get','smtp','mqtt','dsm','ui')), status TEXT NOT NULL, error_code TEXT NOT NULL "
    "DEFAULT '', segments INTEGER NOT NULL DEFAULT 0, encoding TEXT NOT NULL DEFAULT '', price TEXT "
    "NOT NULL DEFAULT '', attempts INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, "
    "updated_at INTEGER NOT NULL, expires_at INTEGER, next_attempt_at INTEGER );"
    "CREATE UNIQUE INDEX messages_cloud_id ON messages(cloud_id) WHERE cloud_id IS NOT NULL;"
    "CREATE INDEX messages_status ON messages(status, next_attempt_at);",
    "ALTER TABLE messages ADD COLUMN maybe_sent INTEGER NOT NULL DEFAULT 0;",
    "ALTER TABLE messages ADD COLUMN note TEXT NOT NULL DEFAULT '';",
};
constexpr int kSchemaVersion = 3;

base::Error DbError(sqlite3* db) { return base::Error(sqlite3_errmsg(db)); }
base::Error DbError(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return base::Error(msg != nullptr ? msg : sqlite3_errstr(rc));
}

// Interrupts a running statement once the caller's context is done.
int ProgressCheck(void* arg) {
  const auto* ctx = static_cast<const base::Context*>(arg);
  return ctx->Done() ? 1 : 0;
}

// Binds the caller's context to the connection for one statement.
class ContextGuard {
 public:
  ContextGuard(sqlite3* db, const base::Context& ctx) : db_(db) {
    sqlite3_progress_handler(db_, 1000, ProgressCheck, const_cast<base::Context*>(&ctx));
  }
  ~ContextGuard() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;

 private:
  sqlite3* db_;
};

// Resets and unbinds a cached statement when the scope ends.
class Reset {
 public:
  explicit Reset(sqlite3_stmt* st) : st_(st) {}
  ~Reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  Reset(const Reset&) = delete;
  Reset& operator=(const Reset&) = delete;

 private:
  sqlite3_stmt* st_;
};

void BindText(sqlite3_stmt* st, int i, std::string_view s) {
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}
void BindOptTime(sqlite3_stmt* st, int i, const std::optional<base::Instant>& t) {
  if (t) {
    sqlite3_bind_int64(st, i, base::ToUnixMillis(*t));
  } else {
    sqlite3_bind_null(st, i);
  }
}
std::string ColumnText(sqlite3_stmt* st, int i) {
  const unsigned char* p = sqlite3_column_text(st, i);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p),
                                                    static_cast<size_t>(sqlite3_column_bytes(st, i)));
}
// The fields Insert and Update both write, bound from `first` on in column order.
void BindCloudID(sqlite3_stmt* st, int i, const std::string& id) {
  if (id.empty()) {
    sqlite3_bind_null(st, i);
  } else {
    BindText(st, i, id);
  }
}
void BindProgress(sqlite3_stmt* st, int first, const Message& m) {
  sqlite3_bind_int64(st, first, m.Segments);
  BindText(st, first + 1, m.Encoding);
  BindText(st, first + 2, m.Price);
  sqlite3_bind_int64(st, first + 3, m.Attempts);
  sqlite3_bind_int64(st, first + 4, m.MaybeSent ? 1 : 0);
}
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

// Lower case with full Unicode case mapping under the root locale: the process locale must not
// change what a search finds (a Turkish one lowers "I" to a dotless "ı").
std::string Lower(std::string_view s) {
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

// Replaces SQLite's ASCII-only lower() on our connection, so the columns of a search are lowered
// exactly as the search text is.
void SqlLower(sqlite3_context* c, int /*argc*/, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(c);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  if (text == nullptr) {
    sqlite3_result_error_nomem(c);
    return;
  }
  std::string out = Lower(std::string_view(text, static_cast<size_t>(sqlite3_value_bytes(argv[0]))));
  sqlite3_result_text64(c, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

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

}  // namespace

base::Error NotFoundError() { return base::Error(kNotFound, "store: not found"); }

namespace {
base::Error ClosedError() { return base::Error("store: closed"); }
}  // namespace

bool IsFinalStatus(std::string_view s) {
  return s == status::kDelivered || s == status::kFailed || s == status::kExpired ||
         s == status::kCanceled;
}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path, OpenOptions options) {
  if (path.find('?') != std::string::npos) {
    return base::Fail(base::Error("store: invalid path " + base::Quote(path)));
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = DbError(db, rc);
    sqlite3_close_v2(db);
    return base::Fail(err);
  }
  std::unique_ptr<Store> s(new Store(db));
  base::MutexLock lock(s->mu_);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_extended_result_codes(db, 1);
  if (sqlite3_create_function_v2(db, "lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                 SqlLower, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return base::Fail(DbError(db));
  }
  // The connection settings are applied as the connection is first used, so a file that is
  // not a database fails here and is reported like any failure to read the schema version.
  const char* sync = options.durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF";
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA foreign_keys=ON", sync}) {
    if (sqlite3_exec(db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
      base::Error err = base::Error::Wrap(DbError(db), "store: user_version: ");
      return base::Fail(err);
    }
  }
  if (auto st = s->Migrate(); !st) {
    return base::Fail(st.error());
  }
  return s;
}

Store::~Store() {
  base::MutexLock lock(mu_);
  for (auto& [sql, st] : cache_) {
    sqlite3_finalize(st);
  }
  cache_.clear();
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

base::Status Store::Close() {
  base::MutexLock lock(mu_);
  for (auto& [sql, st] : cache_) {
    sqlite3_finalize(st);
  }
  cache_.clear();
  if (db_ == nullptr) {
    return base::Fail(ClosedError());
  }
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    base::Error err = DbError(db_, rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return base::Fail(err);
  }
  db_ = nullptr;
  return {};
}

base::Status Store::Migrate() {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &st, nullptr) != SQLITE_OK) {
    return base::Fail(base::Error::Wrap(DbError(db_), "store: user_version: "));
  }
  int rc = sqlite3_step(st);
  int version = rc == SQLITE_ROW ? sqlite3_column_int(st, 0) : 0;
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW) {
    return base::Fail(base::Error::Wrap(DbError(db_), "store: user_version: "));
  }
  if (version < 0) {
    // Not a version this program ever wrote; nothing is known about the schema.
    return base::Fail(base::Error(fmt::format("store: unsupported schema version {}", version)));
  }
  for (int n = version + 1; n <= kSchemaVersion; ++n) {
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return base::Fail(DbError(db_));
    }
    if (sqlite3_exec(db_, kMigrations[n - 1], nullptr, nullptr, nullptr) != SQLITE_OK) {
      base::Error err = base::Error::Wrap(DbError(db_), fmt::format("store: migration {}: ", n));
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return base::Fail(err);
    }
    std::string set = fmt::format("PRAGMA user_version = {}", n);
    if (sqlite3_exec(db_, set.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      base::Error err = DbError(db_);
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return base::Fail(err);
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      base::Error err = DbError(db_);
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return base::Fail(err);
    }
  }
  return {};
}

base::Result<sqlite3_stmt*> Store::Prepare(std::string_view sql) {
  if (db_ == nullptr) {
    return base::Fail(ClosedError());
  }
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

base::Result<std::optional<std::string>> Store::GetKV(const base::Context& ctx,
                                                      const std::string& key) {
  if (auto e = ctx.Err()) {
    return base::Fail(*e);
  }
  base::MutexLock lock(mu_);
  auto st = Prepare("SELECT value FROM kv WHERE key = ?");
  if (!st) {
    return base::Fail(st.error());
  }
  Reset reset(*st);
  ContextGuard guard(db_, ctx);
  BindText(*st, 1, key);
  int rc = sqlite3_step(*st);
  if (rc == SQLITE_ROW) {
    return std::optional<std::string>(ColumnText(*st, 0));
  }
  if (rc == SQLITE_DONE) {
    return std::optional<std::string>();
  }
  return base::Fail(DbError(db_));
}

base::Status Store::SetKV(const base::Context& ctx, const std::string& key,
                          const std::string& value) {
  if (auto e = ctx.Err()) {
    return base::Fail(*e);
  }
  base::MutexLock lock(mu_);
  auto st = Prepare(
      "INSERT INTO kv (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value");
  if (!st) {
    return base::Fail(st.error());
  }
  Reset reset(*st);
  ContextGuard guard(db_, ctx);
  BindText(*st, 1, key);
  BindText(*st, 2, value);
  if (sqlite3_step(*st) != SQLITE_DONE) {
    return base::Fail(DbError(db_));
  }
  return {};
}

base::Status Store::Insert(const base::Context& ctx, Message& m) {
  if (auto e = ctx.Err()) {
    return base::Fail(*e);
  }
  base::MutexLock lock(mu_);
  auto st = Prepare(
      "INSERT INTO messages (cloud_id, receiver, body, source, status, error_code, segments, "
      "encoding, price, attempts, maybe_sent, created_at, updated_at, expires_at, "
      "next_attempt_at, note) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  if (!st) {
    return base::Fail(st.error());
  }
  Reset reset(*st);
  ContextGuard guard(db_, ctx);
  sqlite3_stmt* s = *st;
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
  if (sqlite3_step(s) != SQLITE_DONE) {
    return base::Fail(DbError(db_));
  }
  m.LocalID = sqlite3_last_insert_rowid(db_);
  return {};
}

base::Status Store::Update(const base::Context& ctx, const Message& m) {
  if (auto e = ctx.Err()) {
    return base::Fail(*e);
  }
  base::MutexLock lock(mu_);
  auto st = Prepare(
      "UPDATE messages SET cloud_id=?, status=?, error_code=?, segments=?, encoding=?, price=?, "
      "attempts=?, maybe_sent=?, updated_at=?, expires_at=?, next_attempt_at=? WHERE local_id=?");
  if (!st) {
    return base::Fail(st.error());
  }
  Reset reset(*st);
  ContextGuard guard(db_, ctx);
  sqlite3_stmt* s = *st;
  BindCloudID(s, 1, m.CloudID);
  BindText(s, 2, m.Status);
  BindText(s, 3, m.ErrorCode);
  BindProgress(s, 4, m);
  BindTimes(s, 9, m);
  sqlite3_bind_int64(s, 12, m.LocalID);
  if (sqlite3_step(s) != SQLITE_DONE) {
    return base::Fail(DbError(db_));
  }
  if (sqlite3_changes(db_) == 0) {
    return base::Fail(NotFoundError());
  }
  return {};
}

// Runs a message query with the given arguments: text arguments are bound first, then integers.
base::Result<std::vector<Message>> Store::Query(std::string_view sql,
                                                const std::vector<std::string>& text_args,
                                                const std::vector<int64_t>& int_args) {
  auto st = Prepare(sql);
  if (!st) {
    return base::Fail(st.error());
  }
  Reset reset(*st);
  int i = 1;
  for (const auto& a : text_args) {
    BindText(*st, i++, a);
  }
  for (int64_t a : int_args) {
    sqlite3_bind_int64(*st, i++, a);
  }
  std::vector<Message> out;
  int rc;
  while ((rc = sqlite3_step(*st)) == SQLITE_ROW) {
    out.push_back(ReadRow(*st));
  }
  if (rc != SQLITE_DONE) {
    return base::Fail(DbError(db_));
  }
  return out;
}

base::Result<Message> Store::Get(const base::Context& ctx, int64_t local_id) {
  if (auto e = ctx.Err()) {
    return base::Fail(*e);
  }
  base::MutexLock lock(mu_);
  if (db_ == nullptr) {
    return base::Fail(ClosedError());
  }
  ContextGuard guard(db_, ctx);
  static const std::string sql =
      fmt::format("SELECT {} FROM messages WHERE local_id = ?", kColumns);
  auto rows = Query(sql, {}, {local_id});
  if (!rows) {
    return base::Fail(rows.error());
  }
  if (rows->empty()) {
    return base::Fail(NotFoundError());
  }
  return std::move(rows->front());
}

base::Result<Message> Store::ByCloudID(const base::Context& ctx, const std::string& id) {
  if (auto e = ctx.Err()) {
    return base::Fail(*e);
  }
  base::MutexLock lock(mu_);
  if (db_ == nullptr) {
    return base::Fail(ClosedError());
  }
  ContextGuard guard(db_, ctx);
  static const std::string sql =
      fmt::format("SELECT {} FROM messages WHERE cloud_id = ?", kColumns);
  auto rows = Query(sql, {id}, {});
  if (!rows) {
    return base::Fail(rows.error());
  }
  if (rows->empty()) {
    return base::Fail(NotFoundError());
  }
  return std::move(rows->front());
}

base::Result<std::vector<Message>> Store::DueForRetry(const base::Context& ctx, base::Instant now,
                                                      int64_t limit) {
  if (auto e = ctx.Err()) {
    return base::Fail(*e);
  }
  base::MutexLock lock(mu_);
  if (db_ == nullptr) {
    return base::Fail(ClosedError());
  }
  ContextGuard guard(db_, ctx);
  static const std::string sql = fmt::format(
      "SELECT {} FROM messages WHERE status = ? AND (next_attempt_at IS NULL OR next_attempt_at "
      "<= ? OR (expires_at IS NOT NULL AND expires_at <= ?)) ORDER BY local_id LIMIT ?",
      kColumns);
  int64_t ms = base::ToUnixMillis(now);
  return Query(sql, {std::string(status::kQueuedLocal)}, {ms, ms, limit});
}

base::Result<SearchResult> Store::Search(const base::Context& ctx, std::string_view text,
                                         const std::vector<std::string>& statuses, int64_t limit,
                                         int64_t offset) {
  if (auto e = ctx.Err()) {
    return base::Fail(*e);
  }
  std::string cond = " WHERE 1=1";
  std::vector<std::string> args;
  std::string_view trimmed = base::TrimSpace(text);
  if (!trimmed.empty()) {
    std::string pattern = "%" + EscapeLike(Lower(trimmed)) + "%";
    cond += " AND (lower(receiver) LIKE ? ESCAPE '\\' OR lower(body) LIKE ? ESCAPE '\\')";
    args.push_back(pattern);
    args.push_back(pattern);
  }
  if (!statuses.empty()) {
    cond += " AND status IN (?";
    for (size_t i = 1; i < statuses.size(); ++i) {
      cond += ",?";
    }
    cond += ")";
    args.insert(args.end(), statuses.begin(), statuses.end());
  }
  base::MutexLock lock(mu_);
  if (db_ == nullptr) {
    return base::Fail(ClosedError());
  }
  ContextGuard guard(db_, ctx);
  // Search texts vary, so these statements are prepared per call rather than cached.
  auto run = [&](const std::string& sql, auto&& on_row) -> base::Status {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
      return base::Fail(DbError(db_));
    }
    int i = 1;
    for (const auto& a : args) {
      BindText(st, i++, a);
    }
    if (sql.find("LIMIT") != std::string::npos) {
      sqlite3_bind_int64(st, i++, limit);
      sqlite3_bind_int64(st, i++, offset);
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      on_row(st);
    }
    base::Status result;
    if (rc != SQLITE_DONE) {
      result = base::Fail(DbError(db_));
    }
    sqlite3_finalize(st);
    return result;
  };
  SearchResult out;
  if (auto st = run("SELECT COUNT(*) FROM messages" + cond,
                    [&](sqlite3_stmt* s) { out.total = sqlite3_column_int64(s, 0); });
      !st) {
    return base::Fail(st.error());
  }
  std::string list = fmt::format("SELECT {} FROM messages{} ORDER BY local_id DESC LIMIT ? OFFSET ?",
                                 kColumns, cond);
  if (auto st = run(list, [&](sqlite3_stmt* s) { out.messages.push_back(ReadRow(s)); }); !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Result<int64_t> Store::Count(std::string_view sql, std::string_view arg) {
  base::MutexLock lock(mu_);
  auto st = Prepare(sql);
  if (!st) {
    return base::Fail(st.error());
  }
  Reset reset(*st);
  if (!arg.empty()) {
    BindText(*st, 1, arg);
  }
  if (sqlite3_step(*st) != SQLITE_ROW) {
    return base::Fail(DbError(db_));
  }
  return sqlite3_column_int64(*st, 0);
}

base::Result<int64_t> Store::CountQueuedLocal(const base::Context& ctx) {
  if (auto e = ctx.Err()) {
    return base::Fail(*e);
  }
  return Count("SELECT COUNT(*) FROM messages WHERE status = ?", status::kQueuedLocal);
}

base::Result<int64_t> Store::CountOpenCloud(const base::Context& ctx) {
  if (auto e = ctx.Err()) {
    return base::Fail(*e);
  }
  return Count(
      "SELECT COUNT(*) FROM messages WHERE cloud_id IS NOT NULL AND status NOT IN "
      "('delivered','failed','expired','canceled')",
      "");
}

base::Result<int64_t> Store::CountInFlight(const base::Context& ctx) {
  if (auto e = ctx.Err()) {
    return base::Fail(*e);
  }
  return Count(
      "SELECT COUNT(*) FROM messages WHERE cloud_id IS NOT NULL AND status IN "
      "('queued','scheduled','dispatched')",
      "");
}

}  // namespace vantrel::store
