// The current configuration of the running process. Readers get copies; a change is validated,
// saved to the store and only then made current. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "config/config.hpp"
#include "store/kv.hpp"

namespace vantrel::config {

class Holder {
 public:
  // kv must outlive the holder. initial is taken as it is (the caller has validated it).
  Holder(store::KV& kv, Config initial)
      : kv_(kv), c_(std::make_shared<const Config>(std::move(initial))) {}
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // A copy of the current record.
  Config Get() const;
  // The current record, shared and never changed (a Set replaces it): cheaper than Get for a
  // caller that only reads.
  std::shared_ptr<const Config> Current() const;

  // Validates c, saves it and makes it current. Returns the validation message or the store's
  // error; on any error neither memory nor the store changes. Concurrent calls are serialised and
  // the later one wins.
  [[nodiscard]] base::Status Set(const base::Context& ctx, const Config& c);

 private:
  store::KV& kv_;
  // Serialises writers across the save, so readers never wait for the disk.
  std::mutex write_mu_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const Config> c_;  // guarded by mu_; replaced only while write_mu_ is held too
};

}  // namespace vantrel::config
