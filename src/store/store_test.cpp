/*
 * Exercises the store end to end against a real database file in a fresh temporary directory per
 * test. It covers opening and migrating the schema, file permissions, key-value and message round
 * trips, constraints, the retry and count queries, search, behaviour after Close, shrinking of the
 * write-ahead log, cancellation, and concurrent and asynchronous writes. RawQuery opens a separate
 * raw SQLite connection so tests can seed older schemas and inspect what the store wrote without
 * going through its API. Tests that write thousands of rows open with durable off to avoid a disk
 * sync per commit.
 */
#include "store/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <future>
#include <thread>

#include "store/sqlite_conn.hpp"

namespace vantrel::store {
namespace {

namespace fs = std::filesystem;
using base::Context;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Using the process id and test name keeps parallel runs and different tests out of each
    // other's directory, and remove_all clears whatever a crashed earlier run left behind.
    dir_ = fs::temp_directory_path() /
           ("vantrel-store-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "vantrel.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // When Open fails this records a non-fatal failure with the error text and returns null, so
  // every caller must ASSERT_TRUE the pointer before using it.
  std::unique_ptr<Store> OpenOrDie() {
    auto s = Store::Open(path_);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    return s ? std::move(*s) : nullptr;
  }

  // Builds a queued_local row that the schema accepts: "rest" is one of the allowed sources, and
  // UpdatedAt equals CreatedAt.
  static Message NewMessage(std::string body = "hello") {
    Message m;
    m.Receiver = "+491712345678";
    m.Body = std::move(body);
    m.Source = "rest";
    m.Status = std::string(status::kQueuedLocal);
    m.Segments = 1;
    m.Encoding = "gsm7";
    m.CreatedAt = base::FromUnixMillis(1714564800000);
    m.UpdatedAt = m.CreatedAt;
    return m;
  }

  // Runs one statement on a separate raw connection.
  std::string RawQuery(const std::string& sql) {
    sqlite3* db = nullptr;
    // sqlite3_open creates the file when it is missing, which is how the migration tests seed a
    // database before the store ever opens it; open and exec errors are ignored.
    sqlite3_open(path_.c_str(), &db);
    std::string out;
    sqlite3_exec(
        db, sql.c_str(),
        [](void* arg, int n, char** vals, char**) {
          auto* o = static_cast<std::string*>(arg);
          for (int i = 0; i < n; ++i) {
            *o += (vals[i] ? vals[i] : "NULL");
            *o += "|";
          }
          return 0;
        },
        &out, nullptr);
    sqlite3_close(db);
    return out;
  }

  fs::path dir_;
  std::string path_;
  Context ctx_;
};

TEST_F(StoreTest, OpenCreatesSchemaAndReopenChangesNothing) {
  {
    auto s = OpenOrDie();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Close());
  }
  // journal_mode is persisted in the file, so a raw connection opened after Close still reports
  // wal.
  EXPECT_EQ(RawQuery("PRAGMA user_version"), "3|");
  EXPECT_EQ(RawQuery("PRAGMA journal_mode"), "wal|");
  EXPECT_EQ(RawQuery("SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT "
                     "LIKE 'sqlite_%' ORDER BY name"),
            "kv|messages|messages_cloud_id|messages_status|");
  // The schema text is captured before the second Open; finding it unchanged afterwards shows that
  // opening at the current version runs no migration and rewrites no DDL.
  std::string schema = RawQuery("SELECT sql FROM sqlite_master ORDER BY name");
  auto s = OpenOrDie();
  ASSERT_TRUE(s);
  EXPECT_EQ(RawQuery("SELECT sql FROM sqlite_master ORDER BY name"), schema);
}

TEST_F(StoreTest, RefusesPathWithQuestionMarkAndForeignFiles) {
  auto bad = Store::Open((dir_ / "x?mode=memory").string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "store: invalid path \"" + (dir_ / "x?mode=memory").string() + "\"");
  // No file "x" may appear, so the path is refused before SQLite touches the disk.
  EXPECT_FALSE(fs::exists(dir_ / "x"));

  // A plain text file long enough to cover what SQLite reads as a header makes the first query
  // fail, and rfind(prefix, 0) == 0 checks that the error starts with the user_version prefix.
  std::FILE* f = std::fopen(path_.c_str(), "w");
  std::fputs("this is not a database, just some text that is long enough to be a header....", f);
  std::fclose(f);
  auto foreign = Store::Open(path_);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Text().rfind("store: user_version: ", 0), 0u) << foreign.error().Text();
}

// The database holds secrets: it and its side files are the owner's alone, also in a data
// directory that others may read and for files an earlier run left readable.
TEST_F(StoreTest, DatabaseFilesAreTheOwnersAlone) {
  auto mode = [](const std::string& p) {
    struct stat st {};
    // Only the permission bits are kept; a file that cannot be stat'ed gives -1, so a missing side
    // file fails the 0600 check instead of passing it.
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  };
  // With the directory at 0755 and umask 022, plain creation would give 0644, so seeing 0600 shows
  // the store sets the modes itself.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  ::mode_t old = ::umask(022);
  {
    auto s = OpenOrDie();
    ASSERT_TRUE(s);
    Message m = NewMessage();
    ASSERT_TRUE(s->Insert(ctx_, m).has_value());
    for (const std::string& p : {path_, path_ + "-wal", path_ + "-shm"}) {
      EXPECT_EQ(mode(p), 0600) << p;
    }
  }
  // As an older run would have left them (a clean close removes the side files; empty ones are
  // what SQLite finds after a crash before its first write).
  for (const std::string& p : {path_, path_ + "-wal", path_ + "-shm"}) {
    // Opening with "a" creates an empty file if none exists and leaves an existing one intact;
    // each file is then widened to 0644 for the reopen to narrow.
    std::fclose(std::fopen(p.c_str(), "a"));
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
  }
  auto again = OpenOrDie();
  ::umask(old);
  ASSERT_TRUE(again);
  for (const std::string& p : {path_, path_ + "-wal", path_ + "-shm"}) {
    EXPECT_EQ(mode(p), 0600) << p;
  }
}

TEST_F(StoreTest, MigratesVersionOneDatabase) {
  // A version-1 schema with neither maybe_sent nor note columns; the old row must read back with
  // MaybeSent false and an empty Note once the migrations to version 3 have run.
  RawQuery(
      "CREATE TABLE kv ( key TEXT PRIMARY KEY, value TEXT NOT NULL );"
      "CREATE TABLE messages ( local_id INTEGER PRIMARY KEY AUTOINCREMENT, cloud_id TEXT, receiver "
      "TEXT NOT NULL, body TEXT NOT NULL, source TEXT NOT NULL CHECK (source IN "
      "('rest','get','smtp','mqtt','dsm','ui')), status TEXT NOT NULL, error_code TEXT NOT NULL "
      "DEFAULT '', segments INTEGER NOT NULL DEFAULT 0, encoding TEXT NOT NULL DEFAULT '', price "
      "TEXT NOT NULL DEFAULT '', attempts INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, "
      "updated_at INTEGER NOT NULL, expires_at INTEGER, next_attempt_at INTEGER );"
      "INSERT INTO messages (receiver, body, source, status, created_at, updated_at) VALUES "
      "('+49171', 'old', 'rest', 'sent', 1, 2);"
      "PRAGMA user_version = 1;");
  auto s = OpenOrDie();
  ASSERT_TRUE(s);
  EXPECT_EQ(RawQuery("PRAGMA user_version"), "3|");
  auto m = s->Get(ctx_, 1);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_FALSE(m->MaybeSent);
  EXPECT_EQ(m->Note, "");
  EXPECT_EQ(m->Body, "old");
}

TEST_F(StoreTest, FailingMigrationKeepsEarlierOnesAndNamesItsNumber) {
  // A version-1 database whose messages table already has maybe_sent: migration 2 must fail.
  RawQuery(
      "CREATE TABLE kv ( key TEXT PRIMARY KEY, value TEXT NOT NULL );"
      "CREATE TABLE messages ( local_id INTEGER PRIMARY KEY, maybe_sent INTEGER );"
      "PRAGMA user_version = 1;");
  auto s = Store::Open(path_);
  ASSERT_FALSE(s);
  // The error names migration 2 and passes SQLite's message through, and user_version stays at 1,
  // so a failed migration does not advance the version.
  EXPECT_EQ(s.error().Text(), "store: migration 2: duplicate column name: maybe_sent");
  EXPECT_EQ(RawQuery("PRAGMA user_version"), "1|");
}

TEST_F(StoreTest, NegativeSchemaVersionIsRefusedAndLeftAlone) {
  // A negative version is refused without changes: table t stays the only object and the version
  // stays -1.
  RawQuery("CREATE TABLE t (x); PRAGMA user_version = -1;");
  auto s = Store::Open(path_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "store: unsupported schema version -1");
  EXPECT_EQ(RawQuery("PRAGMA user_version"), "-1|");
  EXPECT_EQ(RawQuery("SELECT name FROM sqlite_master"), "t|");
}

TEST_F(StoreTest, KeyValueRoundTrip) {
  auto s = OpenOrDie();
  ASSERT_TRUE(s);
  auto missing = s->GetKV(ctx_, "config");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE(s->SetKV(ctx_, "config", "{}"));
  // Overwriting with an empty string must read back as a present empty value, distinct from the
  // nullopt a missing key gives.
  ASSERT_TRUE(s->SetKV(ctx_, "config", ""));
  auto v = s->GetKV(ctx_, "config");
  ASSERT_TRUE(v && v->has_value());
  EXPECT_EQ(**v, "");
}

TEST_F(StoreTest, InsertUpdateGetRoundTrip) {
  auto s = OpenOrDie();
  ASSERT_TRUE(s);
  Message m = NewMessage();
  m.Note = "truncated_10_parts";
  // The time is 123 ms plus 900 µs past a whole second; because times are stored as Unix
  // milliseconds, it reads back as ...123 and not rounded up to ...124.
  m.CreatedAt = base::FromUnixMillis(1714564800123) + std::chrono::microseconds(900);
  m.ExpiresAt = base::FromUnixMillis(1714568400000);
  ASSERT_TRUE(s->Insert(ctx_, m));
  EXPECT_EQ(m.LocalID, 1);

  auto got = s->Get(ctx_, m.LocalID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->CreatedAt, base::FromUnixMillis(1714564800123));  // truncated to the millisecond
  EXPECT_EQ(got->ExpiresAt, m.ExpiresAt);
  EXPECT_FALSE(got->NextAttemptAt.has_value());
  EXPECT_EQ(got->Note, "truncated_10_parts");
  // An empty CloudID is stored as NULL, which is why two rows without a cloud id do not collide on
  // the unique index below.
  EXPECT_EQ(RawQuery("SELECT cloud_id FROM messages"), "NULL|");

  Message changed = *got;
  changed.CloudID = "c-1";
  changed.Status = "sent";
  changed.Price = "0.07";
  changed.Attempts = 2;
  changed.MaybeSent = true;
  // Body and Note are changed here, but the reads below show Update leaves both at their inserted
  // values while status, price, attempts, MaybeSent and the next attempt change.
  changed.Body = "edited";  // never written by Update
  changed.Note = "edited";
  changed.NextAttemptAt = base::FromUnixMillis(5);
  ASSERT_TRUE(s->Update(ctx_, changed));
  auto after = s->ByCloudID(ctx_, "c-1");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Body, "hello");
  EXPECT_EQ(after->Note, "truncated_10_parts");
  EXPECT_EQ(after->Status, "sent");
  EXPECT_TRUE(after->MaybeSent);
  EXPECT_EQ(after->Attempts, 2);
  EXPECT_EQ(after->NextAttemptAt, base::FromUnixMillis(5));

  Message ghost = changed;
  // No row has this id, so Update returns the kNotFound error with its exact text, and Get and
  // ByCloudID report the same kind for ids that do not exist.
  ghost.LocalID = 999;
  auto st = s->Update(ctx_, ghost);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kNotFound));
  EXPECT_EQ(st.error().Text(), "store: not found");
  EXPECT_TRUE(s->Get(ctx_, 999).error().Is(kNotFound));
  EXPECT_TRUE(s->ByCloudID(ctx_, "nope").error().Is(kNotFound));
}

TEST_F(StoreTest, ConstraintsOnCloudIdAndSource) {
  auto s = OpenOrDie();
  ASSERT_TRUE(s);
  Message a = NewMessage(), b = NewMessage();
  ASSERT_TRUE(s->Insert(ctx_, a));
  ASSERT_TRUE(s->Insert(ctx_, b));  // two empty cloud ids coexist
  a.CloudID = b.CloudID = "same";
  ASSERT_TRUE(s->Update(ctx_, a));
  // The second row taking a cloud id already in use fails with SQLite's UNIQUE constraint message
  // passed through.
  auto dup = s->Update(ctx_, b);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().Text().find("UNIQUE constraint failed"), std::string::npos);

  // The writer skips SQLite's checks for the sources it knows the schema allows: both lists must
  // agree, the schema may have no other CHECK, every allowed source goes in, and any other fails
  // with SQLite's error every time, with good rows still going in between.
  std::string check = "CHECK (source IN (";
  for (std::string_view src : internal::kCheckedSources) {
    // The comma is left out only before the first entry, so for the sources rest and get the text
    // is "CHECK (source IN ('rest','get'))", in exactly the schema's spelling.
    check += fmt::format("{}'{}'", check.ends_with('(') ? "" : ",", src);
  }
  check += "))";
  {
    sqlite3* db = nullptr;
    // Opened read-only so inspecting the schema cannot change the file while the store holds it
    // open.
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT group_concat(sql, ';') FROM sqlite_master "
                                 "WHERE sql IS NOT NULL",
                                 -1, &q, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    const std::string schema = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
    EXPECT_NE(schema.find(check), std::string::npos) << check;
    std::string upper = schema;
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // With the whole schema uppercased, equal first and last positions of "CHECK" mean it appears
    // exactly once, the once already required by the find above.
    EXPECT_EQ(upper.find("CHECK"), upper.rfind("CHECK")) << "a second CHECK in the schema";
    sqlite3_finalize(q);
    sqlite3_close(db);
  }
  // Rejects (a wrong case, a trailing space, the empty string, unknown names) are mixed with
  // allowed sources, and "fax" comes twice, so a failure after good rows is checked as well as one
  // before them.
  for (const char* source : {"fax", "REST", "rest ", "", "rest", "get", "smtp", "fax", "mqtt", "dsm",
                             "ui", "ui2"}) {
    Message m = NewMessage();
    m.Source = source;
    auto st = s->Insert(ctx_, m);
    // allowed is computed from the same list the writer uses, so the expectations follow that list
    // if it changes.
    const bool allowed = std::ranges::find(internal::kCheckedSources, m.Source) !=
                         std::ranges::end(internal::kCheckedSources);
    ASSERT_EQ(st.has_value(), allowed) << '"' << source << '"';
    if (!allowed) {
      EXPECT_NE(st.error().Text().find("CHECK constraint failed"), std::string::npos);
    } else {
      EXPECT_EQ(s->Get(ctx_, m.LocalID)->Source, source);
    }
  }
}

TEST_F(StoreTest, DueForRetrySelectsByTimeAndExpiry) {
  auto s = OpenOrDie();
  ASSERT_TRUE(s);
  base::Instant now = base::FromUnixMillis(1714564800000);
  // Offsets are seconds relative to now; nullopt leaves the field absent.
  auto add = [&](std::string status, std::optional<int64_t> next, std::optional<int64_t> expires) {
    Message m = NewMessage();
    m.Status = std::move(status);
    if (next) m.NextAttemptAt = now + std::chrono::seconds(*next);
    if (expires) m.ExpiresAt = now + std::chrono::seconds(*expires);
    EXPECT_TRUE(s->Insert(ctx_, m));
    return m.LocalID;
  };
  int64_t no_time = add("queued_local", std::nullopt, std::nullopt);
  int64_t due = add("queued_local", -1, std::nullopt);
  add("queued_local", 60, std::nullopt);                 // not yet due
  int64_t expired = add("queued_local", 60, -1);         // future attempt, but expired
  add("sent", std::nullopt, std::nullopt);               // not local
  // A next attempt equal to now counts as due, so the due test includes equality.
  int64_t exactly_now = add("queued_local", 0, std::nullopt);

  auto rows = s->DueForRetry(ctx_, now, 50);
  ASSERT_TRUE(rows);
  std::vector<int64_t> ids;
  for (auto& m : *rows) ids.push_back(m.LocalID);
  // Rows come back oldest first; the not-yet-due row and the sent row are left out, while
  // CountQueuedLocal counts all five queued_local rows whatever their times.
  EXPECT_EQ(ids, (std::vector<int64_t>{no_time, due, expired, exactly_now}));
  EXPECT_EQ(s->DueForRetry(ctx_, now, 2)->size(), 2u);
  EXPECT_EQ(*s->CountQueuedLocal(ctx_), 5);
}

TEST_F(StoreTest, CountsOpenAndInFlight) {
  auto s = OpenOrDie();
  ASSERT_TRUE(s);
  int n = 0;
  // Only queued_local gets no cloud id; the others get c0 to c4, distinct so the unique index
  // accepts them.
  for (std::string st : {"queued", "dispatched", "sent", "delivered", "failed", "queued_local"}) {
    Message m = NewMessage();
    m.Status = st;
    if (st != "queued_local") m.CloudID = "c" + std::to_string(n++);
    ASSERT_TRUE(s->Insert(ctx_, m));
  }
  // Delivered, failed and queued_local count in neither total, and sent counts as open but not in
  // flight.
  EXPECT_EQ(*s->CountOpenCloud(ctx_), 3);  // queued, dispatched, sent
  EXPECT_EQ(*s->CountInFlight(ctx_), 2);   // queued, dispatched
}

TEST_F(StoreTest, SearchEscapesLikeAndFiltersStatus) {
  auto s = OpenOrDie();
  ASSERT_TRUE(s);
  struct Row {
    std::string body, status;
  };
  // The bodies are chosen so that unescaped LIKE wildcards would over-match: "50%" would also find
  // "500 apples", "a_b" would find "axb", and the backslash checks that the escape character
  // itself is escaped.
  for (Row r : std::vector<Row>{{"50% off", "sent"},
                                {"500 apples", "failed"},
                                {"a_b", "expired"},
                                {"axb", "failed"},
                                {"back\\slash", "sent"},
                                {"GROSS", "sent"}}) {
    Message m = NewMessage(r.body);
    m.Status = r.status;
    ASSERT_TRUE(s->Insert(ctx_, m));
  }
  // The limit of 100 exceeds the six rows, so total must equal the number returned.
  auto bodies = [&](std::string text, std::vector<std::string> statuses = {}) {
    auto r = s->Search(ctx_, text, statuses, 100, 0);
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    for (auto& m : r->messages) out.push_back(m.Body);
    EXPECT_EQ(r->total, static_cast<int64_t>(out.size()));
    return out;
  };
  EXPECT_EQ(bodies("50%"), std::vector<std::string>{"50% off"});
  EXPECT_EQ(bodies("a_b"), std::vector<std::string>{"a_b"});
  EXPECT_EQ(bodies("\\"), std::vector<std::string>{"back\\slash"});
  EXPECT_EQ(bodies("gross"), std::vector<std::string>{"GROSS"});
  // Whitespace-only text matches all six rows, including bodies with no space in them, so it acts
  // like no text; GROSS, inserted last, comes first.
  EXPECT_EQ(bodies("  ").size(), 6u);  // newest first
  EXPECT_EQ(bodies("  ").front(), "GROSS");
  // Newest first among failed and expired: axb was inserted fourth, a_b third and 500 apples
  // second.
  EXPECT_EQ(bodies("", {"failed", "expired"}), (std::vector<std::string>{"axb", "a_b", "500 apples"}));
  // Every row has the receiver NewMessage sets, so a prefix of it matches everything, just as
  // empty text does.
  EXPECT_EQ(bodies("+4917"), bodies(""));  // the receiver is searched too

  // With limit 2 and offset 1 the newest row, GROSS, is skipped, so back\slash comes first; total
  // still counts all six matches.
  auto page = s->Search(ctx_, "", {}, 2, 1);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 6);
  ASSERT_EQ(page->messages.size(), 2u);
  EXPECT_EQ(page->messages[0].Body, "back\\slash");
}

TEST_F(StoreTest, SearchLowersTextAndColumnsAlikeWhateverTheLocale) {
  auto s = OpenOrDie();
  ASSERT_TRUE(s);
  for (const char* body : {"Überweisung erhalten", "ÄRGER", "INFO: disk full", "nothing"}) {
    Message m = NewMessage(body);
    ASSERT_TRUE(s->Insert(ctx_, m));
  }
  // A Turkish process locale lowers "I" to a dotless "ı"; searches must not depend on it.
  UErrorCode err = U_ZERO_ERROR;
  icu::Locale before = icu::Locale::getDefault();
  icu::Locale::setDefault(icu::Locale("tr", "TR"), err);
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"Überweisung", "Überweisung erhalten"},
      {"überweisung", "Überweisung erhalten"},
      {"ÜBERWEISUNG", "Überweisung erhalten"},
      {"ärger", "ÄRGER"},
      {"INFO", "INFO: disk full"},
      {"info", "INFO: disk full"},
  };
  for (const Case& c : cases) {
    auto r = s->Search(ctx_, c.text, {}, 10, 0);
    ASSERT_TRUE(r);
    // Exactly one hit per case: the Ü and Ä cases show the lowering handles non-ASCII letters, and
    // the INFO cases show it does not follow the default locale.
    ASSERT_EQ(r->messages.size(), 1u) << c.text;
    EXPECT_EQ(r->messages[0].Body, c.want) << c.text;
  }
  icu::Locale::setDefault(before, err);
}

TEST_F(StoreTest, EveryOperationFailsCleanlyAfterClose) {
  auto s = OpenOrDie();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Close());
  Message m = NewMessage();
  // The id gives Update a row to target, and Update must still fail on a closed store; the Close
  // at the end shows that closing twice is an error too.
  m.LocalID = 1;
  EXPECT_EQ(s->Get(ctx_, 1).error().Text(), "store: closed");
  EXPECT_FALSE(s->ByCloudID(ctx_, "x"));
  EXPECT_FALSE(s->DueForRetry(ctx_, base::SystemNow(), 10));
  EXPECT_FALSE(s->Search(ctx_, "", {}, 10, 0));
  EXPECT_FALSE(s->Insert(ctx_, m));
  EXPECT_FALSE(s->Update(ctx_, m));
  EXPECT_FALSE(s->GetKV(ctx_, "k"));
  EXPECT_FALSE(s->SetKV(ctx_, "k", "v"));
  EXPECT_FALSE(s->CountQueuedLocal(ctx_));
  EXPECT_FALSE(s->Close());
}

TEST_F(StoreTest, WriteAheadLogShrinksBackAfterItGrew) {
  // durable is off because thousands of single-row commits would each sync the disk.
  auto s = Store::Open(path_, {.durable = false});
  ASSERT_TRUE(s) << s.error().Text();
  auto insert = [&](int n) {
    for (int i = 0; i < n; ++i) {
      // Rows of 3000 bytes: 2500 of them are about 7.5 MB, well past kWalSizeLimit of 4 MiB
      // (4194304 bytes).
      Message m = NewMessage(std::string(3000, 'a' + static_cast<char>(i % 26)));
      ASSERT_TRUE((*s)->Insert(ctx_, m));
    }
  };
  std::string wal = path_ + "-wal";
  {
    // An open read keeps every checkpoint from finishing, so the log grows past the limit.
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &reader), SQLITE_OK);
    // sqlite3_exec runs both statements, leaving an open read transaction whose snapshot keeps the
    // log from being reset.
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM messages;", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    insert(2500);
    EXPECT_GT(static_cast<int64_t>(fs::file_size(wal)), Store::kWalSizeLimit);
    // Committing releases the snapshot so later checkpoints can finish.
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
  }
  // Enough for the next checkpoint to run and finish; the write after it starts the log over.
  insert(1500);
  // The file size itself drops back under the limit, so the log is cut back when it restarts, not
  // merely reused at its grown size.
  EXPECT_LE(static_cast<int64_t>(fs::file_size(wal)), Store::kWalSizeLimit);
}

TEST_F(StoreTest, CancelledContextIsRefused) {
  auto s = OpenOrDie();
  ASSERT_TRUE(s);
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancelled before the call, so the row is never written and Insert reports kCanceled.
  cancel.Cancel();
  Message m = NewMessage();
  auto st = s->Insert(ctx, m);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kCanceled));
}

TEST_F(StoreTest, ConcurrentWritersNeverOverlap) {
  auto opened = Store::Open(path_, {.durable = false});
  ASSERT_TRUE(opened);
  auto& s = *opened;
  std::vector<std::jthread> threads;
  // 8 threads each insert 50 rows and mark them sent, so 400 sent rows are expected; an ASSERT
  // failing inside a thread ends only that lambda.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        Message m = NewMessage();
        ASSERT_TRUE(s->Insert(ctx_, m));
        m.Status = "sent";
        ASSERT_TRUE(s->Update(ctx_, m));
        ASSERT_TRUE(s->Get(ctx_, m.LocalID));
      }
    });
  }
  // Destroying the jthreads joins them all before the count is taken.
  threads.clear();
  auto all = s->Search(ctx_, "", {"sent"}, 1000, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->total, 400);
}

// A write's completion may be what lets the owner close and destroy the store: the thread that
// queued the write must be out of the store by then. (A submitter still inside the wake-up of
// the writer shows under ThreadSanitizer as a race with the store's destruction.)
TEST_F(StoreTest, StoreMayGoAwayAsSoonAsAWriteCompletes) {
  for (int i = 0; i < 3; ++i) {
    auto s = OpenOrDie();
    ASSERT_TRUE(s);
    Message m = NewMessage();
    std::promise<bool> stored;
    std::thread submitter([&] {
      // The callback runs on the writer thread; fulfilling the promise is what lets the main
      // thread destroy the store while the submitter may still be returning from InsertAsync.
      s->InsertAsync(ctx_, m, [&](base::Status st) { stored.set_value(st.has_value()); });
    });
    EXPECT_TRUE(stored.get_future().get());
    // The store is destroyed before the submitter is joined, the order this test depends on; three
    // rounds give a late submitter more chances to show up.
    s.reset();
    submitter.join();
  }
}

}  // namespace
}  // namespace vantrel::store
