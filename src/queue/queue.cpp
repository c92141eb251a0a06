#include "queue/queue.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <tuple>
#include <vector>

#include "base/log.hpp"
#include "base/waiter.hpp"
#include "net/await.hpp"
#include "queue/cloud_fields.hpp"
#include "sms/number.hpp"
#include "sms/text.hpp"

#include "net/coro_warning.hpp"

namespace vantrel::queue {
namespace {

namespace asio = boost::asio;

constexpr std::array<std::string_view, 6> kSources = {"rest", "get", "smtp", "mqtt", "dsm", "ui"};

// The receiver in E.164 form, or the validation error; the first failing test wins.
base::Result<std::string> Validate(std::string_view receiver, std::string_view body,
                                   std::string_view source) {
  if (std::find(kSources.begin(), kSources.end(), source) == kSources.end()) {
    return base::Fail(MakeValidationError("invalid_source"));
  }
  auto e164 = sms::ParseNumber(receiver, "DE");
  if (!e164) {
    return base::Fail(MakeValidationError("invalid_receiver"));
  }
  if (auto ok = sms::ValidateBody(body); !ok) {
    const base::Error& e = ok.error();
    if (e.Is(sms::kEmptyBody)) {
      return base::Fail(MakeValidationError("body_empty"));
    }
    if (e.Is(sms::kInvalidUTF8)) {
      return base::Fail(MakeValidationError("body_invalid_utf8"));
    }
    return base::Fail(MakeValidationError("body_too_long"));
  }
  return std::move(*e164);
}

Duration OrDefault(Duration d, Duration def) { return d.count() > 0 ? d : def; }

// now plus that many hours, or the latest instant the store can hold when the sum would not fit:
// a queue_hours that large means "practically never", not an expiry in the past.
base::Instant ExpiryAfter(base::Instant now, int64_t hours) {
  const base::Instant latest = base::FromUnixMillis(base::ToUnixMillis(base::Instant::max()));
  if (hours >= std::chrono::duration_cast<std::chrono::hours>(latest - now).count()) {
    return latest;
  }
  return now + std::chrono::hours(hours);
}

}  // namespace

bool Retryable(const base::Error& err) {
  // The cloud is still working on the first request with this key.
  if (const auto* api = cloud::AsAPIError(err);
      api != nullptr && api->code == "idempotency_in_progress") {
    return true;
  }
  return cloud::IsRetryable(err);
}

Duration Backoff(Duration every, Duration max_back, int64_t attempts) {
  Duration d = every;
  while (attempts > 1 && d < max_back) {
    d *= 2;
    --attempts;
  }
  return std::min(d, max_back);
}

std::unique_ptr<Queue> Queue::New(store::Store& st, config::Holder& cfg, std::string install_id,
                                  Options opts) {
  return std::unique_ptr<Queue>(new Queue(st, cfg, std::move(install_id), std::move(opts)));
}

Queue::Queue(store::Store& st, config::Holder& cfg, std::string install_id, Options opts)
    : store_(st),
      cfg_(cfg),
      install_id_(std::move(install_id)),
      http_(opts.http ? std::move(opts.http) : cloud::DefaultHttpClient()),
      now_(opts.now ? std::move(opts.now) : base::NowFn(base::SystemNow)),
      every_(OrDefault(opts.every, kDefaultEvery)),
      max_back_(OrDefault(opts.max_back, kDefaultMaxBack)),
      submit_timeout_(OrDefault(opts.submit_timeout, kDefaultSubmitTimeout)) {
  std::tie(interruptible_, interrupt_) = base::Context::Background().WithCancel();
}

base::Instant Queue::Now() const { return now_(); }

std::string Queue::IdempotencyKey(int64_t local_id) const {
  return "nas-" + install_id_ + "-" + std::to_string(local_id);
}

std::optional<cloud::Client> Queue::Client() const { return Client(cfg_.Get()); }

std::optional<cloud::Client> Queue::Client(const config::Config& cfg) const {
  if (!cfg.Configured()) {
    return std::nullopt;
  }
  return cloud::Client::New(cfg.CloudURL, cfg.APIKey, http_);
}

SubmitResult Queue::Submit(const base::Context& ctx, std::string_view receiver,
                           std::string_view body, std::string_view source) {
  return SubmitNote(ctx, receiver, body, source, "");
}

SubmitResult Queue::SubmitNote(const base::Context& ctx, std::string_view receiver,
                               std::string_view body, std::string_view source,
                               std::string_view note) {
  const std::string r(receiver), b(body), s(source), n(note);
  return net::RunSync([&] { return SubmitAsync(ctx, r, b, s, n); });
}

base::Result<store::Message> Queue::Prepare(const config::Config& cfg, std::string_view receiver,
                                            std::string_view body, std::string_view source,
                                            std::string_view note) const {
  auto e164 = Validate(receiver, body, source);
  if (!e164) {
    return base::Fail(e164.error());
  }
  if (!cfg.Configured()) {
    return base::Fail(CloudNotConfiguredError());
  }
  sms::Analysis analysis = sms::Analyze(body);

  base::Instant now = Now();
  store::Message m;
  m.Receiver = std::move(*e164);
  m.Body = std::string(body);
  m.Source = std::string(source);
  m.Status = std::string(store::status::kQueuedLocal);
  m.Note = std::string(note);
  m.Segments = analysis.parts;
  m.Encoding = std::string(sms::EncodingName(analysis.encoding));
  m.CreatedAt = now;
  m.UpdatedAt = now;
  if (cfg.QueueMode == "off") {
    m.ExpiresAt = now + every_;
  } else if (cfg.QueueMode == "hours") {
    m.ExpiresAt = ExpiryAfter(now, cfg.QueueHours);
  }
  m.NextAttemptAt = now + every_;
  return m;
}

asio::awaitable<SubmitResult> Queue::SubmitAsync(const base::Context& ctx,
                                                 const std::string& receiver,
                                                 const std::string& body,
                                                 const std::string& source,
                                                 const std::string& note) {
  // The steps go on on the thread that finished the one before where that spares a switch (the
  // curl thread); the caller resumes on its own executor, whatever happened.
  std::optional<SubmitResult> r;
  std::exception_ptr thrown;
  try {
    r = co_await SubmitSteps(ctx, receiver, body, source, note);
  } catch (...) {
    thrown = std::current_exception();
  }
  co_await net::ResumeHome();
  if (thrown) {
    std::rethrow_exception(thrown);
  }
  co_return std::move(*r);
}

asio::awaitable<SubmitResult> Queue::SubmitSteps(const base::Context& ctx,
                                                 const std::string& receiver,
                                                 const std::string& body,
                                                 const std::string& source,
                                                 const std::string& note) {
  const std::shared_ptr<const config::Config> cfg = cfg_.Current();
  auto prepared = Prepare(*cfg, receiver, body, source, note);
  if (!prepared) {
    co_return SubmitResult{.message = {}, .error = prepared.error()};
  }
  store::Message m = std::move(*prepared);

  // The message is stored before the cloud sees it: a crash from here on loses nothing, the
  // retry loop takes it up. What follows builds the cloud request: it goes on on the curl thread.
  if (auto ok = co_await StoreAsync(ctx, m, StoreOp::kInsert, Next::kCloud); !ok) {
    co_return SubmitResult{.message = {}, .error = MakeStoreError(ok.error())};
  }
  // The retry loop may have taken the row first (its commit took longer than the retry period):
  // it sends it, and neither a second attempt nor a release of its claim may run beside it.
  if (!Claim(m.LocalID)) {
    co_return SubmitResult{.message = std::move(m), .error = std::nullopt};
  }
  struct ReleaseOnExit {
    Queue* q;
    int64_t id;
    ~ReleaseOnExit() { q->Release(id); }
  } release{this, m.LocalID};

  Deliver(m.LocalID);

  // A caller that hangs up does not stop the attempt; its own time limit and shutdown do.
  const base::Context actx = interruptible_.WithTimeout(submit_timeout_);
  AttemptResult r = co_await AttemptAsync(actx, m, false, *cfg);
  if (r.store) {
    // Only the attempt's outcome is unwritten: the message is stored and the retry loop sends it
    // again under the same key, which the cloud answers with what it already has. Reported as
    // an error, it would be submitted again under a new key: a second SMS.
    log::Error("queue: attempt outcome not stored", {{"local_id", m.LocalID}, {"err", *r.store}});
  }
  if (!r.send) {
    co_return SubmitResult{.message = std::move(m), .error = std::nullopt};
  }
  // Interrupted by shutdown: the message waits for the next run like one the cloud did not take.
  if (!r.interrupted && !Retryable(*r.send)) {
    co_return SubmitResult{.message = std::move(m), .error = r.send};
  }
  if (cfg->QueueMode != "off") {
    co_return SubmitResult{.message = std::move(m), .error = std::nullopt};
  }

  const auto* api = cloud::AsAPIError(*r.send);
  bool unknown = m.MaybeSent && !(api != nullptr && api->http == 429);
  m.Status = std::string(store::status::kFailed);
  m.ErrorCode = std::string(unknown ? code::kSendUnknown : code::kCloudUnreachable);
  m.NextAttemptAt.reset();
  m.UpdatedAt = Now();
  if (auto ok = co_await StoreAsync(ctx, m, StoreOp::kSave); !ok) {
    if (!unknown) {
      co_return SubmitResult{.message = std::move(m), .error = MakeStoreError(ok.error())};
    }
    // The cloud may have the message: a caller told of a failure would submit it again, under
    // a new key. The row stays as inserted, with its key.
    log::Error("queue: attempt outcome not stored", {{"local_id", m.LocalID}, {"err", ok.error()}});
    co_return SubmitResult{.message = std::move(m), .error = SendUnknownError()};
  }
  Deliver(m.LocalID);
  co_return SubmitResult{.message = std::move(m),
                         .error = unknown ? SendUnknownError() : CloudUnreachableError()};
}

asio::awaitable<Queue::AttemptResult> Queue::AttemptAsync(const base::Context& ctx,
                                                          store::Message& m, bool refresh,
                                                          const config::Config& cfg) {
  const cloud::Client client = cloud::Client::New(cfg.CloudURL, cfg.APIKey, http_);
  auto written = std::make_shared<std::atomic<bool>>(false);
  const base::Context sctx = ctx.WithHook([written] { written->store(true); });
  const cloud::SendRequest req{.receiver = m.Receiver, .receivers = {}, .body = m.Body, .send_at = {}};
  const std::string key = IdempotencyKey(m.LocalID);
  // Named, not a temporary inside co_await (g++ 12). The answer is handled on the curl thread
  // up to the store's write that follows.
  using Answer = base::Result<cloud::Message>;
  auto send = [&](net::Resume<Answer> resume) {
    client.SendAsync(sctx, req, key, [r = std::move(resume)](Answer a) mutable { r.Here(std::move(a)); });
  };
  auto sent = co_await net::AwaitResume<Answer>(std::move(send));
  if (written->load()) {
    m.MaybeSent = true;  // never cleared: the cloud may hold it from now on
  }

  // Cut short because the gateway is shutting down, not by the cloud.
  auto stopping = [&ctx](const base::Error& e) { return e.Is(base::kCanceled) && ctx.Cancelled(); };
  if (sent && refresh && !sent->id.empty()) {
    // A resend with the same key answers with the message as the cloud first took it.
    const std::string id = sent->id;
    auto get = [&](net::Resume<Answer> resume) {
      client.GetAsync(ctx, id, [r = std::move(resume)](Answer a) mutable { r.Here(std::move(a)); });
    };
    auto now = co_await net::AwaitResume<Answer>(std::move(get));
    if (now) {
      *sent = std::move(*now);
    } else {
      log::Warn("queue: refresh after replay",
                {{"local_id", m.LocalID}, {"cloud_id", id}, {"err", now.error()}});
      // The status sync may have paged past the message's later changes while it had no
      // cloud id here, so a stored first answer would stay for good. When the cloud may answer
      // next time, the attempt counts as not done and the message stays queued for another
      // replay; the same key keeps it one message.
      if (Retryable(now.error()) || stopping(now.error())) {
        sent = base::Fail(now.error());
        m.ExpiresAt.reset();  // the cloud holds it: only its state is missing, never to expire here
      }
    }
  }

  AttemptResult r;
  if (!sent && stopping(sent.error())) {
    // Shutting down: keep the message queued_local for the next run, with what we learnt.
    r.send = sent.error();
    r.interrupted = true;
    if (auto ok = co_await StoreAsync(ctx, m, StoreOp::kWrite); !ok) {
      r.store = MakeStoreError(ok.error());
    }
    co_return r;
  }

  m.Attempts += 1;
  m.UpdatedAt = Now();
  StoreOp op = StoreOp::kSave;
  if (!sent) {
    r.send = sent.error();
    if (Retryable(sent.error())) {
      m.NextAttemptAt = m.UpdatedAt + BackoffFor(m.Attempts);
      op = StoreOp::kWrite;
    } else {
      const auto* api = cloud::AsAPIError(sent.error());
      m.Status = std::string(store::status::kFailed);
      m.NextAttemptAt.reset();
      m.ErrorCode = api != nullptr && !api->code.empty() ? api->code
                                                         : std::string(code::kCloudRejected);
    }
  } else {
    ApplyCloudFields(m, *sent);
    m.ExpiresAt.reset();
    m.NextAttemptAt.reset();
  }
  if (auto ok = co_await StoreAsync(ctx, m, op); !ok) {
    r.store = MakeStoreError(ok.error());
  } else if (op == StoreOp::kSave) {
    Deliver(m.LocalID);
  }
  co_return r;
}

asio::awaitable<base::Status> Queue::StoreAsync(const base::Context& ctx, store::Message& m,
                                                StoreOp op, Next next) {
  return net::AwaitResume<base::Status>([this, &ctx, &m, op, next](net::Resume<base::Status> resume) {
    const bool notify = op != StoreOp::kWrite;
    store::WriteDone on_commit = [this, &m, notify, next,
                                  resume = std::move(resume)](base::Status st) mutable {
      if (st && notify) {
        Post(m);
      }
      if (next == Next::kHome || !st) {
        resume.Home(std::move(st));
        return;
      }
      // Straight from the store's writer to the curl thread: the I/O thread would only pass it on.
      net::HttpClient::Task go = [r = std::move(resume), st = std::move(st)]() mutable {
        r.Here(std::move(st));
      };
      if (!http_->PostToTransferThread(go)) {
        net::HomeOnly(go);
      }
    };
    if (op == StoreOp::kInsert) {
      store_.InsertAsync(ctx, m, std::move(on_commit));
    } else {
      store_.UpdateAsync(ctx.WithoutCancel(), m, std::move(on_commit));
    }
  });
}

base::Status Queue::Write(const base::Context& ctx, const store::Message& m) {
  return store_.Update(ctx.WithoutCancel(), m);
}

base::Status Queue::UpdateAndPost(const base::Context& ctx, const store::Message& m) {
  base::Waiter<base::Status> w;
  store_.UpdateAsync(ctx.WithoutCancel(), m,
                     [this, &m, done = w.Callback()](base::Status st) mutable {
                       if (st) {
                         Post(m);
                       }
                       done(std::move(st));
                     });
  return w.Wait();
}

base::Status Queue::Save(const base::Context& ctx, const store::Message& m) {
  if (auto ok = UpdateAndPost(ctx, m); !ok) {
    return ok;
  }
  Deliver(m.LocalID);
  return {};
}

bool Queue::Claim(int64_t local_id) {
  base::MutexLock lock(mu_);
  return in_flight_.insert(local_id).second;
}

void Queue::Release(int64_t local_id) {
  base::MutexLock lock(mu_);
  in_flight_.erase(local_id);
}

std::function<void()> Queue::Subscribe(Subscriber cb) {
  uint64_t n;
  {
    base::MutexLock lock(mu_);
    n = next_subscriber_++;
    auto list = subscribers_ ? std::make_shared<SubscriberList>(*subscribers_)
                             : std::make_shared<SubscriberList>();
    list->emplace_back(n, std::move(cb));
    subscribers_ = std::move(list);
    has_subscribers_.store(true, std::memory_order_relaxed);
  }
  return [this, n] {
    base::MutexLock lock(mu_);
    if (!subscribers_) {
      return;
    }
    auto list = std::make_shared<SubscriberList>(*subscribers_);
    std::erase_if(*list, [n](const auto& entry) { return entry.first == n; });
    if (list->empty()) {
      subscribers_.reset();
      has_subscribers_.store(false, std::memory_order_relaxed);
    } else {
      subscribers_ = std::move(list);
    }
  };
}

void Queue::Post(const store::Message& m) {
  // The copy is made before taking the lock: this runs on the store's writer thread, which
  // should spend as little as possible on anyone else's behalf.
  if (!has_subscribers_.load(std::memory_order_relaxed)) {
    return;
  }
  store::Message copy = m;
  base::MutexLock lock(mu_);
  outbox_[copy.LocalID].pending.push_back(std::move(copy));
}

void Queue::Deliver(int64_t local_id) {
  bool delivering = false;
  for (;;) {
    store::Message m;
    std::shared_ptr<const SubscriberList> subs;
    {
      base::MutexLock lock(mu_);
      auto it = outbox_.find(local_id);
      if (it == outbox_.end()) {
        return;  // another thread delivered ours with its own
      }
      Outbox& box = it->second;
      if (!delivering) {
        if (box.delivering) {
          return;  // that thread delivers ours after its own
        }
        box.delivering = delivering = true;
      }
      if (box.next == box.pending.size()) {
        outbox_.erase(it);
        return;
      }
      m = std::move(box.pending[box.next++]);
      subs = subscribers_;
    }
    if (subs) {
      for (const auto& [n, cb] : *subs) {
        cb(m);
      }
    }
  }
}

}  // namespace vantrel::queue
