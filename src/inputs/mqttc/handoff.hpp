// The bounded hand-off from the MQTT library's delivery thread to the worker pool. At most
// `slots` tasks run at once; later ones wait in arrival order, each for at most `wait`, and a
// task offered while `max_waiting` already wait is dropped. Offer never blocks, so the library's
// thread keeps delivering and answering keep-alives. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "net/worker_pool.hpp"

namespace vantrel::mqttc {

class HandOff {
 public:
  using Task = std::move_only_function<void()>;
  struct Limits {
    size_t slots = 4;
    std::chrono::milliseconds wait{30000};
    size_t max_waiting = 256;
  };

  // on_drop is called, with no lock held, for each task dropped for want of a slot. pool must
  // outlive the hand-off.
  HandOff(net::WorkerPool& pool, Limits limits, std::function<void()> on_drop);
  ~HandOff();  // Stop()
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;

  void Offer(Task task);
  // Drops the waiting tasks unrun and returns, with their number, once no task runs; later
  // offers are dropped silently. Must not be called from a task.
  size_t Stop();

 private:
  struct State;
  class Slot;
  std::shared_ptr<State> st_;
  std::jthread expiry_;  // drops waiting tasks whose wait is over
};

}  // namespace vantrel::mqttc
