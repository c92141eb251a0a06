/*
 * Implements the login limiter. Failures are kept as timestamps, per client and in one global
 * list, trimmed to the window on each check and capped at their limit. Begin runs Check under the
 * lock and counts an open attempt. Ending the Attempt calls Finish, which releases the open count
 * and records the outcome in one locked step, while Fail and Success record directly.
 */
#include "admin/limiter.hpp"

#include <utility>

namespace vantrel::admin {

namespace {

// Appends now and drops the oldest entries beyond cap: a refusal and its wait depend only on
// the newest `cap` failures, so older ones would never change an answer.
void Push(std::deque<base::Instant>& times, base::Instant now, size_t cap) {
  times.push_back(now);
  while (times.size() > cap) {
    times.pop_front();
  }
}

}  // namespace

// A null clock falls back to the system clock.
Limiter::Limiter(base::NowFn now) : now_(now ? std::move(now) : base::NowFn(base::SystemNow)) {}

void Limiter::Cut(Times& times, base::Instant now) const {
  // Timestamps are appended in time order, so expired ones sit at the front. An entry exactly
  // kWindow old counts as expired.
  while (!times.empty() && now - times.front() >= kWindow) {
    times.pop_front();
  }
}

Limiter::Verdict Limiter::Allow(const std::string& client) {
  base::MutexLock lock(mu_);
  return Check(client);
}

std::expected<Limiter::Attempt, Limiter::Duration> Limiter::Begin(const std::string& client) {
  base::MutexLock lock(mu_);
  if (Verdict v = Check(client); !v.allowed) {
    return std::unexpected(v.wait);
  }
  ++open_[client];
  ++open_total_;
  return Attempt(this, client);
}

Limiter::Verdict Limiter::Check(const std::string& client) {
  const base::Instant now = now_();
  Cut(global_, now);
  auto it = fails_.find(client);
  if (it != fails_.end()) {
    Cut(it->second, now);
    // Removing emptied lists keeps stale clients from counting towards kMaxClients.
    if (it->second.empty()) {
      fails_.erase(it);
      it = fails_.end();
    }
  }
  const size_t failed = it == fails_.end() ? 0 : it->second.size();
  const auto open = open_.find(client);
  const size_t running = open == open_.end() ? 0 : open->second;
  if (failed >= kPerClient) {
    const auto& times = it->second;
    // The list holds at most kPerClient entries. Failures at minutes 1–5 with now at minute 6 give
    // 15 − (6 − 1) = 10 minutes.
    return {false, kWindow - (now - times[times.size() - kPerClient])};
  }
  if (global_.size() >= kGlobal) {
    return {false, kWindow - (now - global_[global_.size() - kGlobal])};
  }
  // Attempts still being checked end within a second or so; their outcome decides the wait.
  if (failed + running >= kPerClient || global_.size() + open_total_ >= kGlobal) {
    return {false, Duration::zero()};
  }
  return {};
}

void Limiter::Finish(const std::string& client, Outcome outcome) {
  base::MutexLock lock(mu_);
  if (auto it = open_.find(client); it != open_.end() && --it->second == 0) {
    open_.erase(it);
  }
  --open_total_;
  Record(client, outcome);
}

void Limiter::Fail(const std::string& client) {
  base::MutexLock lock(mu_);
  Record(client, Outcome::kFailed);
}

void Limiter::Success(const std::string& client) {
  base::MutexLock lock(mu_);
  Record(client, Outcome::kSucceeded);
}

void Limiter::Record(const std::string& client, Outcome outcome) {
  if (outcome == Outcome::kSucceeded) {
    fails_.erase(client);
    return;
  }
  // kNone, from a dropped attempt, records nothing.
  if (outcome != Outcome::kFailed) {
    return;
  }
  const base::Instant now = now_();
  // When the map is full, clients whose failures have all expired are dropped first. If it is
  // still full, every client is forgotten, while the global list stays.
  if (fails_.size() >= kMaxClients) {
    for (auto it = fails_.begin(); it != fails_.end();) {
      Cut(it->second, now);
      it = it->second.empty() ? fails_.erase(it) : std::next(it);
    }
    if (fails_.size() >= kMaxClients) {
      fails_.clear();
    }
  }
  Times& times = fails_[client];
  Cut(times, now);
  Push(times, now, kPerClient);
  Cut(global_, now);
  Push(global_, now, kGlobal);
}

Limiter::Attempt::Attempt(Limiter* limiter, std::string client)
    : limiter_(limiter), client_(std::move(client)) {}

// Nulling the source means only one object ever ends the attempt.
Limiter::Attempt::Attempt(Attempt&& other) noexcept
    : limiter_(std::exchange(other.limiter_, nullptr)), client_(std::move(other.client_)) {}

// After Fail or Success, limiter_ is null, so the destructor does nothing. Otherwise it only
// releases the open slot.
Limiter::Attempt::~Attempt() { End(Outcome::kNone); }

void Limiter::Attempt::Fail() { End(Outcome::kFailed); }

void Limiter::Attempt::Success() { End(Outcome::kSucceeded); }

void Limiter::Attempt::End(Outcome outcome) {
  if (limiter_ != nullptr) {
    std::exchange(limiter_, nullptr)->Finish(client_, outcome);
  }
}

size_t Limiter::ClientCount() {
  base::MutexLock lock(mu_);
  return fails_.size();
}

}  // namespace vantrel::admin
