// The queue: validates and stores every submitted message, sends it to the cloud at once, keeps
// what did not get through for the retry loop, writes status changes the cloud reports, and tells
// subscribers about every stored change. Thread-safe: submitters, the retry loop and the status
// sync call it at the same time. No lock is held while the cloud or a subscriber is called. A
// submission is one coroutine (SubmitAsync) that awaits the store's commit and the cloud's answer
// without holding a thread; Submit runs the same coroutine on the calling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/thread_annotations.hpp"
#include "base/time.hpp"
#include "cloud/client.hpp"
#include "cloudsync/applier.hpp"
#include "config/holder.hpp"
#include "net/http_client.hpp"
#include "queue/async_submitter.hpp"
#include "queue/errors.hpp"
#include "queue/submitter.hpp"
#include "store/store.hpp"

namespace vantrel::queue {

using Duration = std::chrono::milliseconds;

inline constexpr Duration kDefaultEvery{15000};
inline constexpr Duration kDefaultMaxBack{300000};
inline constexpr Duration kDefaultSubmitTimeout{10000};
inline constexpr int64_t kBatchSize = 50;
inline constexpr int kMaxBatches = 20;
// Changed messages of a cloud page that go to the store together (ApplyCloudPage).
inline constexpr size_t kApplyRun = 64;
// A message that may have reached the cloud is given up this long after its creation.
inline constexpr Duration kMaybeSentGiveUp{23LL * 3600 * 1000};

// Whether a failed send may succeed when repeated: the cloud client's rule, and an
// "idempotency_in_progress" answer whatever its status.
bool Retryable(const base::Error& err);

// every, doubled per further attempt, capped at max_back: 15, 30, 60, 120, 240, 300 s ...
Duration Backoff(Duration every, Duration max_back, int64_t attempts);

// The optional parts of a queue; zero or absent values take the defaults.
struct Options {
  std::shared_ptr<net::HttpClient> http;  // absent: the cloud client's default (30 s limit)
  base::NowFn now;                        // absent: the system clock
  Duration every{0};                      // retry period
  Duration max_back{0};                   // ceiling of the retry delay
  Duration submit_timeout{0};             // limit of the attempt made during a submission
};

class Queue : public Subscribable, public AsyncSubmitter, public cloudsync::Applier {
 public:
  // st and cfg must outlive the queue.
  static std::unique_ptr<Queue> New(store::Store& st, config::Holder& cfg, std::string install_id,
                                    Options opts = {});
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Validates, stores (status queued_local), notifies, then makes one delivery attempt that the
  // caller's cancellation does not stop. See SubmitResult for what comes back.
  SubmitResult Submit(const base::Context& ctx, std::string_view receiver, std::string_view body,
                      std::string_view source) override;
  SubmitResult SubmitNote(const base::Context& ctx, std::string_view receiver,
                          std::string_view body, std::string_view source,
                          std::string_view note) override;
  // The same on an I/O thread: it resumes on the caller's executor after each commit and after
  // the cloud's answer, and calls subscribers there (they must not block).
  boost::asio::awaitable<SubmitResult> SubmitAsync(const base::Context& ctx,
                                                   const std::string& receiver,
                                                   const std::string& body,
                                                   const std::string& source,
                                                   const std::string& note) override;

  // "nas-<install id>-<local id>", the same for every attempt of one message.
  std::string IdempotencyKey(int64_t local_id) const;
  // A client for the current settings, or nullopt when the cloud URL or API key is empty.
  std::optional<cloud::Client> Client() const;
  std::optional<cloud::Client> Client(const config::Config& cfg) const override;
  // The queue's clock, which stamps every stored change.
  base::Instant Now() const override;

  // For shutdown: the cloud attempts of running submissions end now and later ones at once, so
  // that their callers get an answer before the inputs close instead of a cut connection (and a
  // resend: the message is already stored). Such a message stays queued_local for the next run;
  // in queue mode "off" it fails as when the cloud is away.
  void Interrupt() { interrupt_.Cancel(); }

  // The retry loop: one pass at once, then one per tick of `every`, until ctx ends.
  void Run(const base::Context& ctx);
  // One retry pass over at most kMaxBatches batches of due messages; passes never overlap.
  void RetryDue(const base::Context& ctx);

  // Writes a change the cloud reports, read from the cloud at read_at, into the stored message
  // with that cloud id. Writes and notifies only when status, error code, segments, encoding or
  // price changed and the stored message was not written after read_at (kStale: a state stored
  // meanwhile is not overwritten by a page that may be older).
  [[nodiscard]] base::Result<cloudsync::Applied> ApplyCloud(const base::Context& ctx,
                                                            const cloud::Message& m,
                                                            base::Instant read_at) override;
  // ApplyCloud for a page of changes, with one wait for the store per kApplyRun changed
  // messages instead of one per message: a run is written together and its commits awaited at
  // once.
  [[nodiscard]] base::Result<std::vector<cloudsync::Applied>> ApplyCloudPage(
      const base::Context& ctx, std::span<const cloud::Message> page,
      base::Instant read_at) override;

  // Subscribers are called on a thread that changed the message: an I/O thread or the curl thread
  // for SubmitAsync, so they must not block.
  std::function<void()> Subscribe(Subscriber cb) override;

  // The in-flight set: Claim is false when some thread is already sending that message.
  bool Claim(int64_t local_id);
  void Release(int64_t local_id);

  Duration BackoffFor(int64_t attempts) const { return Backoff(every_, max_back_, attempts); }

 private:
  Queue(store::Store& st, config::Holder& cfg, std::string install_id, Options opts);

  struct AttemptResult {
    std::optional<base::Error> send;   // the send's failure
    std::optional<base::Error> store;  // a StoreError from writing the result
    bool interrupted = false;          // ended by shutdown, the message kept as it was
  };
  // The message a valid submission stores, or the validation error.
  base::Result<store::Message> Prepare(const config::Config& cfg, std::string_view receiver,
                                       std::string_view body, std::string_view source,
                                       std::string_view note) const;
  // SubmitAsync's steps; they may end on another thread than the caller's.
  boost::asio::awaitable<SubmitResult> SubmitSteps(const base::Context& ctx,
                                                   const std::string& receiver,
                                                   const std::string& body,
                                                   const std::string& source,
                                                   const std::string& note);
  // Sends m (updated in place) and writes the outcome; ends on the caller's executor.
  boost::asio::awaitable<AttemptResult> AttemptAsync(const base::Context& ctx, store::Message& m,
                                                     bool refresh, const config::Config& cfg);
  void RetryOne(const base::Context& ctx, base::Instant now, store::Message m);

  enum class StoreOp { kInsert, kWrite, kSave };
  // Where the coroutine goes on after a successful commit: on its own executor, or on the
  // transfer thread of the cloud's HTTP client when its next step is a cloud request.
  enum class Next { kHome, kCloud };
  // Inserts or updates m and resumes once the commit is durable. kInsert and kSave queue the
  // notification of the stored state at the commit, so notifications keep the store's order;
  // the caller delivers them (Deliver) once resumed. Updates ignore cancellation.
  boost::asio::awaitable<base::Status> StoreAsync(const base::Context& ctx, store::Message& m,
                                                  StoreOp op, Next next = Next::kHome);
  // Update without notifying / update and then notify on success, waiting on this thread.
  base::Status Write(const base::Context& ctx, const store::Message& m);
  base::Status Save(const base::Context& ctx, const store::Message& m);
  // The update and notification of Save without the delivery.
  base::Status UpdateAndPost(const base::Context& ctx, const store::Message& m);
  // Queues the notification of a state just committed; called on the store's writer thread, in
  // commit order. Nothing is kept while there are no subscribers.
  void Post(const store::Message& m) EXCLUDES(mu_);
  // Tells subscribers what is posted for that message, unless another thread is doing so already.
  void Deliver(int64_t local_id) EXCLUDES(mu_);

  store::Store& store_;
  config::Holder& cfg_;
  const std::string install_id_;
  const std::shared_ptr<net::HttpClient> http_;
  const base::NowFn now_;
  const Duration every_;
  const Duration max_back_;
  const Duration submit_timeout_;
  // Submission attempts run under this, not under their caller's context; Interrupt cancels it.
  base::Context interruptible_;
  base::CancelSource interrupt_;

  base::Mutex mu_;
  std::set<int64_t> in_flight_ GUARDED_BY(mu_);
  // Replaced whole on every change, so a delivery takes the current list without copying it;
  // null while there are none, which has_subscribers_ tells Post without the lock.
  using SubscriberList = std::vector<std::pair<uint64_t, Subscriber>>;
  std::shared_ptr<const SubscriberList> subscribers_ GUARDED_BY(mu_);
  std::atomic<bool> has_subscribers_ = false;
  uint64_t next_subscriber_ GUARDED_BY(mu_) = 0;
  // Notifications not yet delivered, per local id. One thread at a time delivers a message's
  // notifications, so a subscriber never hears an older state after a newer one.
  struct Outbox {
    bool delivering = false;
    size_t next = 0;  // the first of pending not yet delivered
    std::vector<store::Message> pending;
  };
  std::map<int64_t, Outbox> outbox_ GUARDED_BY(mu_);

  base::Mutex retry_mu_;  // one retry pass at a time
  // Makes a cloud change's read-compare-write whole against other cloud changes. Delivery
  // attempts write a message only while it has no cloud id yet (their last write gives it one),
  // and cloud changes find messages by that id, so the two never write the same message at once.
  base::Mutex write_mu_;
};

}  // namespace vantrel::queue
