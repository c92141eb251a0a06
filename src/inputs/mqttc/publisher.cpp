#include "inputs/mqttc/publisher.hpp"

#include <utility>

namespace vantrel::mqttc {

Publisher::Publisher(Sink sink, Limits limits)
    : sink_(std::move(sink)), limits_(limits), thread_([this] { Run(); }) {}

Publisher::~Publisher() { Stop(); }

bool Publisher::Add(Status s) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || pending_.size() >= limits_.max_pending) {
      return false;
    }
    pending_.push_back(std::move(s));
    // Only a sleeping thread is woken: one that lingers takes this change with the others.
    wake = std::exchange(idle_, false);
  }
  if (wake) {
    cv_.notify_one();
  }
  return true;
}

void Publisher::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void Publisher::Run() {
  std::vector<Status> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    if (pending_.empty()) {
      if (stopping_) {
        return;
      }
      idle_ = true;
      cv_.wait(lock, [&] { return !pending_.empty() || stopping_; });
      idle_ = false;
      if (pending_.empty()) {
        return;
      }
    }
    if (!stopping_) {
      // Changes come in runs: one wake-up of the sink per linger carries the whole run.
      cv_.wait_for(lock, limits_.linger, [&] { return stopping_; });
    }
    batch.swap(pending_);
    lock.unlock();
    sink_(batch);
    batch.clear();
    lock.lock();
  }
}

}  // namespace vantrel::mqttc
