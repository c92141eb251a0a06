#include "store/writer.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <numeric>

#include "store/store.hpp"

namespace vantrel::store::internal {
namespace {

using Clock = std::chrono::steady_clock;

int OnWalCommit(void* arg, sqlite3*, const char*, int pages) {
  *static_cast<int*>(arg) = pages;
  return SQLITE_OK;
}

}  // namespace

Writer::Writer(Conn conn) : conn_(std::move(conn)) {
  // Our own hook replaces SQLite's automatic checkpoint, which would run inside a commit and hold
  // back the callers of that batch; the loop checkpoints after releasing them instead.
  sqlite3_wal_hook(conn_.Db(), OnWalCommit, &wal_pages_);
  // The messages table's one CHECK (on source) makes SQLite build a temporary b-tree for every
  // insert. Rows with a source it allows skip it; the others are inserted with it on (Insert).
  // This holds only while that is the schema's one CHECK: StoreTest.ConstraintsOnCloudIdAndSource
  // fails when a migration adds another or changes the list.
  checks_off_ = conn_.Exec("PRAGMA ignore_check_constraints=ON").has_value();
  thread_ = std::thread([this] { Loop(); });
}

Writer::~Writer() { (void)Stop(); }

void Writer::Submit(WriteOp op) {
  {
    std::lock_guard lock(mu_);
    if (!stop_) {
      // The writer waits only on an empty queue; a busy writer looks at the queue before it
      // waits. Notified under the lock: once the write completes, the store may be closed and
      // destroyed at once, and must not find this thread still inside notify_one.
      bool was_empty = queue_.empty();
      queue_.push_back(std::move(op));
      if (was_empty) {
        cv_.notify_one();
      }
      return;
    }
  }
  op.done(base::Fail(ClosedError()));
}

base::Status Writer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      return close_status_;
    }
    stop_ = stopped_ = true;
  }
  cv_.notify_one();
  thread_.join();
  close_status_ = conn_.Close();
  return close_status_;
}

WriteStats Writer::Stats() const {
  std::lock_guard lock(mu_);
  WriteStats s = stats_;
  s.pending = static_cast<int64_t>(queue_.size());
  return s;
}

void Writer::Loop() {
  std::vector<WriteOp> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) {
        return;  // stopping, and everything queued before the stop is written
      }
      if (queue_.size() <= kMaxBatch) {
        batch.swap(queue_);
      } else {
        auto end = queue_.begin() + kMaxBatch;
        batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(end));
        queue_.erase(queue_.begin(), end);
      }
    }
    size_t taken = RunBatch(batch);
    {
      std::lock_guard lock(mu_);
      // Rows left over by the time bound go first into the next batch.
      queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin() + static_cast<ptrdiff_t>(taken)),
                    std::make_move_iterator(batch.end()));
      stats_.writes += static_cast<int64_t>(taken);
      stats_.batches += 1;
    }
    batch.resize(taken);
    for (WriteOp& op : batch) {
      base::Status st;
      if (op.err) {
        st = base::Fail(std::move(*op.err));
      } else if (op.kind == WriteOp::Kind::kInsert) {
        op.msg->LocalID = op.new_id;
      }
      op.done(std::move(st));
    }
    batch.clear();
    if (wal_pages_ < checkpointed_pages_) {
      checkpointed_pages_ = 0;  // the WAL was started over
    }
    if (wal_pages_ - checkpointed_pages_ >= kCheckpointPages) {
      Checkpoint();
    }
  }
}

base::Status Writer::Step(std::string_view sql) {
  auto st = conn_.Prepare(sql);
  if (!st) {
    return base::Fail(st.error());
  }
  Reset reset(*st);
  int rc = sqlite3_step(*st);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    return base::Fail(DbError(conn_.Db()));
  }
  return {};
}

size_t Writer::RunBatch(std::vector<WriteOp>& ops) {
  const Clock::time_point deadline = Clock::now() + kMaxApply;
  size_t taken = ops.size();
  std::vector<size_t> todo(taken);
  std::iota(todo.begin(), todo.end(), size_t{0});
  bool first_round = true;
  for (;;) {
    if (auto st = Step("BEGIN IMMEDIATE"); !st) {
      for (size_t i : todo) {
        ops[i].err = st.error();
      }
      return taken;
    }
    std::vector<size_t> applied;
    applied.reserve(todo.size());
    bool dropped = false;
    for (size_t k = 0; k < todo.size(); ++k) {
      size_t i = todo[k];
      if (first_round && k > 0 && Clock::now() > deadline) {
        taken = i;  // todo is still 0..n-1 here
        break;
      }
      if (auto st = ApplyOne(ops[i]); !st) {
        ops[i].err = st.error();
        if (sqlite3_get_autocommit(conn_.Db()) != 0) {
          // SQLite ended the whole transaction (e.g. RAISE(ROLLBACK)): the rows applied so far
          // are gone with it. Apply them and the rest again in a new one; each round drops at
          // least the failing row, so this ends.
          applied.insert(applied.end(), todo.begin() + static_cast<ptrdiff_t>(k) + 1, todo.end());
          todo = std::move(applied);
          dropped = true;
          break;
        }
        continue;
      }
      applied.push_back(i);
    }
    first_round = false;
    if (dropped) {
      if (todo.empty()) {
        return taken;
      }
      continue;
    }
    if (auto st = Step("COMMIT"); !st) {
      for (size_t i : applied) {
        ops[i].err = st.error();
      }
      if (sqlite3_get_autocommit(conn_.Db()) == 0) {
        (void)Step("ROLLBACK");
      }
    }
    return taken;
  }
}

base::Status Writer::ApplyOne(WriteOp& op) {
  if (auto e = op.ctx.Err()) {
    return base::Fail(*e);
  }
  // Every write is one statement, and SQLite undoes a failed statement's own changes (or, for
  // an interrupt or a RAISE(ROLLBACK), the whole transaction, which RunBatch sees): a failing row
  // leaves its neighbours as they were without a savepoint of its own.
  return Apply(op);
}

base::Status Writer::Apply(WriteOp& op) {
  sqlite3* db = conn_.Db();
  switch (op.kind) {
    case WriteOp::Kind::kInsert:
      return Insert(op);
    case WriteOp::Kind::kUpdate: {
      auto st = conn_.Prepare(kUpdateSQL);
      if (!st) {
        return base::Fail(st.error());
      }
      Reset reset(*st);
      BindUpdate(*st, *op.msg);
      if (sqlite3_step(*st) != SQLITE_DONE) {
        return base::Fail(DbError(db));
      }
      if (sqlite3_changes(db) == 0) {
        return base::Fail(NotFoundError());
      }
      return {};
    }
    case WriteOp::Kind::kSetKV: {
      auto st = conn_.Prepare(kSetKVSQL);
      if (!st) {
        return base::Fail(st.error());
      }
      Reset reset(*st);
      BindText(*st, 1, *op.key);
      BindText(*st, 2, *op.value);
      if (sqlite3_step(*st) != SQLITE_DONE) {
        return base::Fail(DbError(db));
      }
      return {};
    }
  }
  return {};
}

base::Status Writer::Insert(WriteOp& op) {
  // Any source but the allowed ones meets SQLite's own check and fails with SQLite's own error.
  // Switching checks costs preparing the cached statements again, which only such rows pay.
  const bool check = checks_off_ && std::ranges::find(kCheckedSources, op.msg->Source) ==
                                        std::ranges::end(kCheckedSources);
  if (check) {
    if (auto st = conn_.Exec("PRAGMA ignore_check_constraints=OFF"); !st) {
      return st;
    }
  }
  base::Status result;
  sqlite3* db = conn_.Db();
  if (auto st = conn_.Prepare(kInsertSQL); !st) {
    result = base::Fail(st.error());
  } else {
    Reset reset(*st);
    BindInsert(*st, *op.msg);
    if (sqlite3_step(*st) != SQLITE_DONE) {
      result = base::Fail(DbError(db));
    } else {
      op.new_id = sqlite3_last_insert_rowid(db);
    }
  }
  if (check) {
    checks_off_ = conn_.Exec("PRAGMA ignore_check_constraints=ON").has_value();
  }
  return result;
}

void Writer::Checkpoint() {
  // Passive: never waits for readers; what it cannot copy now is copied by a later one.
  sqlite3_wal_checkpoint_v2(conn_.Db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  checkpointed_pages_ = wal_pages_;
  std::lock_guard lock(mu_);
  ++stats_.checkpoints;
}

}  // namespace vantrel::store::internal
