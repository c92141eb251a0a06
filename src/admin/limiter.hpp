// Counts failed login attempts per client and in total over a sliding 15-minute window and
// tells when a client must wait. Memory is bounded: at most 10000 client keys, and no list keeps
// more failures than its limit needs. Thread-safe; its lock is independent of the Manager's.
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <unordered_map>

#include "base/thread_annotations.hpp"
#include "base/time.hpp"

namespace vantrel::admin {

class Limiter {
 public:
  using Duration = std::chrono::system_clock::duration;
  static constexpr Duration kWindow = std::chrono::minutes(15);
  static constexpr size_t kPerClient = 5;
  static constexpr size_t kGlobal = 50;
  static constexpr size_t kMaxClients = 10000;

  struct Verdict {
    bool allowed = true;
    Duration wait{};  // zero when allowed; otherwise until the blocking failure leaves the window
  };

  explicit Limiter(base::NowFn now);

  // Whether the client may try now. Records nothing.
  Verdict Allow(const std::string& client);
  // Records a failed attempt of the client.
  void Fail(const std::string& client);
  // Forgets the client's failures; the total count keeps them.
  void Success(const std::string& client);
  // Number of client keys held (tests and diagnostics).
  size_t ClientCount();

 private:
  using Times = std::deque<base::Instant>;
  void Cut(Times& times, base::Instant now) const;

  const base::NowFn now_;
  base::Mutex mu_;
  std::unordered_map<std::string, Times> fails_ GUARDED_BY(mu_);
  Times global_ GUARDED_BY(mu_);
};

}  // namespace vantrel::admin
