// The retry loop and the application of cloud changes.
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/log.hpp"
#include "base/ticker.hpp"
#include "base/waiter.hpp"
#include "net/await.hpp"
#include "queue/cloud_fields.hpp"
#include "queue/queue.hpp"

namespace vantrel::queue {
namespace {

bool Due(const store::Message& m, base::Instant now) {
  return m.Status == store::status::kQueuedLocal &&
         (!m.NextAttemptAt || *m.NextAttemptAt <= now || (m.ExpiresAt && *m.ExpiresAt <= now));
}

}  // namespace

void Queue::Run(const base::Context& ctx) {
  base::Ticker ticker(every_);
  RetryDue(ctx);  // what the previous run left behind goes out at start-up
  while (ticker.Wait(ctx)) {
    RetryDue(ctx);
  }
}

void Queue::RetryDue(const base::Context& ctx) {
  base::MutexLock pass(retry_mu_);
  for (int batch = 0; batch < kMaxBatches; ++batch) {
    base::Instant now = Now();
    auto due = store_.DueForRetry(ctx, now, kBatchSize);
    if (!due) {
      log::Error("queue: load due messages", {{"err", due.error()}});
      return;
    }
    bool claimed_any = false;
    for (store::Message& m : *due) {
      if (ctx.Done()) {
        return;
      }
      if (!Claim(m.LocalID)) {
        continue;  // a submitter is sending it right now
      }
      claimed_any = true;
      int64_t id = m.LocalID;
      RetryOne(ctx, now, std::move(m));
      Release(id);
    }
    if (static_cast<int64_t>(due->size()) < kBatchSize || !claimed_any) {
      return;
    }
  }
}

void Queue::RetryOne(const base::Context& ctx, base::Instant now, store::Message m) {
  // The batch was read before the claim: a submitter may have finished with this message since.
  // Work on the stored state so a settled message is never sent or failed a second time.
  auto fresh = store_.Get(ctx, m.LocalID);
  if (!fresh) {
    if (!fresh.error().Is(base::kCanceled)) {
      log::Error("queue: reload message", {{"local_id", m.LocalID}, {"err", fresh.error()}});
    }
    return;
  }
  m = std::move(*fresh);
  if (!Due(m, now)) {
    return;
  }

  if (m.ExpiresAt && now >= *m.ExpiresAt) {
    m.Status = std::string(store::status::kFailed);
    m.ErrorCode = std::string(code::kLocalQueueExpired);
    m.NextAttemptAt.reset();
    m.UpdatedAt = now;
    if (auto ok = Save(ctx, m); !ok) {
      log::Error("queue: expire message", {{"local_id", m.LocalID}, {"err", ok.error()}});
    }
    return;
  }
  if (m.MaybeSent && now >= m.CreatedAt + kMaybeSentGiveUp) {
    m.Status = std::string(store::status::kFailed);
    m.ErrorCode = std::string(code::kSendUnknown);
    m.NextAttemptAt.reset();
    m.UpdatedAt = now;
    if (auto ok = Save(ctx, m); !ok) {
      log::Error("queue: mark send_unknown", {{"local_id", m.LocalID}, {"err", ok.error()}});
    }
    return;
  }

  const std::shared_ptr<const config::Config> cfg = cfg_.Current();
  if (cfg->Configured()) {
    AttemptResult r = net::RunSync([&] { return AttemptAsync(ctx, m, true, *cfg); });
    if (r.store) {
      log::Error("queue: store result", {{"local_id", m.LocalID}, {"err", *r.store}});
    } else if (!r.send) {
      // sent
    } else if (r.send->Is(base::kCanceled) && ctx.Cancelled()) {
      // interrupted by shutdown; the message stays queued_local
    } else if (Retryable(*r.send)) {
      log::Info("queue: cloud still unreachable",
                {{"local_id", m.LocalID}, {"attempts", m.Attempts}, {"err", *r.send}});
    } else {
      log::Warn("queue: cloud rejected queued message",
                {{"local_id", m.LocalID}, {"err", *r.send}});
    }
    return;
  }

  // Not configured any more: try again later without counting an attempt.
  m.NextAttemptAt = now + BackoffFor(m.Attempts);
  if (auto ok = Write(ctx, m); !ok) {
    log::Error("queue: defer message", {{"local_id", m.LocalID}, {"err", ok.error()}});
  }
}

base::Result<cloudsync::Applied> Queue::ApplyCloud(const base::Context& ctx,
                                                   const cloud::Message& c, base::Instant read_at) {
  auto applied = ApplyCloudPage(ctx, std::span(&c, 1), read_at);
  if (!applied) {
    return base::Fail(applied.error());
  }
  return applied->front();
}

base::Result<std::vector<cloudsync::Applied>> Queue::ApplyCloudPage(
    const base::Context& ctx, std::span<const cloud::Message> page, base::Instant read_at) {
  using cloudsync::Applied;
  std::vector<Applied> applied(page.size(), Applied::kUnknown);
  // The changed messages, in page order; they stay in place until the end.
  std::vector<store::Message> writes;
  writes.reserve(page.size());
  std::vector<std::optional<base::Error>> failed(page.size());  // by index in writes
  std::optional<base::Error> read_failed;
  {
    base::MutexLock lock(write_mu_);
    size_t committed = 0;  // writes[0, committed) are through the store
    // Hands the writes not yet sent to the store together and waits for their commits.
    auto commit = [&] {
      base::CountWaiter done(writes.size() - committed);
      for (size_t k = committed; k < writes.size(); ++k) {
        store_.UpdateAsync(ctx.WithoutCancel(), writes[k],
                           [this, &writes, &failed, &done, k](base::Status st) {
                             if (st) {
                               Post(writes[k]);
                             } else {
                               failed[k] = st.error();
                             }
                             done.Done();
                           });
      }
      done.Wait();
      committed = writes.size();
    };
    // A message changed twice in one page: its second change is compared with the first's write.
    std::unordered_map<std::string_view, size_t> written;
    for (size_t i = 0; i < page.size(); ++i) {
      const cloud::Message& c = page[i];
      if (c.id.empty()) {
        continue;
      }
      store::Message stored;
      if (auto it = written.find(c.id); it != written.end()) {
        stored = writes[it->second];
      } else {
        auto got = store_.ByCloudID(ctx, c.id);
        if (!got) {
          if (got.error().Is(store::kNotFound)) {
            continue;
          }
          read_failed = got.error();
          break;
        }
        stored = std::move(*got);
      }
      store::Message m = stored;
      ApplyCloudFields(m, c);
      applied[i] = Applied::kTaken;
      if (SameCloudFields(m, stored)) {
        continue;
      }
      // A change read before the stored state was written may be older and must not undo it: it
      // is held back for the caller to settle. Any move, forward or back, read after it is the
      // cloud's word and is taken.
      if (stored.UpdatedAt > read_at) {
        log::Debug("queue: cloud change held back, maybe older than the stored state",
                   {{"local_id", m.LocalID}, {"status", stored.Status}, {"cloud_status", c.status}});
        applied[i] = Applied::kStale;
        continue;
      }
      m.UpdatedAt = Now();
      writes.push_back(std::move(m));
      written[c.id] = writes.size() - 1;
      // In runs: a run shares a commit or a few, and a submission's write that arrives meanwhile
      // waits behind one run, not behind a whole page.
      if (writes.size() - committed == kApplyRun) {
        commit();
      }
    }
    commit();
  }
  for (const store::Message& m : writes) {
    Deliver(m.LocalID);
  }
  if (read_failed) {
    return base::Fail(std::move(*read_failed));
  }
  for (auto& err : failed) {
    if (err) {
      return base::Fail(std::move(*err));
    }
  }
  return applied;
}

}  // namespace vantrel::queue
