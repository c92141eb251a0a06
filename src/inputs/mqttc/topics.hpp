// The topic layout under the configured prefix, the requests devices publish to the send topics
// and the status the gateway publishes for each stored change. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "store/message.hpp"

namespace vantrel::mqttc {

inline constexpr std::string_view kDefaultPrefix = "vantrel";
// The largest request payload handled; requests are SMS texts, so anything larger is not one.
inline constexpr size_t kMaxPayloadBytes = 65536;

// The configured topic_prefix without leading and trailing "/"; "vantrel" when nothing is left.
std::string Prefix(std::string_view topic_prefix);

// The topics of one prefix.
struct Topics {
  explicit Topics(std::string_view prefix);
  std::string availability;  // P/availability
  std::string send;          // P/send
  std::string send_number;   // P/send/+
  std::string status_base;   // P/status/
  // P/status/<local id>
  std::string Status(int64_t local_id) const { return status_base + std::to_string(local_id); }
};

// The receiver named by the number part of a send topic, in E.164 form. Digits only, starting
// with 00 and the country code or 0 and a national number; anything else is a receiver error
// (invalid_receiver, or ambiguous_receiver for a bare international number).
[[nodiscard]] base::Result<std::string> TopicNumber(std::string_view text);

// {"id":<local id>,"status":...,"error_code":...} in that key order.
std::string StatusPayload(int64_t local_id, std::string_view status, std::string_view error_code);
inline std::string StatusPayload(const store::Message& m) {
  return StatusPayload(m.LocalID, m.Status, m.ErrorCode);
}

}  // namespace vantrel::mqttc
