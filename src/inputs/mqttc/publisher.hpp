// Status publications, moved off the thread that changed the message: Add only appends a few
// fields to a bounded list, and one thread of the publisher hands what gathered to the sink in
// batches, waking at most once per `linger` while changes keep coming. Stop hands the rest to the
// sink and returns once it has run for the last time. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::mqttc {

struct Status {
  int64_t id = 0;
  std::string status;
  std::string error_code;
};

class Publisher {
 public:
  // Publishes one batch, in the order the changes were added; called on the publisher's thread.
  using Sink = std::function<void(const std::vector<Status>&)>;
  struct Limits {
    size_t max_pending = 4096;
    std::chrono::milliseconds linger{5};
  };

  Publisher(Sink sink, Limits limits);
  ~Publisher();  // Stop()
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Never waits for the sink. False, with s dropped, once Stop began or while max_pending are
  // waiting (the sink falls behind).
  bool Add(Status s);
  // The sink gets what is pending; nothing reaches it after this returns. Idempotent.
  void Stop();

 private:
  void Run();

  const Sink sink_;
  const Limits limits_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Status> pending_;  // guarded by mu_
  bool idle_ = false;            // guarded by mu_; the thread sleeps until told
  bool stopping_ = false;        // guarded by mu_
  std::thread thread_;
};

}  // namespace vantrel::mqttc
