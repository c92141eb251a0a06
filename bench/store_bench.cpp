// Store throughput: Insert followed by Update (each its own statement, as the queue uses them)
// through store::Store, against the same two statements on a bare SQLite connection with the
// same pragmas. Rounds alternate so both see the same machine state; medians are reported.
//
//   build/bench/store_bench [messages-per-round] [rounds]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both runs write a message with these same field values, so the rows they insert are the same
// size: one GSM-7 segment, status queued_local, and equal created and updated times.
vantrel::store::Message Sample() {
  vantrel::store::Message m;
  m.Receiver = "+491712345678";
  m.Body = "Backup finished on nas01: 1.2 TB in 3h12m, no errors.";
  m.Source = "rest";
  m.Status = "queued_local";
  m.Segments = 1;
  m.Encoding = "gsm7";
  m.CreatedAt = m.UpdatedAt = vantrel::base::SystemNow();
  return m;
}

// Times n Insert-then-Update pairs through the store and returns messages per second. Any failed
// call exits the process, so a run that breaks partway never reports a rate.
double RunStore(const std::string& path, int n) {
  auto s = vantrel::store::Store::Open(path);
  if (!s) {
    std::fprintf(stderr, "open: %s\n", s.error().Text().c_str());
    std::exit(1);
  }
  vantrel::base::Context ctx;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto m = Sample();
    if (!(*s)->Insert(ctx, m)) std::exit(1);
    m.Status = "queued";
    // The update step builds its cloud id from m.LocalID after Insert has run. The bare run does
    // the same with the rowid.
    m.CloudID = "c-" + std::to_string(m.LocalID);
    m.Attempts = 1;
    if (!(*s)->Update(ctx, m)) std::exit(1);
  }
  // The clock stops before Close, so the time spent closing is not counted in the rate.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  (void)(*s)->Close();
  return n / secs;
}

double RunBare(const std::string& path, int n) {
  // The store creates the schema; the bare run only uses it.
  { auto s = vantrel::store::Store::Open(path); }
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's per-connection locking, which is fine here because only this thread
  // uses the connection.
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_stmt* upd = nullptr;
  // local_id is not in the column list, so SQLite assigns it. It is read back with
  // sqlite3_last_insert_rowid and passed as the WHERE value of the update.
  sqlite3_prepare_v2(db,
                     "INSERT INTO messages (cloud_id, receiver, body, source, status, error_code, "
                     "segments, encoding, price, attempts, maybe_sent, created_at, updated_at, "
                     "expires_at, next_attempt_at, note) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                     -1, &ins, nullptr);
  sqlite3_prepare_v2(db,
                     "UPDATE messages SET cloud_id=?, status=?, error_code=?, segments=?, "
                     "encoding=?, price=?, attempts=?, maybe_sent=?, updated_at=?, expires_at=?, "
                     "next_attempt_at=? WHERE local_id=?",
                     -1, &upd, nullptr);
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto m = Sample();
    int64_t now = vantrel::base::ToUnixMillis(m.CreatedAt);
    // These are the values the store would write for Sample(): null cloud_id, expires_at and
    // next_attempt_at; empty error_code, price and note; segments 1; attempts and maybe_sent 0;
    // the same millisecond value for both timestamps.
    sqlite3_bind_null(ins, 1);
    sqlite3_bind_text(ins, 2, m.Receiver.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, m.Body.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 4, m.Source.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 5, m.Status.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 6, "", -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 7, 1);
    sqlite3_bind_text(ins, 8, "gsm7", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 9, "", -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 10, 0);
    sqlite3_bind_int64(ins, 11, 0);
    sqlite3_bind_int64(ins, 12, now);
    sqlite3_bind_int64(ins, 13, now);
    sqlite3_bind_null(ins, 14);
    sqlite3_bind_null(ins, 15);
    sqlite3_bind_text(ins, 16, "", -1, SQLITE_TRANSIENT);
    if (sqlite3_step(ins) != SQLITE_DONE) std::exit(1);
    // The reset lets the prepared statement run again in the next pass. Every parameter is bound
    // again on each pass, so nothing carries over from the previous message.
    sqlite3_reset(ins);
    int64_t id = sqlite3_last_insert_rowid(db);
    std::string cloud = "c-" + std::to_string(id);
    sqlite3_bind_text(upd, 1, cloud.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(upd, 2, "queued", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(upd, 3, "", -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(upd, 4, 1);
    sqlite3_bind_text(upd, 5, "gsm7", -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(upd, 6, "", -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(upd, 7, 1);
    sqlite3_bind_int64(upd, 8, 0);
    sqlite3_bind_int64(upd, 9, now);
    sqlite3_bind_null(upd, 10);
    sqlite3_bind_null(upd, 11);
    sqlite3_bind_int64(upd, 12, id);
    // Requiring exactly one changed row confirms that the update hit the row just inserted.
    if (sqlite3_step(upd) != SQLITE_DONE || sqlite3_changes(db) != 1) std::exit(1);
    sqlite3_reset(upd);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(ins);
  sqlite3_finalize(upd);
  sqlite3_close(db);
  return n / secs;
}

// The vector is taken by copy, so sorting it leaves the caller's list alone. With an even count
// this picks the upper middle value: for sorted rates {1,2,3,4}, v[2] is 3.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 300;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  fs::path dir = fs::temp_directory_path() / ("vantrel-store-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<double> store_rates, bare_rates;
  // At the start of each round both databases and their -wal and -shm files are deleted, so each
  // run starts from an empty file. In every round the bare run goes first and the store run
  // second.
  for (int r = 0; r < rounds; ++r) {
    fs::remove(dir / "a.db"), fs::remove(dir / "a.db-wal"), fs::remove(dir / "a.db-shm");
    fs::remove(dir / "b.db"), fs::remove(dir / "b.db-wal"), fs::remove(dir / "b.db-shm");
    bare_rates.push_back(RunBare((dir / "b.db").string(), n));
    store_rates.push_back(RunStore((dir / "a.db").string(), n));
  }
  fs::remove_all(dir);
  // A ratio below 1 means the store's insert+update is slower than the bare statements.
  double s = Median(store_rates), b = Median(bare_rates);
  std::printf("messages per round: %d, rounds: %d\n", n, rounds);
  std::printf("bare sqlite insert+update: %.0f msg/s\n", b);
  std::printf("store insert+update:       %.0f msg/s\n", s);
  std::printf("ratio store/bare:          %.3f\n", s / b);
  return 0;
}
