// What the status sync needs of the queue: a cloud client for given settings and a way to write
// one cloud message into the stored one. The queue implements it.
#pragma once

#include <optional>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cloud/client.hpp"
#include "cloud/records.hpp"
#include "config/config.hpp"

namespace vantrel::cloudsync {

class Applier {
 public:
  virtual ~Applier() = default;
  // Whether a stored message has the cloud message's id; writes and notifies only on a change.
  [[nodiscard]] virtual base::Result<bool> ApplyCloud(const base::Context& ctx,
                                                      const cloud::Message& m) = 0;
  // A client for these settings, or nullopt when the cloud URL or the API key is empty.
  virtual std::optional<cloud::Client> Client(const config::Config& cfg) const = 0;
};

}  // namespace vantrel::cloudsync
