#include "store/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "base/utf8.hpp"
#include "base/waiter.hpp"
#include "store/sqlite_conn.hpp"
#include "store/writer.hpp"

namespace vantrel::store {

using internal::ClosedError;
using internal::Conn;
using internal::ContextGuard;
using internal::DbError;
using internal::kColumns;
using internal::Reset;
using internal::WriteOp;

namespace {

// Entry n-1 takes the schema from version n-1 to n, so entries are only appended and
// kSchemaVersion must equal their count; sqlite3_exec runs the several statements of the first
// entry in turn.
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

base::Status Migrate(Conn& c) {
  sqlite3* db = c.Db();
  sqlite3_stmt* st = nullptr;
  // A one-off statement, prepared outside the Conn cache and finalized right away.
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) != SQLITE_OK) {
    return base::Fail(base::Error::Wrap(DbError(db), "store: user_version: "));
  }
  int rc = sqlite3_step(st);
  int version = rc == SQLITE_ROW ? sqlite3_column_int(st, 0) : 0;
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW) {
    return base::Fail(base::Error::Wrap(DbError(db), "store: user_version: "));
  }
  if (version < 0) {
    // Not a version this program ever wrote; nothing is known about the schema.
    return base::Fail(base::Error(fmt::format("store: unsupported schema version {}", version)));
  }
  // user_version holds the last migration applied: a fresh file reads 0 and runs migrations 1, 2
  // and 3, while one at version 2 runs only 3.
  for (int n = version + 1; n <= kSchemaVersion; ++n) {
    // Each migration commits together with its user_version update, so a failure leaves the schema
    // at the last completed version.
    if (auto ok = c.Exec("BEGIN"); !ok) {
      return ok;
    }
    if (sqlite3_exec(db, kMigrations[n - 1], nullptr, nullptr, nullptr) != SQLITE_OK) {
      // The error is read before ROLLBACK, which would replace the connection's message.
      base::Error err = base::Error::Wrap(DbError(db), fmt::format("store: migration {}: ", n));
      (void)c.Exec("ROLLBACK");
      return base::Fail(err);
    }
    std::string set = fmt::format("PRAGMA user_version = {}", n);
    for (const char* sql : {set.c_str(), "COMMIT"}) {
      if (auto ok = c.Exec(sql); !ok) {
        (void)c.Exec("ROLLBACK");
        return ok;
      }
    }
  }
  return {};
}

}  // namespace

// Carries the kNotFound code, letting callers tell a missing row from a database failure.
base::Error NotFoundError() { return base::Error(kNotFound, "store: not found"); }

bool IsFinalStatus(std::string_view s) {
  return s == status::kDelivered || s == status::kFailed || s == status::kExpired ||
         s == status::kCanceled;
}

// The read connections: leased to one caller at a time, opened on demand up to a limit.
class Store::Readers {
 public:
  // A limit below one is raised to one, so Acquire can always open at least one connection.
  Readers(std::string path, std::string vfs, int max)
      : path_(std::move(path)), vfs_(std::move(vfs)), max_(std::max(1, max)) {}

  // Returns the connection to the pool when it leaves scope, so an early return cannot keep it
  // leased.
  class Lease {
   public:
    Lease(Readers& r, Conn* c) : r_(r), c_(c) {}
    ~Lease() { r_.Release(c_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Conn& operator*() const { return *c_; }
    Conn* operator->() const { return c_; }

   private:
    Readers& r_;
    Conn* c_;
  };

  // A free connection; waits while all are leased and no more may be opened.
  base::Result<Conn*> Acquire() {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] {
        // opening_ counts opens in progress outside the lock: with max_ 2, one connection open and
        // one opening, a third caller waits unless one is free.
        return closed_ || !free_.empty() || static_cast<int>(all_.size()) + opening_ < max_;
      });
      if (closed_) {
        return base::Fail(ClosedError());
      }
      // The most recently released connection is reused first.
      if (!free_.empty()) {
        Conn* c = free_.back();
        free_.pop_back();
        return c;
      }
      // The slot is reserved before unlocking so that opening, which touches the file, does not
      // hold mu_.
      ++opening_;
    }
    auto opened = OpenOne();
    std::lock_guard lock(mu_);
    --opening_;
    if (!opened) {
      // A failed open gives back its reserved slot, so one waiter is woken to try.
      cv_.notify_one();
      return base::Fail(opened.error());
    }
    all_.push_back(std::make_unique<Conn>(std::move(*opened)));
    return all_.back().get();
  }

  void Release(Conn* c) {
    std::lock_guard lock(mu_);
    free_.push_back(c);
    cv_.notify_one();
  }

  // Refuses new leases, waits for the current ones and closes every connection.
  void Close() {
    // notify_all wakes every blocked Acquire so it returns ClosedError; Close then waits until no
    // open is in progress and every connection is back in free_, and destroying them closes each.
    std::unique_lock lock(mu_);
    closed_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return opening_ == 0 && free_.size() == all_.size(); });
    free_.clear();
    all_.clear();
  }

 private:
  base::Result<Conn> OpenOne() {
    auto c = Conn::Open(path_, vfs_);
    if (!c) {
      return c;
    }
    // query_only makes a reader refuse any statement that would change the database, leaving
    // changes to the writer's connection.
    if (auto ok = c->Exec("PRAGMA query_only=ON"); !ok) {
      return base::Fail(ok.error());
    }
    return c;
  }

  const std::string path_;
  const std::string vfs_;
  const int max_;
  std::mutex mu_;
  std::condition_variable cv_;
  // all_ owns every opened connection; free_ holds the unleased ones as pointers into all_.
  std::vector<std::unique_ptr<Conn>> all_;  // guarded by mu_
  std::vector<Conn*> free_;                 // guarded by mu_
  int opening_ = 0;                         // guarded by mu_
  bool closed_ = false;                     // guarded by mu_
};

namespace {

// The database holds the cloud's API key, the local tokens and the admin password's hash, so
// only the gateway's own user may read it, whatever the data directory lets others do. The file
// is created (an empty file is an empty database) or narrowed to the owner before SQLite opens
// it; SQLite gives the -wal and -shm files it creates the database's mode, and those left by an
// older run are narrowed as well.
base::Status OwnerOnly(const std::string& path) {
  // A missing file is created owner-only (the umask can only narrow 0600 further); an existing
  // file keeps its mode until the check below.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::Fail(base::Error("store: open " + base::Quote(path) + ": " + std::strerror(errno)));
  }
  struct stat st {};
  // Any group or other bit triggers the chmod: mode 0644 gives 0644 & 077 = 044; errno is saved
  // before close can change it.
  bool ok = ::fstat(fd, &st) == 0 && ((st.st_mode & 077) == 0 || ::fchmod(fd, 0600) == 0);
  int err = errno;
  ::close(fd);
  if (!ok) {
    return base::Fail(base::Error("store: restrict " + base::Quote(path) + ": " + std::strerror(err)));
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string side = path + suffix;
    // ENOENT only means no earlier run left that file.
    if (::chmod(side.c_str(), 0600) != 0 && errno != ENOENT) {
      return base::Fail(base::Error("store: restrict " + base::Quote(side) + ": " + std::strerror(errno)));
    }
  }
  return {};
}

}  // namespace

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path, OpenOptions options) {
  // A path containing '?' is refused before any file is created.
  if (path.find('?') != std::string::npos) {
    return base::Fail(base::Error("store: invalid path " + base::Quote(path)));
  }
  // Runs before Conn::Open, so the database and any existing side files are owner-only by the time
  // SQLite opens them.
  if (auto ok = OwnerOnly(path); !ok) {
    return base::Fail(ok.error());
  }
  auto conn = Conn::Open(path, options.vfs);
  if (!conn) {
    return base::Fail(conn.error());
  }
  // The connection settings are applied as the connection is first used, so a file that is
  // not a database fails here and is reported like any failure to read the schema version.
  const char* sync = options.durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF";
  // The write-ahead log is reused, not shrunk, once it has grown (say while a long read held back
  // the checkpoints): the limit has SQLite cut it back to what one checkpoint interval writes.
  const std::string wal_limit = fmt::format("PRAGMA journal_size_limit={}", kWalSizeLimit);
  for (const char* pragma :
       {"PRAGMA journal_mode=WAL", "PRAGMA foreign_keys=ON", sync, wal_limit.c_str()}) {
    if (auto ok = conn->Exec(pragma); !ok) {
      return base::Fail(base::Error::Wrap(ok.error(), "store: user_version: "));
    }
  }
  // Migrations run on this connection before the Writer takes it, so no write meets an older
  // schema.
  if (auto ok = Migrate(*conn); !ok) {
    return base::Fail(ok.error());
  }
  // No read connection is opened yet; the pool opens them on first use.
  auto readers = std::make_unique<Readers>(path, options.vfs, options.max_readers);
  return std::unique_ptr<Store>(
      new Store(std::make_unique<internal::Writer>(std::move(*conn)), std::move(readers)));
}

Store::Store(std::unique_ptr<internal::Writer> writer, std::unique_ptr<Readers> readers)
    : writer_(std::move(writer)), readers_(std::move(readers)) {}

Store::~Store() { (void)Close(); }

base::Status Store::Close() {
  // Only the first Close does the work; later calls, including the destructor's, get ClosedError.
  if (closed_.exchange(true)) {
    return base::Fail(ClosedError());
  }
  base::Status st = writer_->Stop();  // what is queued is written first
  // Readers close only after the writer has stopped.
  readers_->Close();
  return st;
}

WriteStats Store::Stats() const { return writer_->Stats(); }

void Store::Write(WriteOp op) {
  // A context that already reports an error fails the op through its own callback without queuing
  // it.
  if (auto e = op.ctx.Err()) {
    op.done(base::Fail(*e));
    return;
  }
  writer_->Submit(std::move(op));
}

base::Status Store::WriteAndWait(WriteOp op) {
  if (auto e = op.ctx.Err()) {
    return base::Fail(*e);
  }
  // Replacing done with the Waiter's callback makes this call block until the writer reports,
  // which keeps whatever the op points at alive for the write.
  base::Waiter<base::Status> w;
  op.done = w.Callback();
  writer_->Submit(std::move(op));
  return w.Wait();
}

namespace {

WriteOp MessageOp(WriteOp::Kind kind, const base::Context& ctx, const Message& m, WriteDone done) {
  // The op holds m by address, not by copy.
  WriteOp op;
  op.kind = kind;
  op.ctx = ctx;
  op.msg = const_cast<Message*>(&m);  // an update only reads it
  op.done = std::move(done);
  return op;
}

}  // namespace

base::Status Store::Insert(const base::Context& ctx, Message& m) {
  // done stays null here because WriteAndWait installs its own.
  return WriteAndWait(MessageOp(WriteOp::Kind::kInsert, ctx, m, nullptr));
}

base::Status Store::Update(const base::Context& ctx, const Message& m) {
  return WriteAndWait(MessageOp(WriteOp::Kind::kUpdate, ctx, m, nullptr));
}

void Store::InsertAsync(const base::Context& ctx, Message& m, WriteDone done) {
  Write(MessageOp(WriteOp::Kind::kInsert, ctx, m, std::move(done)));
}

void Store::UpdateAsync(const base::Context& ctx, const Message& m, WriteDone done) {
  Write(MessageOp(WriteOp::Kind::kUpdate, ctx, m, std::move(done)));
}

base::Status Store::SetKV(const base::Context& ctx, const std::string& key, const std::string& value) {
  WriteOp op;
  op.kind = WriteOp::Kind::kSetKV;
  op.ctx = ctx;
  op.key = &key;
  op.value = &value;
  return WriteAndWait(std::move(op));
}

base::Result<std::optional<std::string>> Store::GetKV(const base::Context& ctx,
                                                      const std::string& key) {
  if (auto e = ctx.Err()) {
    return base::Fail(*e);
  }
  auto c = readers_->Acquire();
  if (!c) {
    return base::Fail(c.error());
  }
  // Locals are destroyed in reverse: the guard is removed and the statement reset before the lease
  // returns the connection.
  Readers::Lease conn(*readers_, *c);
  auto st = conn->Prepare("SELECT value FROM kv WHERE key = ?");
  if (!st) {
    return base::Fail(st.error());
  }
  Reset reset(*st);
  ContextGuard guard(conn->Db(), ctx);
  internal::BindText(*st, 1, key);
  // Anything other than a row or done, including SQLITE_INTERRUPT from a cancelled context, is
  // reported as the connection's error.
  int rc = sqlite3_step(*st);
  if (rc == SQLITE_ROW) {
    return std::optional<std::string>(internal::ColumnText(*st, 0));
  }
  if (rc == SQLITE_DONE) {
    return std::optional<std::string>();
  }
  return base::Fail(DbError(conn->Db()));
}

// Runs a message query on a read connection: text arguments are bound first, then integers.
base::Result<std::vector<Message>> Store::Query(const base::Context& ctx, std::string_view sql,
                                                const std::vector<std::string>& text_args,
                                                const std::vector<int64_t>& int_args) {
  if (auto e = ctx.Err()) {
    return base::Fail(*e);
  }
  auto c = readers_->Acquire();
  if (!c) {
    return base::Fail(c.error());
  }
  Readers::Lease conn(*readers_, *c);
  // Prepare caches by SQL text, so callers pass fixed strings; Get, ByCloudID and DueForRetry
  // build theirs once in a static.
  auto st = conn->Prepare(sql);
  if (!st) {
    return base::Fail(st.error());
  }
  Reset reset(*st);
  ContextGuard guard(conn->Db(), ctx);
  // Placeholders are numbered text arguments first, then integers, so the SQL must put its text
  // parameters before its integer ones.
  int i = 1;
  for (const auto& a : text_args) {
    internal::BindText(*st, i++, a);
  }
  for (int64_t a : int_args) {
    sqlite3_bind_int64(*st, i++, a);
  }
  std::vector<Message> out;
  int rc;
  // A cancelled context ends the loop with SQLITE_INTERRUPT, which reaches the caller as an error
  // and drops the rows read so far.
  while ((rc = sqlite3_step(*st)) == SQLITE_ROW) {
    out.push_back(internal::ReadRow(*st));
  }
  if (rc != SQLITE_DONE) {
    return base::Fail(DbError(conn->Db()));
  }
  return out;
}

base::Result<Message> Store::Get(const base::Context& ctx, int64_t local_id) {
  // Formatted once, on the first call, so every call passes the same text and finds the cached
  // statement.
  static const std::string sql = fmt::format("SELECT {} FROM messages WHERE local_id = ?", kColumns);
  auto rows = Query(ctx, sql, {}, {local_id});
  if (!rows) {
    return base::Fail(rows.error());
  }
  if (rows->empty()) {
    return base::Fail(NotFoundError());
  }
  return std::move(rows->front());
}

base::Result<Message> Store::ByCloudID(const base::Context& ctx, const std::string& id) {
  static const std::string sql = fmt::format("SELECT {} FROM messages WHERE cloud_id = ?", kColumns);
  // The partial unique index on cloud_id allows at most one matching row.
  auto rows = Query(ctx, sql, {id}, {});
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
  // Locally queued messages whose retry time is unset or has come, or whose expiry has passed,
  // oldest local_id first, at most limit of them.
  static const std::string sql = fmt::format(
      "SELECT {} FROM messages WHERE status = ? AND (next_attempt_at IS NULL OR next_attempt_at "
      "<= ? OR (expires_at IS NOT NULL AND expires_at <= ?)) ORDER BY local_id LIMIT ?",
      kColumns);
  int64_t ms = base::ToUnixMillis(now);
  // Binds ?1 to queued_local, ?2 and ?3 both to now in milliseconds, and ?4 to limit.
  return Query(ctx, sql, {std::string(status::kQueuedLocal)}, {ms, ms, limit});
}

base::Result<SearchResult> Store::Search(const base::Context& ctx, std::string_view text,
                                         const std::vector<std::string>& statuses, int64_t limit,
                                         int64_t offset) {
  if (auto e = ctx.Err()) {
    return base::Fail(*e);
  }
  // 1=1 lets every later condition be appended with AND.
  std::string cond = " WHERE 1=1";
  std::vector<std::string> args;
  std::string_view trimmed = base::TrimSpace(text);
  if (!trimmed.empty()) {
    // Text "  50%Off " is trimmed, lowered and escaped to %50\%off%, matched anywhere in the
    // receiver or body; the SQL lower() is the connections' SqlLower, so both sides are lowered
    // alike.
    std::string pattern = "%" + internal::EscapeLike(internal::Lower(trimmed)) + "%";
    cond += " AND (lower(receiver) LIKE ? ESCAPE '\\' OR lower(body) LIKE ? ESCAPE '\\')";
    args.push_back(pattern);
    args.push_back(pattern);
  }
  if (!statuses.empty()) {
    // One placeholder per status, so three statuses give status IN (?,?,?), bound after the two
    // pattern arguments.
    cond += " AND status IN (?";
    for (size_t i = 1; i < statuses.size(); ++i) {
      cond += ",?";
    }
    cond += ")";
    args.insert(args.end(), statuses.begin(), statuses.end());
  }
  auto c = readers_->Acquire();
  if (!c) {
    return base::Fail(c.error());
  }
  Readers::Lease conn(*readers_, *c);
  sqlite3* db = conn->Db();
  ContextGuard guard(db, ctx);
  // Search texts vary, so these statements are prepared per call rather than cached. Both run in
  // one read transaction, so the total and the page agree even while writes commit.
  if (auto ok = conn->Exec("BEGIN"); !ok) {
    return base::Fail(ok.error());
  }
  // Prepares an uncached statement, binds args in the order cond uses them, then limit and offset
  // for the page, feeds each row to on_row and finalizes after every successful prepare.
  auto run = [&](const std::string& sql, bool paged, auto&& on_row) -> base::Status {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
      return base::Fail(DbError(db));
    }
    int i = 1;
    for (const auto& a : args) {
      internal::BindText(st, i++, a);
    }
    if (paged) {
      sqlite3_bind_int64(st, i++, limit);
      sqlite3_bind_int64(st, i++, offset);
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      on_row(st);
    }
    base::Status result;
    if (rc != SQLITE_DONE) {
      result = base::Fail(DbError(db));
    }
    sqlite3_finalize(st);
    return result;
  };
  SearchResult out;
  // The count ignores limit and offset, giving the total matches across all pages.
  base::Status st = run("SELECT COUNT(*) FROM messages" + cond, false,
                        [&](sqlite3_stmt* s) { out.total = sqlite3_column_int64(s, 0); });
  // The page query runs only if the count succeeded, and COMMIT ends the read transaction either
  // way.
  if (st) {
    std::string list = fmt::format(
        "SELECT {} FROM messages{} ORDER BY local_id DESC LIMIT ? OFFSET ?", kColumns, cond);
    st = run(list, true, [&](sqlite3_stmt* s) { out.messages.push_back(internal::ReadRow(s)); });
  }
  (void)conn->Exec("COMMIT");
  if (!st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Result<int64_t> Store::Count(const base::Context& ctx, std::string_view sql,
                                   std::string_view arg) {
  if (auto e = ctx.Err()) {
    return base::Fail(*e);
  }
  auto c = readers_->Acquire();
  if (!c) {
    return base::Fail(c.error());
  }
  Readers::Lease conn(*readers_, *c);
  auto st = conn->Prepare(sql);
  if (!st) {
    return base::Fail(st.error());
  }
  Reset reset(*st);
  ContextGuard guard(conn->Db(), ctx);
  // An empty arg binds nothing, for the queries whose SQL has no placeholder.
  if (!arg.empty()) {
    internal::BindText(*st, 1, arg);
  }
  // A COUNT query yields one row, so anything else is the connection's error.
  if (sqlite3_step(*st) != SQLITE_ROW) {
    return base::Fail(DbError(conn->Db()));
  }
  return sqlite3_column_int64(*st, 0);
}

base::Result<int64_t> Store::CountQueuedLocal(const base::Context& ctx) {
  return Count(ctx, "SELECT COUNT(*) FROM messages WHERE status = ?", status::kQueuedLocal);
}

base::Result<int64_t> Store::CountOpenCloud(const base::Context& ctx) {
  // The list spells out the four words IsFinalStatus accepts, so this counts cloud-accepted
  // messages not yet final.
  return Count(ctx,
               "SELECT COUNT(*) FROM messages WHERE cloud_id IS NOT NULL AND status NOT IN "
               "('delivered','failed','expired','canceled')",
               "");
}

base::Result<int64_t> Store::CountInFlight(const base::Context& ctx) {
  // Counts cloud-accepted messages still queued, scheduled or dispatched.
  return Count(ctx,
               "SELECT COUNT(*) FROM messages WHERE cloud_id IS NOT NULL AND status IN "
               "('queued','scheduled','dispatched')",
               "");
}

}  // namespace vantrel::store
