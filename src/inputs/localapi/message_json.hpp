// The API form of a stored message and the small text helpers the control API shares with the
// local API (time stamps, host:port, the DSM link). Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "inputs/localapi/errors.hpp"
#include "store/message.hpp"

namespace vantrel::localapi {

struct MessageJSON {
  std::string id;
  std::optional<std::string> cloud_id;
  std::string receiver;
  std::string status;
  int64_t segments = 0;
  std::string encoding;
  std::optional<std::string> price;
  std::optional<std::string> error_code;
  std::optional<std::string> note;
  std::string source;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> expires_at;
  std::string idempotency_key;  // left out when empty

  // Members in field order; absent optionals as null.
  Json Encode() const;
  // The text of Encode() written directly, without building the tree, when no text needs
  // escaping (all printable ASCII without quotes or backslashes); nullopt otherwise.
  std::optional<std::string> DumpPlain() const;
};

// Every field but idempotency_key; empty texts become null where the form allows it.
MessageJSON ToJSON(const store::Message& m);

// UTC with exactly three fractional digits: 2024-05-01T12:00:00.000Z.
std::string FmtTime(base::Instant t);

// host:port, with an IPv6 host put in square brackets.
std::string HostPort(std::string_view host, int port);

// The URL to enter into DSM's SMS settings: http://host:port/dsm?key=<escaped key>.
std::string DSMTemplate(std::string_view host, int port, std::string_view key);

}  // namespace vantrel::localapi
