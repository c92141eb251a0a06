// A pool of threads for work that may block (handler bodies, store, cloud). It starts a thread
// when a task arrives and none is idle (up to a cap; beyond it tasks wait in order), and a thread
// that stays idle for a while exits. The pool owns its threads: Stop() drops waiting tasks and
// joins every thread, so no task runs after it returns. Thread-safe; the Runtime owns the
// process's pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace vantrel::net {

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  WorkerPool(size_t max_threads, std::chrono::milliseconds idle_exit);
  ~WorkerPool();  // Stop()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on a pool thread. After Stop() began the task is dropped unrun.
  void Submit(Task task);
  // Drops waiting tasks (destroyed unrun), then waits for running ones and joins every thread,
  // logging every 5 s how many still run. Never call it from a pool thread.
  void Stop();

  size_t Threads() const;  // threads alive now
  size_t Busy() const;     // threads running a task now

 private:
  struct State;
  static void Run(State* state, uint64_t id);
  static void Spin(const State& state);
  std::shared_ptr<State> state_;
};

}  // namespace vantrel::net
