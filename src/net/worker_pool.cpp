#include "net/worker_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vantrel::net {

struct WorkerPool::State {
  size_t max_threads;
  std::chrono::milliseconds idle_exit;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Task> tasks;  // guarded by mu
  size_t threads = 0;      // guarded by mu
  size_t idle = 0;         // guarded by mu
  bool stopped = false;    // guarded by mu
};

WorkerPool::WorkerPool(size_t max_threads, std::chrono::milliseconds idle_exit)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->idle_exit = idle_exit;
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Submit(Task task) {
  bool spawn = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) {
      return;
    }
    state_->tasks.push_back(std::move(task));
    // Idle threads already waiting for the queued tasks count as taking them.
    if (state_->idle < state_->tasks.size() && state_->threads < state_->max_threads) {
      ++state_->threads;
      spawn = true;
    }
  }
  if (spawn) {
    std::thread(Run, state_).detach();
  } else {
    state_->cv.notify_one();
  }
}

void WorkerPool::Stop() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    dropped.swap(state_->tasks);
  }
  state_->cv.notify_all();
  // The dropped tasks are destroyed here, outside the lock.
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

size_t WorkerPool::Busy() const {
  std::lock_guard lock(state_->mu);
  return state_->threads - state_->idle;
}

void WorkerPool::Run(std::shared_ptr<State> s) {
  std::unique_lock lock(s->mu);
  for (;;) {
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
    lock.unlock();
    task();
    task = nullptr;  // release what the task holds before taking the lock again
    lock.lock();
  }
  --s->threads;
}

}  // namespace vantrel::net
