// What the status sync needs of the queue: a cloud client for given settings and a way to write
// one cloud message into the stored one. The queue implements it.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "cloud/client.hpp"
#include "cloud/records.hpp"
#include "config/config.hpp"

namespace vantrel::cloudsync {

// What became of one cloud change.
enum class Applied {
  kUnknown,  // no stored message has its id
  kTaken,    // written, or the stored message already said the same
  kStale,    // not written: the stored message differs and was written after read_at, so which
             // of the two is newer cannot be told
};

class Applier {
 public:
  virtual ~Applier() = default;
  // Writes a cloud change into the stored message with its id, and notifies, when it changes
  // something and the stored message was not written after read_at (the time the page was asked
  // for).
  [[nodiscard]] virtual base::Result<Applied> ApplyCloud(const base::Context& ctx,
                                                         const cloud::Message& m,
                                                         base::Instant read_at) = 0;
  // ApplyCloud for each change of one page, in order, its writes committed together. A failed
  // write fails the page once every write has ended; changes after it may have been written
  // (taking one again changes nothing).
  [[nodiscard]] virtual base::Result<std::vector<Applied>> ApplyCloudPage(
      const base::Context& ctx, std::span<const cloud::Message> page, base::Instant read_at) = 0;
  // The clock of the stored updated-at times, for read_at.
  virtual base::Instant Now() const = 0;
  // A client for these settings, or nullopt when the cloud URL or the API key is empty.
  virtual std::optional<cloud::Client> Client(const config::Config& cfg) const = 0;
};

}  // namespace vantrel::cloudsync
