#include "inputs/mqttc/handoff.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace vantrel::mqttc {

using Clock = std::chrono::steady_clock;

struct HandOff::State {
  State(net::WorkerPool& p, Limits l, std::function<void()> d)
      : pool(p), limits(l), on_drop(std::move(d)) {}

  struct Waiting {
    Task task;
    Clock::time_point deadline;
  };

  net::WorkerPool& pool;
  const Limits limits;
  const std::function<void()> on_drop;
  std::mutex mu;
  std::condition_variable_any cv;  // waiting gained a task, or running fell
  std::deque<Waiting> waiting;     // guarded by mu; deadlines ascend
  size_t running = 0;              // guarded by mu
  bool stopped = false;            // guarded by mu

  // Takes the next waiting task into a slot that is finishing, dropping those whose wait is
  // over; gives the slot back when none is left.
  bool Next(Task& task) {
    std::deque<Waiting> expired;
    bool got = false;
    {
      std::lock_guard lock(mu);
      Clock::time_point now = Clock::now();
      while (!waiting.empty() && waiting.front().deadline <= now) {
        expired.push_back(std::move(waiting.front()));
        waiting.pop_front();
      }
      if (!stopped && !waiting.empty()) {
        task = std::move(waiting.front().task);
        waiting.pop_front();
        got = true;
      } else {
        --running;
      }
    }
    if (!got) {
      cv.notify_all();
    }
    for (size_t i = 0; i < expired.size(); ++i) {
      on_drop();
    }
    return got;
  }
};

// One claimed slot on its way through the pool. Running it runs its task and then the waiting
// ones it takes over; a slot the pool drops unrun gives itself back.
class HandOff::Slot {
 public:
  Slot(std::shared_ptr<State> st, Task task) : st_(std::move(st)), task_(std::move(task)) {}
  Slot(Slot&& o) noexcept = default;
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (st_) {
      {
        std::lock_guard lock(st_->mu);
        --st_->running;
      }
      st_->cv.notify_all();
    }
  }

  void Run() {
    do {
      task_();
      task_ = nullptr;
    } while (st_->Next(task_));
    st_.reset();  // Next gave the slot back
  }

 private:
  std::shared_ptr<State> st_;
  Task task_;
};

HandOff::HandOff(net::WorkerPool& pool, Limits limits, std::function<void()> on_drop)
    : st_(std::make_shared<State>(pool, limits, std::move(on_drop))) {
  expiry_ = std::jthread([st = st_](std::stop_token stop) {
    std::unique_lock lock(st->mu);
    while (!stop.stop_requested()) {
      if (st->waiting.empty()) {
        st->cv.wait(lock, stop, [&] { return !st->waiting.empty(); });
        continue;
      }
      Clock::time_point deadline = st->waiting.front().deadline;
      if (Clock::now() < deadline) {
        // Woken early only by stop; a task taken meanwhile just makes this look again.
        st->cv.wait_until(lock, stop, deadline, [] { return false; });
        continue;
      }
      Task expired = std::move(st->waiting.front().task);
      st->waiting.pop_front();
      lock.unlock();
      expired = nullptr;
      st->on_drop();
      lock.lock();
    }
  });
}

HandOff::~HandOff() { Stop(); }

void HandOff::Offer(Task task) {
  bool run = false;
  bool drop = false;
  {
    std::lock_guard lock(st_->mu);
    if (st_->stopped) {
      // Dropped below, outside the lock.
    } else if (st_->running < st_->limits.slots) {
      ++st_->running;
      run = true;
    } else if (st_->waiting.size() < st_->limits.max_waiting) {
      st_->waiting.push_back({std::move(task), Clock::now() + st_->limits.wait});
      st_->cv.notify_all();
      return;
    } else {
      drop = true;
    }
  }
  if (run) {
    st_->pool.Submit([slot = Slot(st_, std::move(task))]() mutable { slot.Run(); });
    return;
  }
  task = nullptr;
  if (drop) {
    st_->on_drop();
  }
}

size_t HandOff::Stop() {
  std::deque<State::Waiting> dropped;
  {
    std::lock_guard lock(st_->mu);
    st_->stopped = true;
    dropped.swap(st_->waiting);
  }
  if (expiry_.joinable()) {
    expiry_.request_stop();
    expiry_.join();
  }
  size_t n = dropped.size();
  dropped.clear();
  std::unique_lock lock(st_->mu);
  st_->cv.wait(lock, [&] { return st_->running == 0; });
  return n;
}

}  // namespace vantrel::mqttc
