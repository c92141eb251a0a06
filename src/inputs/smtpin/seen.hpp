// The table of deliveries already made: duplicate key (Message-ID "|" number) to the time it
// was recorded. A delivery reserves its key before submitting and confirms or releases it
// after, so two deliveries of one mail to one number at the same moment send one SMS: the
// second waits for the first and is a duplicate when that one succeeded. Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/time.hpp"

namespace vantrel::smtpin {

class SeenTable {
 public:
  static constexpr auto kWindow = std::chrono::hours(24);
  static constexpr size_t kPruneAbove = 10000;

  explicit SeenTable(base::NowFn now = base::SystemNow) : now_(std::move(now)) {}

  // True: the key is the caller's to submit (Confirm or Release it afterwards). False: a
  // delivery with this key was recorded less than 24 hours ago. Waits while another delivery
  // holds the key.
  bool Reserve(const std::string& key);
  // Records the key with the current time (the submission succeeded).
  void Confirm(const std::string& key);
  // Gives the key up (the submission failed); a waiting delivery takes it over.
  void Release(const std::string& key);

  size_t Size() const;

 private:
  struct Entry {
    base::Instant at;
    bool pending = false;
  };
  void PruneLocked();

  base::NowFn now_;
  mutable std::mutex mu_;
  std::condition_variable released_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
};

}  // namespace vantrel::smtpin
