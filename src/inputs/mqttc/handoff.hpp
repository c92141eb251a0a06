// The bounded hand-off of received requests to submission slots. At most `slots` tasks hold a
// slot at once; later ones wait in arrival order, each for at most `wait`, and a task offered
// while `max_waiting` already wait is dropped. A task is started with its Slot and keeps it for as
// long as its work runs, wherever that runs; giving the Slot back starts the next waiting task on
// that thread. Offer never blocks, so the MQTT library's thread keeps delivering. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace vantrel::mqttc {

class HandOff {
 public:
  struct Limits {
    size_t slots = 4;
    std::chrono::milliseconds wait{30000};
    size_t max_waiting = 256;
  };
  struct State;

  // One claimed slot; destroying it (on any way out of the task's work) gives the slot back.
  class Slot {
   public:
    Slot() = default;
    explicit Slot(std::shared_ptr<State> st) : st_(std::move(st)) {}
    Slot(Slot&& o) noexcept = default;
    Slot& operator=(Slot&& o) noexcept;
    ~Slot();

   private:
    std::shared_ptr<State> st_;
  };

  // Starts the task's work and returns without waiting for it: it runs on the thread that offers
  // it or on the thread that gives a slot back, so it must not block.
  using Task = std::move_only_function<void(Slot)>;

  // on_drop is called, with no lock held, for each task dropped for want of a slot.
  HandOff(Limits limits, std::function<void()> on_drop);
  ~HandOff();  // Stop()
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;

  void Offer(Task task);
  // Drops the waiting tasks unstarted and returns, with their number, once every slot is given
  // back; later offers are dropped silently. Must not be called while holding a Slot.
  size_t Stop();

 private:
  std::shared_ptr<State> st_;
  std::jthread expiry_;  // drops waiting tasks whose wait is over
};

}  // namespace vantrel::mqttc
