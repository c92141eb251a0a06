// Counts failed login attempts per client and in total over a sliding 15-minute window and
// tells when a client must wait. Memory is bounded: at most 10000 client keys, and no list keeps
// more failures than its limit needs. Thread-safe; its lock is independent of the Manager's.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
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
    // Until the blocking failure leaves the window; zero when allowed, or when only attempts
    // still being checked block.
    Duration wait{};
  };

  // How an attempt ended.
  enum class Outcome { kNone, kFailed, kSucceeded };

  // An attempt let in by Begin. Until it ends it counts as a failure towards both limits, so
  // attempts checked at the same time cannot all pass before the first failure is recorded.
  // Dropped without Fail or Success, it counts as neither.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    void Fail();
    void Success();

   private:
    friend class Limiter;
    Attempt(Limiter* limiter, std::string client);
    void End(Outcome outcome);

    Limiter* limiter_;  // null once ended or moved from
    std::string client_;
  };

  explicit Limiter(base::NowFn now);

  // Whether the client may try now. Records nothing.
  Verdict Allow(const std::string& client);
  // Lets the client try now, or tells how long it must wait.
  std::expected<Attempt, Duration> Begin(const std::string& client);
  // Records a failed attempt of the client.
  void Fail(const std::string& client);
  // Forgets the client's failures; the total count keeps them.
  void Success(const std::string& client);
  // Number of client keys held (tests and diagnostics).
  size_t ClientCount();

 private:
  using Times = std::deque<base::Instant>;
  void Cut(Times& times, base::Instant now) const;
  Verdict Check(const std::string& client) REQUIRES(mu_);
  void Record(const std::string& client, Outcome outcome) REQUIRES(mu_);
  // Ends a begun attempt and records its outcome in one step, so no attempt begins in between.
  void Finish(const std::string& client, Outcome outcome);

  const base::NowFn now_;
  base::Mutex mu_;
  std::unordered_map<std::string, Times> fails_ GUARDED_BY(mu_);
  Times global_ GUARDED_BY(mu_);
  std::unordered_map<std::string, size_t> open_ GUARDED_BY(mu_);  // attempts begun, not ended
  size_t open_total_ GUARDED_BY(mu_) = 0;
};

}  // namespace vantrel::admin
