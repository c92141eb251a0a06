// The key-value view of the store that configuration, authentication and the status sync use.
// Implementations are thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vantrel::store {

class KV {
 public:
  virtual ~KV() = default;
  // The value, nullopt when the key is absent, or the database error.
  [[nodiscard]] virtual base::Result<std::optional<std::string>> GetKV(const base::Context& ctx,
                                                                       const std::string& key) = 0;
  // Inserts or replaces the value.
  [[nodiscard]] virtual base::Status SetKV(const base::Context& ctx, const std::string& key,
                                           const std::string& value) = 0;
};

// An in-memory KV for tests; `fail_next` makes the next call fail with that text.
class MemKV : public KV {
 public:
  base::Result<std::optional<std::string>> GetKV(const base::Context&,
                                                 const std::string& key) override {
    std::lock_guard lock(mu_);
    if (auto e = TakeFailure()) {
      return base::Fail(*e);
    }
    auto it = data_.find(key);
    if (it == data_.end()) {
      return std::optional<std::string>();
    }
    return std::optional<std::string>(it->second);
  }
  base::Status SetKV(const base::Context&, const std::string& key,
                     const std::string& value) override {
    std::lock_guard lock(mu_);
    if (auto e = TakeFailure()) {
      return base::Fail(*e);
    }
    data_[key] = value;
    ++writes_;
    return {};
  }
  void FailNext(std::string text) {
    std::lock_guard lock(mu_);
    fail_next_ = std::move(text);
  }
  int Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::optional<base::Error> TakeFailure() {
    if (!fail_next_) {
      return std::nullopt;
    }
    base::Error e(*fail_next_);
    fail_next_.reset();
    return e;
  }
  mutable std::mutex mu_;
  std::map<std::string, std::string> data_;
  std::optional<std::string> fail_next_;
  int writes_ = 0;
};

}  // namespace vantrel::store
