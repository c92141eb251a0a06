#include "net/worker_pool.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.hpp"

namespace vantrel::net {
namespace {

// A thread that just finished a task watches the queue this long before it sleeps: under a
// steady stream of short tasks the next one usually arrives within it, and taking it that way
// costs no wake-up of a sleeping thread. At most two threads watch at a time (one per I/O
// thread in the server's default setup), and they yield the core between looks, so that idle
// threads do not starve the I/O threads.
constexpr auto kSpin = std::chrono::microseconds(50);
constexpr size_t kMaxSpinning = 2;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

struct WorkerPool::State {
  size_t max_threads;
  std::chrono::milliseconds idle_exit;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Task> tasks;  // guarded by mu
  size_t threads = 0;      // guarded by mu
  size_t idle = 0;         // guarded by mu; threads waiting on cv
  size_t spinning = 0;     // guarded by mu; threads watching `queued` without the lock
  bool stopped = false;    // guarded by mu
  uint64_t next_id = 0;    // guarded by mu
  std::map<uint64_t, std::thread> live;  // guarded by mu; every thread not yet joined
  std::vector<std::thread> ended;        // guarded by mu; threads past their last task
  std::atomic<size_t> queued{0};  // tasks.size(), readable without the lock
  std::atomic<bool> stopping{false};
};

namespace {

void JoinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    t.join();
  }
  threads.clear();
}

}  // namespace

WorkerPool::WorkerPool(size_t max_threads, std::chrono::milliseconds idle_exit)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->idle_exit = idle_exit;
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Submit(Task task) {
  bool notify = false;
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) {
      return;
    }
    state_->tasks.push_back(std::move(task));
    size_t queued = state_->tasks.size();
    state_->queued.store(queued, std::memory_order_release);
    // Idle and spinning threads already waiting for the queued tasks count as taking them. A
    // spinning thread takes the lock before it gives up, so it cannot miss a task left to it.
    if (state_->idle + state_->spinning < queued && state_->threads < state_->max_threads) {
      ++state_->threads;
      uint64_t id = state_->next_id++;
      state_->live.emplace(id, std::thread(Run, state_.get(), id));
      ended.swap(state_->ended);  // threads that ended since the last start: reaped here
    } else {
      notify = state_->spinning < queued;
    }
  }
  if (notify) {
    state_->cv.notify_one();
  }
  JoinAll(ended);  // they have left their loop; joining them takes no time
}

void WorkerPool::Stop() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    state_->stopping.store(true, std::memory_order_relaxed);
    dropped.swap(state_->tasks);
    state_->queued.store(0, std::memory_order_relaxed);
  }
  state_->cv.notify_all();
  dropped.clear();  // destroyed outside the lock: a task may own what submits again
  std::unique_lock lock(state_->mu);
  while (!state_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return state_->threads == 0; })) {
    log::Warn("net: stop waits for worker tasks", {{"count", state_->threads - state_->idle}});
  }
  std::vector<std::thread> all;
  all.swap(state_->ended);
  for (auto& [id, t] : state_->live) {
    all.push_back(std::move(t));
  }
  state_->live.clear();
  lock.unlock();
  JoinAll(all);
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

size_t WorkerPool::Busy() const {
  std::lock_guard lock(state_->mu);
  return state_->threads - state_->idle;
}

void WorkerPool::Run(State* s, uint64_t id) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->tasks.empty() && !s->stopped && s->spinning < kMaxSpinning) {
      ++s->spinning;
      lock.unlock();
      Spin(*s);
      lock.lock();
      --s->spinning;
    }
    if (s->tasks.empty()) {
      if (s->stopped) {
        break;
      }
      ++s->idle;
      bool got = s->cv.wait_for(lock, s->idle_exit, [&] { return !s->tasks.empty() || s->stopped; });
      --s->idle;
      if (!got || s->tasks.empty()) {
        break;
      }
    }
    Task task = std::move(s->tasks.front());
    s->tasks.pop_front();
    s->queued.store(s->tasks.size(), std::memory_order_relaxed);
    lock.unlock();
    task();
    task = nullptr;  // release what the task holds before taking the lock again
    lock.lock();
  }
  // Joined by the next Submit that starts a thread, or by Stop().
  auto self = s->live.find(id);
  if (self != s->live.end()) {
    s->ended.push_back(std::move(self->second));
    s->live.erase(self);
  }
  --s->threads;
  if (s->stopped) {
    s->cv.notify_all();  // Stop() waits for the count to reach zero
  }
}

void WorkerPool::Spin(const State& s) {
  auto until = std::chrono::steady_clock::now() + kSpin;
  for (;;) {
    for (int i = 0; i < 16; ++i) {
      if (s.queued.load(std::memory_order_acquire) != 0 || s.stopping.load(std::memory_order_relaxed)) {
        return;
      }
      CpuRelax();
    }
    std::this_thread::yield();  // lets a runnable I/O thread have this core
    if (std::chrono::steady_clock::now() >= until) {
      return;
    }
  }
}

}  // namespace vantrel::net
