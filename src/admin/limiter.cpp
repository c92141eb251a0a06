#include "admin/limiter.hpp"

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

Limiter::Limiter(base::NowFn now) : now_(now ? std::move(now) : base::NowFn(base::SystemNow)) {}

void Limiter::Cut(Times& times, base::Instant now) const {
  while (!times.empty() && now - times.front() >= kWindow) {
    times.pop_front();
  }
}

Limiter::Verdict Limiter::Allow(const std::string& client) {
  const base::Instant now = now_();
  base::MutexLock lock(mu_);
  Cut(global_, now);
  auto it = fails_.find(client);
  if (it != fails_.end()) {
    Cut(it->second, now);
    if (it->second.empty()) {
      fails_.erase(it);
      it = fails_.end();
    }
  }
  if (it != fails_.end() && it->second.size() >= kPerClient) {
    const auto& times = it->second;
    return {false, kWindow - (now - times[times.size() - kPerClient])};
  }
  if (global_.size() >= kGlobal) {
    return {false, kWindow - (now - global_[global_.size() - kGlobal])};
  }
  return {};
}

void Limiter::Fail(const std::string& client) {
  const base::Instant now = now_();
  base::MutexLock lock(mu_);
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

void Limiter::Success(const std::string& client) {
  base::MutexLock lock(mu_);
  fails_.erase(client);
}

size_t Limiter::ClientCount() {
  base::MutexLock lock(mu_);
  return fails_.size();
}

}  // namespace vantrel::admin
