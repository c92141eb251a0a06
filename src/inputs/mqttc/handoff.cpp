#include "inputs/mqttc/handoff.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace vantrel::mqttc {

using Clock = std::chrono::steady_clock;

struct HandOff::State {
  State(Limits l, std::function<void()> d) : limits(l), on_drop(std::move(d)) {}

  struct Waiting {
    Task task;
    Clock::time_point deadline;
  };

  const Limits limits;
  const std::function<void()> on_drop;
  std::mutex mu;
  std::condition_variable_any cv;  // waiting gained its first task, or Stop saw running fall
  std::deque<Waiting> waiting;     // guarded by mu; deadlines ascend
  size_t running = 0;              // guarded by mu
  bool stopped = false;            // guarded by mu
};

HandOff::Slot& HandOff::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    Slot gone(std::move(*this));
    st_ = std::move(o.st_);
  }
  return *this;
}

// Passes the slot to the next waiting task whose wait is not over, else gives it back.
HandOff::Slot::~Slot() {
  std::shared_ptr<State> st = std::move(st_);
  if (!st) {
    return;
  }
  std::deque<State::Waiting> expired;
  Task next;
  bool last = false;  // the last slot came back after Stop, which waits for that
  {
    std::lock_guard lock(st->mu);
    Clock::time_point now = Clock::now();
    while (!st->waiting.empty() && st->waiting.front().deadline <= now) {
      expired.push_back(std::move(st->waiting.front()));
      st->waiting.pop_front();
    }
    if (!st->stopped && !st->waiting.empty()) {
      next = std::move(st->waiting.front().task);
      st->waiting.pop_front();
    } else {
      last = --st->running == 0 && st->stopped;
    }
  }
  if (last) {
    st->cv.notify_all();
  }
  size_t dropped = expired.size();
  expired.clear();
  for (size_t i = 0; i < dropped; ++i) {
    st->on_drop();
  }
  if (next) {
    next(Slot(st));
  }
}

HandOff::HandOff(Limits limits, std::function<void()> on_drop)
    : st_(std::make_shared<State>(limits, std::move(on_drop))) {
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
      // Waits end in arrival order: the expiry thread only needs waking when it sleeps for
      // want of any (otherwise it sleeps until the first deadline, which this does not move).
      bool first = st_->waiting.empty();
      st_->waiting.push_back({std::move(task), Clock::now() + st_->limits.wait});
      if (first) {
        st_->cv.notify_all();
      }
      return;
    } else {
      drop = true;
    }
  }
  if (run) {
    task(Slot(st_));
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
