#include "inputs/smtpin/seen.hpp"

namespace vantrel::smtpin {

bool SeenTable::Reserve(const std::string& key) {
  std::unique_lock lock(mu_);
  for (;;) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      if (entries_.size() > kPruneAbove) {
        PruneLocked();
      }
      entries_.emplace(key, Entry{now_(), true});
      return true;
    }
    if (it->second.pending) {
      released_.wait(lock);
      continue;
    }
    if (now_() - it->second.at < kWindow) {
      return false;
    }
    it->second = Entry{now_(), true};
    return true;
  }
}

void SeenTable::Confirm(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    entries_[key] = Entry{now_(), false};
  }
  released_.notify_all();
}

void SeenTable::Release(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.pending) {
      entries_.erase(it);
    }
  }
  released_.notify_all();
}

size_t SeenTable::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void SeenTable::PruneLocked() {
  const base::Instant now = now_();
  std::erase_if(entries_, [&](const auto& kv) { return !kv.second.pending && now - kv.second.at >= kWindow; });
}

}  // namespace vantrel::smtpin
