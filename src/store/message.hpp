// The stored message record and its status words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace vantrel::store {

namespace status {
inline constexpr std::string_view kQueuedLocal = "queued_local";
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kScheduled = "scheduled";
inline constexpr std::string_view kDispatched = "dispatched";
inline constexpr std::string_view kSent = "sent";
inline constexpr std::string_view kDelivered = "delivered";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kCanceled = "canceled";
}  // namespace status

// delivered, failed, expired, canceled.
bool IsFinalStatus(std::string_view s);

struct Message {
  int64_t LocalID = 0;
  std::string CloudID;  // empty until the cloud accepted it (stored as NULL)
  std::string Receiver;
  std::string Body;
  std::string Source;  // rest, get, smtp, mqtt, dsm, ui
  std::string Status;
  std::string ErrorCode;
  std::string Note;
  int64_t Segments = 0;
  std::string Encoding;  // gsm7 or ucs2
  std::string Price;
  int64_t Attempts = 0;
  bool MaybeSent = false;
  base::Instant CreatedAt{};
  base::Instant UpdatedAt{};
  std::optional<base::Instant> ExpiresAt;
  std::optional<base::Instant> NextAttemptAt;

  bool operator==(const Message&) const = default;
};

}  // namespace vantrel::store
