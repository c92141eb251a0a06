// What the status sync needs of the queue: a cloud client for given settings and a way to write
// one cloud message into the stored one. The queue implements it.
#pragma once

#include <optional>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "cloud/client.hpp"
#include "cloud/records.hpp"
#include "config/config.hpp"

namespace vantrel::cloudsync {

class Applier {
 public:
  virtual ~Applier() = default;
  // Whether a stored message has the cloud message's id; writes and notifies only on a change,
  // and not when the stored message was written after read_at (the time the page was asked for).
  [[nodiscard]] virtual base::Result<bool> ApplyCloud(const base::Context& ctx,
                                                      const cloud::Message& m,
                                                      base::Instant read_at) = 0;
  // The clock of the stored updated-at times, for read_at.
  virtual base::Instant Now() const = 0;
  // A client for these settings, or nullopt when the cloud URL or the API key is empty.
  virtual std::optional<cloud::Client> Client(const config::Config& cfg) const = 0;
};

}  // namespace vantrel::cloudsync
