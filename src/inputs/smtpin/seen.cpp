/*
 * Lets each key be handled once per kWindow: a caller reserves a key, then confirms it, which
 * makes later reservations within the window return false, or releases it so another caller can
 * take it. Callers reserving a pending key park as waiters on its entry, and Confirm or Release
 * posts them back to their own executors to try again. All state sits in entries_ under mu_, with
 * now_ as the clock.
 */
#include "inputs/smtpin/seen.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/coro_warning.hpp"

namespace vantrel::smtpin {

namespace asio = boost::asio;

asio::awaitable<bool> SeenTable::Reserve(const std::string& key) {
  // Decides without suspending when the key is free, a duplicate or expired.
  if (auto r = TryReserve(key)) {
    co_return *r;
  }
  // A woken waiter retries, and the key may be pending again by then, so this loops.
  for (;;) {
    std::optional<bool> r;
    // Either decided at once, or parked on the holder's entry until it confirms or releases.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, &key, &r](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          auto resume = [h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); };
          // Checking and parking under one lock means a Confirm or Release cannot slip between
          // them and leave the waiter asleep.
          std::unique_lock lock(mu_);
          r = TryReserveLocked(key);
          if (!r) {
            entries_.at(key).waiters.emplace_back(std::move(resume));
            return;
          }
          lock.unlock();
          resume();
        },
        asio::use_awaitable);
    if (r) {
      co_return *r;
    }
  }
}

std::optional<bool> SeenTable::TryReserve(const std::string& key) {
  std::lock_guard lock(mu_);
  return TryReserveLocked(key);
}

std::optional<bool> SeenTable::TryReserveLocked(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() > kPruneAbove) {
      PruneLocked();
    }
    // Pruning runs only when a new key arrives and the table holds more than kPruneAbove entries.
    entries_.emplace(key, Entry{now_(), true, {}});
    return true;
  }
  if (it->second.pending) {
    return std::nullopt;
  }
  // A confirmed key counts as a duplicate for kWindow after its confirmation time; once older it
  // is reserved afresh.
  if (now_() - it->second.at < kWindow) {
    return false;
  }
  it->second = Entry{now_(), true, {}};
  return true;
}

void SeenTable::Confirm(const std::string& key) {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mu_);
    // operator[] creates the entry if it is missing; woken waiters retry outside the lock and,
    // within kWindow, get false.
    Entry& e = entries_[key];
    waiters = std::move(e.waiters);
    e = Entry{now_(), false, {}};
  }
  for (Waiter& w : waiters) {
    w();
  }
}

void SeenTable::Release(const std::string& key) {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    // Only a pending entry is removed, so a Release after Confirm leaves the confirmation in
    // force.
    if (it != entries_.end() && it->second.pending) {
      waiters = std::move(it->second.waiters);
      entries_.erase(it);
    }
  }
  // Each tries again: the first to run takes the key over, the others wait for it.
  for (Waiter& w : waiters) {
    w();
  }
}

size_t SeenTable::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void SeenTable::PruneLocked() {
  const base::Instant now = now_();
  // Pending entries are never pruned, so their waiters stay reachable.
  std::erase_if(entries_, [&](const auto& kv) { return !kv.second.pending && now - kv.second.at >= kWindow; });
}

}  // namespace vantrel::smtpin
