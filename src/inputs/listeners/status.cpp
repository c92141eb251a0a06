/*
 * Turns one listener Status into an ordered JSON object for the status page, omitting a zero port
 * and an empty address or error.
 */
#include "inputs/listeners/status.hpp"

namespace vantrel::listeners {

nlohmann::ordered_json ToJSON(const Status& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = s.Name;
  j["enabled"] = s.Enabled;
  if (s.Port != 0) {
    j["port"] = s.Port;
  }
  if (!s.Addr.empty()) {
    j["addr"] = s.Addr;
  }
  j["running"] = s.Running;
  if (!s.Error.empty()) {
    j["error"] = s.Error;
  }
  return j;
}

}  // namespace vantrel::listeners
