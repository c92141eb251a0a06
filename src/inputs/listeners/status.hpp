// The state of one input as the listener manager reports it (status page, self test). Plain
// value; thread-safe.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vantrel::listeners {

struct Status {
  std::string Name;  // "rest", "get", "smtp", "mqtt"
  bool Enabled = false;
  int Port = 0;       // 0: none
  std::string Addr;   // the bound address, "" when none
  bool Running = false;
  std::string Error;  // "" when none

  bool operator==(const Status&) const = default;
};

// {"name","enabled","port","addr","running","error"} in this order; "port" left out when 0,
// "addr" and "error" when empty.
nlohmann::ordered_json ToJSON(const Status& s);

}  // namespace vantrel::listeners
