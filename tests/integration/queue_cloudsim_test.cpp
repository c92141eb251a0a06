// The queue and the status sync over real HTTP against the cloud simulator on loopback, with its
// connection and answer faults. The simulator and the queue share one test clock, so message
// schedules and retry times move only when the test says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "cloudsim/sim.hpp"
#include "cloudsync/syncer.hpp"
#include "config/holder.hpp"
#include "net/curl_client.hpp"
#include "queue/queue.hpp"
#include "store/store.hpp"

namespace vantrel::queue {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

class Clock {
 public:
  base::Instant Now() const { return base::FromUnixMillis(ms_.load()); }
  void Advance(std::chrono::milliseconds d) { ms_ += d.count(); }
  base::NowFn Fn() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<int64_t> ms_{1714564800000};
};

struct Gateway {
  explicit Gateway(std::string mode = "hours", std::chrono::milliseconds submit_timeout = 500ms)
      : sim(SimOptions()) {
    auto url = sim.Start();
    EXPECT_TRUE(url.has_value());
    dir = std::filesystem::temp_directory_path() /
          ("vantrel-queue-it-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::create_directories(dir);
    auto opened = store::Store::Open((dir / "vantrel.db").string());
    EXPECT_TRUE(opened.has_value());
    st = std::move(*opened);
    config::Config c;
    c.CloudURL = url.value_or("");
    c.APIKey = "sim-key";
    c.LocalToken = config::NewLocalToken();
    c.QueueMode = std::move(mode);
    holder = std::make_unique<config::Holder>(kv, c);
    net::ClientOptions co;
    // A hung cloud ends the retry loop's attempt after this (and a submission's, when shorter).
    co.timeout = std::max<std::chrono::milliseconds>(1s, submit_timeout);
    co.use_env_proxy = false;
    Options o;
    o.http = std::make_shared<net::CurlClient>(co);
    o.now = clock.Fn();
    o.submit_timeout = submit_timeout;
    q = Queue::New(*st, *holder, "it", o);
  }
  ~Gateway() {
    q.reset();
    st.reset();
    sim.Stop();
    std::filesystem::remove_all(dir);
  }
  cloudsim::Options SimOptions() {
    cloudsim::Options o;
    o.now = clock.Fn();
    return o;
  }
  void Fault(cloudsim::FaultKind kind, int status = 503, bool apply = false, std::string route = "send") {
    cloudsim::Fault f;
    f.kind = kind;
    f.route = std::move(route);
    f.status = status;
    f.apply = apply;
    if (status == 429) {
      f.code = "rate_limited";
    }
    ASSERT_TRUE(sim.SetFault(f).has_value());
  }
  std::vector<store::Message> All() {
    auto r = st->Search(ctx, "", {}, 1000, 0);
    EXPECT_TRUE(r.has_value());
    return r ? r->messages : std::vector<store::Message>{};
  }

  static inline int counter = 0;
  base::Context ctx = base::Context::Background();
  Clock clock;
  cloudsim::Sim sim;
  std::filesystem::path dir;
  std::unique_ptr<store::Store> st;
  store::MemKV kv;
  std::unique_ptr<config::Holder> holder;
  std::unique_ptr<Queue> q;
};

struct FaultCase {
  const char* name;
  cloudsim::FaultKind kind;
  int status;
  bool apply;  // the cloud took the message before the fault answered
};

const FaultCase kFaults[] = {
    {"refused", cloudsim::FaultKind::kRefuse, 0, false},
    {"hangs", cloudsim::FaultKind::kHang, 0, false},
    {"drops after reading", cloudsim::FaultKind::kDrop, 0, false},
    {"drops after taking it", cloudsim::FaultKind::kDrop, 0, true},
    {"answers 429", cloudsim::FaultKind::kStatus, 429, false},
    {"answers 503", cloudsim::FaultKind::kStatus, 503, false},
    {"answers 500 after taking it", cloudsim::FaultKind::kStatus, 500, true},
};

TEST(QueueCloudsimTest, FaultyCloudNeverLosesOrDuplicatesAMessage) {
  for (const auto& c : kFaults) {
    SCOPED_TRACE(c.name);
    Gateway g;
    g.Fault(c.kind, c.status, c.apply);
    std::vector<int64_t> ids;
    for (int i = 0; i < 3; ++i) {
      SubmitResult r = g.q->Submit(g.ctx, "+4915112345678", "hello " + std::to_string(i), "rest");
      ASSERT_FALSE(r.error.has_value()) << r.error->Text();
      EXPECT_EQ(r.message.Status, "queued_local");
      ids.push_back(r.message.LocalID);
    }
    // The cloud stays bad for one more pass, then comes back.
    g.clock.Advance(15s);
    g.q->RetryDue(g.ctx);
    ASSERT_TRUE(g.sim.ClearFault().has_value());
    g.clock.Advance(30s);
    g.q->RetryDue(g.ctx);

    for (int64_t id : ids) {
      auto m = g.st->Get(g.ctx, id);
      ASSERT_TRUE(m.has_value());
      EXPECT_NE(m->Status, "queued_local");
      EXPECT_FALSE(m->CloudID.empty());
      EXPECT_EQ(m->Attempts, 3);
    }
    cloudsim::Stats s = g.sim.GetStats();
    EXPECT_EQ(s.messages, 3);
    EXPECT_EQ(s.IdempotencyKeys(), 3);
    for (int64_t id : ids) {
      EXPECT_GE(s.key_requests[g.q->IdempotencyKey(id)], 1) << id;
    }
  }
}

// The cloud took the message but its outcome could not be written (a full disk): the caller is
// told it was accepted, not given an error it would answer by submitting it again under a new
// key; the retry loop writes the outcome once it can, under the same key.
TEST(QueueCloudsimTest, AnUnwrittenOutcomeIsNotReportedAsAFailure) {
  Gateway g;
  auto exec = [&](const char* sql) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open((g.dir / "vantrel.db").c_str(), &h), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(h, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
  };
  exec("CREATE TRIGGER full BEFORE UPDATE ON messages BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  SubmitResult r = g.q->Submit(g.ctx, "+4915112345678", "hi", "rest");
  ASSERT_FALSE(r.error.has_value()) << r.error->Text();
  EXPECT_FALSE(r.message.CloudID.empty());
  EXPECT_EQ(g.st->Get(g.ctx, r.message.LocalID)->Status, "queued_local");

  exec("DROP TRIGGER full");
  g.clock.Advance(15s);
  g.q->RetryDue(g.ctx);
  auto m = g.st->Get(g.ctx, r.message.LocalID);
  ASSERT_TRUE(m.has_value());
  EXPECT_NE(m->Status, "queued_local");
  EXPECT_EQ(m->CloudID, r.message.CloudID);
  cloudsim::Stats s = g.sim.GetStats();
  EXPECT_EQ(s.messages, 1);
  EXPECT_EQ(s.IdempotencyKeys(), 1);
}

TEST(QueueCloudsimTest, OffModeTellsWhetherTheSendMayHaveArrived) {
  struct Case {
    const char* name;
    cloudsim::FaultKind kind;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"refused", cloudsim::FaultKind::kRefuse, 0, "cloud_unreachable"},
      {"dropped", cloudsim::FaultKind::kDrop, 0, "send_unknown"},
      {"hung", cloudsim::FaultKind::kHang, 0, "send_unknown"},
      {"429", cloudsim::FaultKind::kStatus, 429, "cloud_unreachable"},
      {"503", cloudsim::FaultKind::kStatus, 503, "send_unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway g("off");
    g.Fault(c.kind, c.status);
    SubmitResult r = g.q->Submit(g.ctx, "+4915112345678", "hi", "rest");
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.message.Status, "failed");
    EXPECT_EQ(r.message.ErrorCode, c.code);
    EXPECT_EQ(g.st->Get(g.ctx, r.message.LocalID)->ErrorCode, c.code);
  }
}

TEST(QueueCloudsimTest, LostAnswerIsRecoveredWithTheCurrentState) {
  Gateway g;
  cloudsim::Fault f;
  f.kind = cloudsim::FaultKind::kDrop;
  f.route = "send";
  f.apply = true;
  f.times = 1;
  ASSERT_TRUE(g.sim.SetFault(f).has_value());
  SubmitResult r = g.q->Submit(g.ctx, "+4915112345678", "hi", "rest");
  ASSERT_EQ(r.message.Status, "queued_local");
  ASSERT_TRUE(r.message.MaybeSent);
  g.clock.Advance(15s);  // the cloud delivered it meanwhile
  g.q->RetryDue(g.ctx);
  auto m = g.st->Get(g.ctx, r.message.LocalID);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Status, "delivered");
  EXPECT_EQ(g.sim.GetStats().messages, 1);
}

TEST(QueueCloudsimTest, SyncFollowsTheCloudUntilNothingIsOpen) {
  Gateway g;
  cloudsync::Syncer sync(cloudsync::Options{.kv = g.kv, .store = *g.st, .config = *g.holder,
                                            .queue = *g.q, .interval = 30s, .page_size = 500,
                                            .max_pages = 20});
  std::vector<std::string> told;
  auto unsub = g.q->Subscribe([&](store::Message m) { told.push_back(m.Status); });
  SubmitResult r = g.q->Submit(g.ctx, "+4915112345678", "hi", "rest");
  ASSERT_FALSE(r.error.has_value());
  ASSERT_EQ(r.message.Status, "queued");

  g.clock.Advance(250ms);  // dispatched, then sent
  ASSERT_TRUE(sync.SyncOnce(g.ctx).has_value());
  EXPECT_EQ(g.st->Get(g.ctx, r.message.LocalID)->Status, "sent");

  // A cursor the cloud no longer knows: the same run starts again from the beginning.
  ASSERT_TRUE(g.kv.SetKV(g.ctx, "sync_cursor", "forgotten").has_value());
  g.clock.Advance(1s);
  ASSERT_TRUE(sync.SyncOnce(g.ctx).has_value());
  EXPECT_EQ(g.st->Get(g.ctx, r.message.LocalID)->Status, "delivered");
  EXPECT_NE(g.kv.GetKV(g.ctx, "sync_cursor")->value_or("forgotten"), "forgotten");

  int64_t lists = g.sim.GetStats().Requests("list");
  ASSERT_TRUE(sync.SyncOnce(g.ctx).has_value());  // nothing open: no request
  EXPECT_EQ(g.sim.GetStats().Requests("list"), lists);
  EXPECT_THAT(told, ::testing::ElementsAre("queued_local", "queued", "sent", "delivered"));
  unsub();
}

// Steps of a submission go on on the curl thread, yet the caller (an I/O thread, whose socket
// is not safe elsewhere) always resumes on its own executor: after the cloud's answer, after a
// refused connection, after a message that never reached the store.
TEST(QueueCloudsimTest, SubmitAsyncResumesTheCallerOnItsOwnExecutor) {
  struct Case {
    const char* name;
    const char* receiver;
    bool refuse;
    const char* status;  // empty: refused by validation
  };
  const Case cases[] = {
      {"answered", "+4915112345678", false, "queued"},
      {"connection refused", "+4915112345678", true, "queued_local"},
      {"invalid number", "12", false, ""},
  };
  // Made before the gateway, so that it goes after it: the store's writer and the curl thread
  // post into it, and may still be inside that post when the test ends.
  asio::io_context io(1);
  Gateway g;
  auto work = asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refuse) {
      g.Fault(cloudsim::FaultKind::kRefuse);
    }
    std::promise<std::pair<SubmitResult, std::thread::id>> done;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      SubmitResult r = co_await g.q->SubmitAsync(g.ctx, c.receiver, "hello", "rest", "");
      done.set_value({std::move(r), std::this_thread::get_id()});
    }, asio::detached);
    auto [r, thread] = done.get_future().get();
    EXPECT_EQ(thread, io_thread.get_id());
    EXPECT_EQ(r.message.Status, c.status);
    ASSERT_TRUE(g.sim.ClearFault().has_value());
  }
  work.reset();
  io_thread.join();
}

// At shutdown a submission waiting for a hung cloud is answered at once rather than when its
// own limit ends (the inputs would have cut its caller off by then, who would send it again).
TEST(QueueCloudsimTest, InterruptAnswersWaitingSubmissionsAtOnce) {
  struct Case {
    const char* mode;
    const char* status;
    bool error;  // queue mode "off" fails it, as when the cloud is away
  };
  for (const Case& c : {Case{"hours", "queued_local", false}, Case{"off", "failed", true}}) {
    SCOPED_TRACE(c.mode);
    Gateway g(c.mode, 60s);
    g.Fault(cloudsim::FaultKind::kHang);
    auto waiting = std::async(std::launch::async, [&] {
      return g.q->Submit(g.ctx, "+4915112345678", "hi", "rest");
    });
    for (int i = 0; i < 500 && g.sim.GetStats().Requests("send") == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(g.sim.GetStats().Requests("send"), 1);
    g.q->Interrupt();
    // Far below the attempt's own 60 s: without the interruption this would not be ready.
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    SubmitResult r = waiting.get();
    EXPECT_EQ(r.error.has_value(), c.error);
    EXPECT_EQ(r.message.Status, c.status);
    auto stored = g.st->Get(g.ctx, r.message.LocalID);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->Status, c.status);
    EXPECT_TRUE(stored->MaybeSent);  // the hung cloud had the request

    // Later submissions are stored and answered without going to the cloud.
    SubmitResult late = g.q->Submit(g.ctx, "+4915112345679", "late", "rest");
    EXPECT_EQ(late.message.Status, c.status);
    EXPECT_FALSE(late.message.MaybeSent);
    EXPECT_EQ(g.sim.GetStats().Requests("send"), 1);
  }
}

}  // namespace
}  // namespace vantrel::queue
