#include "config/holder.hpp"

namespace vantrel::config {

Config Holder::Get() const {
  std::shared_lock lock(mu_);
  return c_.Clone();
}

base::Status Holder::Set(const base::Context& ctx, const Config& c) {
  if (auto st = c.Validate(); !st) {
    return st;
  }
  Config next = c.Clone();
  std::lock_guard write(write_mu_);
  if (auto st = Save(ctx, kv_, next); !st) {
    return st;
  }
  std::unique_lock lock(mu_);
  c_ = std::move(next);
  return {};
}

}  // namespace vantrel::config
