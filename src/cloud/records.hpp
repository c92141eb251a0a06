// The JSON records exchanged with the cloud SMS service and their wire mapping. Decoding follows
// the cloud's contract: unknown keys are ignored, a missing key or null leaves the field's zero
// value, a value of the wrong type is an error. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace vantrel::cloud {

// Request body of sending and estimating.
struct SendRequest {
  std::string receiver;                // E.164; omitted when empty
  std::vector<std::string> receivers;  // omitted when empty
  std::string body;                    // always present
  std::optional<std::string> send_at;  // omitted when unset
};

// The cloud's message record.
struct Message {
  std::string id;
  std::string mode;
  std::string receiver;
  std::string status;
  int64_t segments = 0;
  std::string encoding;
  std::string price;       // decimal amount as text
  std::string error_code;  // null or absent reads as ""
  std::string created_at;
  std::optional<std::string> send_at;
  std::optional<std::string> sent_at;
  std::optional<std::string> delivered_at;
  bool refunded = false;
};

// One page of status changes.
struct Page {
  std::vector<Message> data;
  std::string next_cursor;  // may be empty
};

struct Estimate {
  std::string encoding;
  int64_t segments = 0;
  std::string price;
  bool allowed = false;
  std::string code;  // omitted when empty
};

struct Account {
  std::string plan;
  std::string mode;
  int64_t included_total = 0;
  int64_t included_left = 0;
  std::string balance;
  std::string spend_limit;
  std::string spent;
  int64_t daily_limit = 0;
  int64_t daily_left = 0;
};

// The cloud's error body: {"error":{"code":...,"message":...}}.
struct ErrorBody {
  std::string code;
  std::string message;
};

// Encoders give the wire form with the keys in their documented order.
nlohmann::ordered_json ToJSON(const SendRequest& r);
nlohmann::ordered_json ToJSON(const Message& m);
nlohmann::ordered_json ToJSON(const Page& p);
nlohmann::ordered_json ToJSON(const Estimate& e);
nlohmann::ordered_json ToJSON(const Account& a);
nlohmann::ordered_json ToJSON(const ErrorBody& e);
// ToJSON(r).dump(), written directly when no text needs escaping (every request of the send
// path); throws as dump does for invalid UTF-8.
std::string EncodeSendRequest(const SendRequest& r);

// Decoders read the first JSON value of text (trailing bytes are not looked at) and fail with
// "json: ..." on malformed text or a value of the wrong type.
[[nodiscard]] base::Result<SendRequest> DecodeSendRequest(std::string_view text);
[[nodiscard]] base::Result<Message> DecodeMessage(std::string_view text);
[[nodiscard]] base::Result<Page> DecodePage(std::string_view text);
[[nodiscard]] base::Result<Estimate> DecodeEstimate(std::string_view text);
[[nodiscard]] base::Result<Account> DecodeAccount(std::string_view text);
[[nodiscard]] base::Result<ErrorBody> DecodeErrorBody(std::string_view text);

}  // namespace vantrel::cloud
