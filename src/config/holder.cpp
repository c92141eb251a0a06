#include "config/holder.hpp"

namespace vantrel::config {

Config Holder::Get() const {
  std::shared_lock lock(mu_);
  return c_->Clone();
}

std::shared_ptr<const Config> Holder::Current() const {
  std::shared_lock lock(mu_);
  return c_;
}

base::Status Holder::Set(const base::Context& ctx, const Config& c) {
  if (auto st = c.Validate(); !st) {
    return st;
  }
  auto next = std::make_shared<const Config>(c.Clone());
  std::lock_guard write(write_mu_);
  if (auto st = Save(ctx, kv_, *next); !st) {
    return st;
  }
  std::unique_lock lock(mu_);
  c_ = std::move(next);
  return {};
}

}  // namespace vantrel::config
