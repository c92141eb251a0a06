/*
 * Implements the runtime from its header. Each I/O context gets a work guard and one thread that
 * runs it. GetExecutor hands out the contexts in turn. Servers register stop callbacks under a
 * mutex. Stop runs those callbacks, then stops the worker pool, releases the guards, stops and
 * joins the I/O threads, and finally stops the curl thread.
 */
#include "net/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "net/curl_loop.hpp"

namespace vantrel::net {

// Once stopped is set, AddStopper still hands out an id but keeps nothing, because Stop has
// already taken the map.
struct Runtime::Stoppers {
  std::mutex mu;
  std::map<uint64_t, std::function<void()>> fns;  // guarded by mu
  uint64_t next = 1;                               // guarded by mu
  bool stopped = false;                            // guarded by mu
};

struct Runtime::ThreadSet {
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  // These keep io_context::run from returning while a context has no work queued. Stop clears them
  // to let the threads end.
  std::vector<Guard> guards;
  std::vector<std::thread> io;
  std::atomic<size_t> next{0};
  std::mutex stop_mu;  // serialises Stop()
  std::atomic<bool> stopped{false};
};

Runtime::Runtime(RuntimeOptions options)
    : options_(options),
      workers_(std::make_unique<WorkerPool>(options.max_workers, options.worker_idle_exit)),
      curl_(std::make_shared<CurlLoop>()),
      stoppers_(std::make_unique<Stoppers>()),
      threads_(std::make_unique<ThreadSet>()) {
  // An io_threads of 0 still gets one context, so Io() and the modulo in GetExecutor always have
  // one.
  size_t n = std::max<size_t>(1, options_.io_threads);
  for (size_t i = 0; i < n; ++i) {
    // One thread per context: the scheduler can skip its locking for work posted from its own
    // thread, and a connection's handlers never run concurrently.
    ios_.push_back(std::make_unique<boost::asio::io_context>(1));
    threads_->guards.push_back(boost::asio::make_work_guard(*ios_.back()));
  }
  for (size_t i = 0; i < n; ++i) {
    threads_->io.emplace_back([io = ios_[i].get()] { io->run(); });
  }
}

Runtime::~Runtime() { Stop(); }

Runtime::Executor Runtime::GetExecutor() {
  // Relaxed ordering is enough because the counter only spreads connections. With two contexts,
  // calls get 0, 1, 0, 1.
  size_t i = threads_->next.fetch_add(1, std::memory_order_relaxed) % ios_.size();
  return ios_[i]->get_executor();
}

uint64_t Runtime::AddStopper(std::function<void()> stop) {
  std::lock_guard lock(stoppers_->mu);
  uint64_t id = stoppers_->next++;
  if (!stoppers_->stopped) {
    stoppers_->fns.emplace(id, std::move(stop));
  }
  return id;
}

void Runtime::RemoveStopper(uint64_t id) {
  std::lock_guard lock(stoppers_->mu);
  stoppers_->fns.erase(id);
}

bool Runtime::Stopped() const { return threads_->stopped.load(); }

void Runtime::Stop() {
  // Concurrent callers wait here; the second one then sees stopped and returns.
  std::lock_guard once(threads_->stop_mu);
  if (threads_->stopped.load()) {
    return;
  }
  // Servers first: their connections need the I/O threads to end, and their handlers the pool.
  std::map<uint64_t, std::function<void()>> stop;
  {
    std::lock_guard lock(stoppers_->mu);
    stoppers_->stopped = true;
    // The callbacks run after the lock is released, so a callback that calls RemoveStopper does
    // not deadlock on the non-recursive mutex.
    stop.swap(stoppers_->fns);
  }
  for (auto& [id, fn] : stop) {
    fn();
  }
  workers_->Stop();
  threads_->guards.clear();
  for (auto& io : ios_) {
    io->stop();
  }
  for (auto& t : threads_->io) {
    t.join();
  }
  threads_->io.clear();
  curl_->Stop();
  // Set last, so Threads() keeps counting the I/O threads until they are joined.
  threads_->stopped = true;
}

size_t Runtime::Threads() const {
  size_t io = threads_->stopped ? 0 : ios_.size();
  return io + workers_->Threads() + (curl_->Running() ? 1 : 0);
}

}  // namespace vantrel::net
