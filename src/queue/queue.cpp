#include "queue/queue.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include "base/log.hpp"
#include "queue/cloud_fields.hpp"
#include "sms/number.hpp"
#include "sms/text.hpp"

namespace vantrel::queue {
namespace {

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
      submit_timeout_(OrDefault(opts.submit_timeout, kDefaultSubmitTimeout)) {}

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
  auto e164 = Validate(receiver, body, source);
  if (!e164) {
    return {.message = {}, .error = e164.error()};
  }
  config::Config cfg = cfg_.Get();
  if (!cfg.Configured()) {
    return {.message = {}, .error = CloudNotConfiguredError()};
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

  // The message is stored before the cloud sees it: a crash from here on loses nothing, the
  // retry loop takes it up.
  {
    base::MutexLock lock(write_mu_);
    if (auto ok = store_.Insert(ctx, m); !ok) {
      return {.message = {}, .error = MakeStoreError(ok.error())};
    }
    Post(m);
  }
  Claim(m.LocalID);
  struct ReleaseOnExit {
    Queue* q;
    int64_t id;
    ~ReleaseOnExit() { q->Release(id); }
  } release{this, m.LocalID};

  Deliver(m.LocalID);

  // A caller that hangs up does not stop the attempt; its own time limit does.
  base::Context actx = ctx.WithoutCancel().WithTimeout(submit_timeout_);
  AttemptResult r = Attempt(actx, m, false, cfg);
  if (r.store) {
    return {.message = m, .error = r.store};
  }
  if (!r.send) {
    return {.message = m, .error = std::nullopt};
  }
  if (!Retryable(*r.send)) {
    return {.message = m, .error = r.send};
  }
  if (cfg.QueueMode != "off") {
    return {.message = m, .error = std::nullopt};
  }

  const auto* api = cloud::AsAPIError(*r.send);
  bool unknown = m.MaybeSent && !(api != nullptr && api->http == 429);
  m.Status = std::string(store::status::kFailed);
  m.ErrorCode = std::string(unknown ? code::kSendUnknown : code::kCloudUnreachable);
  m.NextAttemptAt.reset();
  m.UpdatedAt = Now();
  if (auto ok = Save(ctx, m); !ok) {
    return {.message = m, .error = MakeStoreError(ok.error())};
  }
  return {.message = m, .error = unknown ? SendUnknownError() : CloudUnreachableError()};
}

Queue::AttemptResult Queue::Attempt(const base::Context& ctx, store::Message& m, bool refresh,
                                    const config::Config& cfg) {
  cloud::Client client = cloud::Client::New(cfg.CloudURL, cfg.APIKey, http_);
  auto written = std::make_shared<std::atomic<bool>>(false);
  base::Context sctx = ctx.WithHook([written] { written->store(true); });

  cloud::SendRequest req{.receiver = m.Receiver, .receivers = {}, .body = m.Body, .send_at = {}};
  auto sent = client.Send(sctx, req, IdempotencyKey(m.LocalID));
  if (written->load()) {
    m.MaybeSent = true;  // never cleared: the cloud may hold it from now on
  }

  AttemptResult r;
  if (!sent && sent.error().Is(base::kCanceled) && ctx.Cancelled()) {
    // Shutting down: keep the message queued_local for the next run, with what we learnt.
    r.send = sent.error();
    if (auto ok = Write(ctx, m); !ok) {
      r.store = MakeStoreError(ok.error());
    }
    return r;
  }

  if (sent && refresh && !sent->id.empty()) {
    // A resend with the same key answers with the message as the cloud first took it.
    if (auto now = client.Get(ctx, sent->id)) {
      *sent = std::move(*now);
    } else {
      log::Warn("queue: refresh after replay",
                {{"local_id", m.LocalID}, {"cloud_id", sent->id}, {"err", now.error()}});
    }
  }

  m.Attempts += 1;
  m.UpdatedAt = Now();
  base::Status written_ok;
  if (!sent) {
    r.send = sent.error();
    if (Retryable(sent.error())) {
      m.NextAttemptAt = m.UpdatedAt + BackoffFor(m.Attempts);
      written_ok = Write(ctx, m);
    } else {
      const auto* api = cloud::AsAPIError(sent.error());
      m.Status = std::string(store::status::kFailed);
      m.NextAttemptAt.reset();
      m.ErrorCode = api != nullptr && !api->code.empty() ? api->code
                                                         : std::string(code::kCloudRejected);
      written_ok = Save(ctx, m);
    }
  } else {
    ApplyCloudFields(m, *sent);
    m.ExpiresAt.reset();
    m.NextAttemptAt.reset();
    written_ok = Save(ctx, m);
  }
  if (!written_ok) {
    r.store = MakeStoreError(written_ok.error());
  }
  return r;
}

base::Status Queue::Write(const base::Context& ctx, const store::Message& m) {
  base::MutexLock lock(write_mu_);
  return store_.Update(ctx.WithoutCancel(), m);
}

base::Status Queue::Save(const base::Context& ctx, const store::Message& m) {
  {
    base::MutexLock lock(write_mu_);
    if (auto ok = store_.Update(ctx.WithoutCancel(), m); !ok) {
      return ok;
    }
    Post(m);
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
    subscribers_.emplace(n, std::make_shared<const Subscriber>(std::move(cb)));
  }
  return [this, n] {
    base::MutexLock lock(mu_);
    subscribers_.erase(n);
  };
}

void Queue::Post(const store::Message& m) {
  base::MutexLock lock(mu_);
  outbox_[m.LocalID].pending.push_back(m);
}

void Queue::Deliver(int64_t local_id) {
  bool delivering = false;
  for (;;) {
    store::Message m;
    std::vector<std::shared_ptr<const Subscriber>> subs;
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
      if (box.pending.empty()) {
        outbox_.erase(it);
        return;
      }
      m = std::move(box.pending.front());
      box.pending.pop_front();
      subs.reserve(subscribers_.size());
      for (const auto& [n, cb] : subscribers_) {
        subs.push_back(cb);
      }
    }
    for (const auto& cb : subs) {
      (*cb)(m);
    }
  }
}

}  // namespace vantrel::queue
