// The table of deliveries already made: duplicate key (a digest of Message-ID, number and text)
// to the time it was recorded. A delivery reserves its key before submitting and confirms or releases it
// after, so two deliveries of one mail to one number at the same moment send one SMS: the
// second waits, holding no thread, for the first and is a duplicate when that one succeeded.
// Thread-safe; the table must outlive every Reserve awaited on it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/time.hpp"

namespace vantrel::smtpin {

class SeenTable {
 public:
  static constexpr auto kWindow = std::chrono::hours(24);
  static constexpr size_t kPruneAbove = 10000;

  explicit SeenTable(base::NowFn now = base::SystemNow) : now_(std::move(now)) {}

  // True: the key is the caller's to submit (Confirm or Release it afterwards). False: a
  // delivery with this key was recorded less than 24 hours ago. Waits while another delivery
  // holds the key; the awaiting coroutine resumes on its own executor. key must outlive it.
  boost::asio::awaitable<bool> Reserve(const std::string& key);
  // As Reserve without waiting: nothing while another delivery holds the key.
  std::optional<bool> TryReserve(const std::string& key);
  // Records the key with the current time (the submission succeeded).
  void Confirm(const std::string& key);
  // Gives the key up (the submission failed); a waiting delivery takes it over.
  void Release(const std::string& key);

  size_t Size() const;

 private:
  using Waiter = std::move_only_function<void()>;
  struct Entry {
    base::Instant at;
    bool pending = false;
    std::vector<Waiter> waiters;  // deliveries waiting while pending
  };
  std::optional<bool> TryReserveLocked(const std::string& key);
  void PruneLocked();

  base::NowFn now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
};

}  // namespace vantrel::smtpin
