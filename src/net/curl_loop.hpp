// The thread that drives libcurl transfers through one multi handle, shared by every CurlClient
// made with the same Runtime (or owned by one client); it starts with the first transfer.
// Transfers are handed to it from any
// thread; Stop() ends those still running as cancelled and joins the thread. The object stays
// valid after Stop() (later transfers are refused), so clients may outlive the runtime.
// Thread-safe. Internal to net: CurlClient and Runtime use it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vantrel::net {

struct CurlTransfer;  // curl_client.cpp

class CurlLoop {
 public:
  CurlLoop();
  ~CurlLoop();  // Stop()
  CurlLoop(const CurlLoop&) = delete;
  CurlLoop& operator=(const CurlLoop&) = delete;

  // Queues t; false once stopped (t is then untouched).
  bool Add(CurlTransfer* t);
  // Runs task on the thread (after the tasks queued before it); false once stopped (task is
  // then untouched).
  bool Post(std::move_only_function<void()>& task);
  // Makes the thread look at its transfers now (a cancellation).
  void Wake();
  void Stop();
  bool Running() const;

  // Easy handles (CURL*) of finished transfers are reset and kept for the next ones: making a
  // handle costs more than resetting one. TakeEasy gives a kept handle or a new one (nullptr when
  // curl cannot make one); GiveBack takes a handle no multi handle holds.
  void* TakeEasy();
  void GiveBack(void* easy);

 private:
  void Loop();
  // Runs push under the lock unless stopped, starts the thread and wakes it when it waits.
  template <class F>
  bool Queue(F push);
  void* multi_;  // CURLM*, valid until destruction
  mutable std::mutex mu_;
  std::vector<void*> spare_;            // guarded by mu_; reset easy handles
  std::vector<CurlTransfer*> incoming_;                 // guarded by mu_
  std::vector<std::move_only_function<void()>> tasks_;  // guarded by mu_
  bool stop_ = false;                   // guarded by mu_
  bool sleeping_ = false;               // guarded by mu_; the thread waits in curl without a wake-up sent
  std::thread thread_;                  // guarded by mu_; started by the first Add
};

}  // namespace vantrel::net
