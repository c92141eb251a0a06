#include "inputs/mqttc/topics.hpp"

#include <nlohmann/json.hpp>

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

std::string StatusPayload(int64_t local_id, std::string_view status, std::string_view error_code) {
  nlohmann::ordered_json j;
  j["id"] = local_id;
  j["status"] = status;
  j["error_code"] = error_code;
  // Texts from the cloud are not trusted to be valid UTF-8.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vantrel::mqttc
