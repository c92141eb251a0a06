// The service-layer run: SIGINT and SIGTERM are blocked in every thread and taken by one waiting
// thread with sigwait, so no work ever happens inside a signal handler.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "bridge/service/service.hpp"

namespace vantrel::service {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

const char* SignalName(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

// A signal this soon after the first is the same stop request: some tools signal the process
// and then its whole group (timeout(1)), which would otherwise cut every shutdown short.
constexpr auto kRepeatGrace = std::chrono::seconds(1);

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

base::Status Run(Program& p) {
  BlockStopSignals();
  if (auto st = p.Start(); !st) {
    return st;
  }

  std::mutex mu;
  std::condition_variable cv;
  int received = 0;    // guarded by mu
  std::chrono::steady_clock::time_point first;  // guarded by mu: when the first signal came
  bool done = false;   // guarded by mu: the stop has returned, the waiter should end

  std::thread waiter([&] {
    sigset_t set = StopSignals();
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0) {
        continue;
      }
      std::unique_lock lock(mu);
      if (done) {
        return;
      }
      if (received == 0) {
        received = 1;
        first = std::chrono::steady_clock::now();
        log::Info("bridge: stopping", {{"signal", SignalName(sig)}});
        cv.notify_all();
        continue;
      }
      if (std::chrono::steady_clock::now() - first < kRepeatGrace) {
        continue;
      }
      // The operator asked twice: the shutdown is stuck or too slow for them.
      log::Error("bridge: second signal during shutdown, exiting now", {{"signal", SignalName(sig)}});
      std::_Exit(1);
    }
  });

  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return received > 0; });
  }
  base::Status st = p.Stop();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  ::pthread_kill(waiter.native_handle(), SIGTERM);  // wakes the waiter, which sees done
  waiter.join();
  return st;
}

}  // namespace vantrel::service
