#include "inputs/mqttc/topics.hpp"

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "sms/receiver.hpp"

namespace vantrel::mqttc {

std::string Prefix(std::string_view topic_prefix) {
  size_t first = topic_prefix.find_first_not_of('/');
  if (first == std::string_view::npos) {
    return std::string(kDefaultPrefix);
  }
  size_t last = topic_prefix.find_last_not_of('/');
  return std::string(topic_prefix.substr(first, last - first + 1));
}

Topics::Topics(std::string_view prefix)
    : availability(std::string(prefix) + "/availability"),
      send(std::string(prefix) + "/send"),
      send_number(send + "/+"),
      status_base(std::string(prefix) + "/status/") {}

base::Result<std::string> TopicNumber(std::string_view text) {
  bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits) {
    return base::Fail(sms::ReceiverError{std::string(sms::kInvalidReceiver)}.ToError());
  }
  return sms::NormalizeReceiver(text);
}

namespace {

// Appends s as a JSON string. Plain ASCII, which statuses and error codes are in practice, is
// copied as it stands; anything else goes through the JSON library, which also replaces
// invalid UTF-8 (texts from the cloud are not trusted to be valid).
void AppendJSONString(std::string& out, std::string_view s) {
  if (!base::IsPlainJSONText(s)) {
    out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

}  // namespace

std::string StatusPayload(int64_t local_id, std::string_view status, std::string_view error_code) {
  std::string out;
  out.reserve(40 + status.size() + error_code.size());
  out += "{\"id\":";
  out += std::to_string(local_id);
  out += ",\"status\":";
  AppendJSONString(out, status);
  out += ",\"error_code\":";
  AppendJSONString(out, error_code);
  out += '}';
  return out;
}

}  // namespace vantrel::mqttc
