// The gateway's configuration record, its stored JSON form (key "config" of the store), its
// validation rules and generated tokens. Config is a plain value: copies never share state.
// Load/Save/InstallID are safe from any thread as far as the KV is.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "store/kv.hpp"

namespace vantrel::config {

// Base URL of the cloud API unless configured otherwise: a setting of the build (CMake cache
// variable VANTREL_DEFAULT_CLOUD_URL), an https URL without a trailing "/".
inline constexpr std::string_view kDefaultCloudURL = VANTREL_DEFAULT_CLOUD_URL;

inline constexpr std::string_view kConfigKey = "config";
inline constexpr std::string_view kInstallIDKey = "install_id";

struct MQTTConfig {
  bool Enabled = false;
  std::string Broker;
  std::string User;
  std::string Pass;
  std::string TopicPrefix = "vantrel";

  bool operator==(const MQTTConfig&) const = default;
};

struct Config {
  std::string CloudURL{kDefaultCloudURL};
  std::string APIKey;
  std::string AuthMode = "token";  // token, lan_open, ip_allowlist
  std::string LocalToken;
  std::vector<std::string> AllowCIDRs;
  std::vector<std::string> AllowHosts;
  std::string QueueMode = "hours";  // off, unlimited, hours
  int QueueHours = 24;
  int RESTPort = 3456;
  bool RESTEnabled = true;
  bool GETEnabled = true;
  int SMTPPort = 2525;
  bool SMTPEnabled = false;
  std::vector<std::string> SMTPAllowFrom;
  std::string SMTPBodyMode = "both";  // body, subject, both
  MQTTConfig MQTT;
  bool DSMEnabled = false;
  std::string DSMReceiver;  // normalised E.164
  std::string DSMToken;

  // The first broken rule as "config: ..." (rules checked in a fixed order), or success.
  [[nodiscard]] base::Status Validate() const;
  // Both CloudURL and APIKey are set.
  bool Configured() const { return !CloudURL.empty() && !APIKey.empty(); }
  // A deep copy (a Config never shares its lists, so this is a plain copy).
  Config Clone() const { return *this; }

  bool operator==(const Config&) const = default;
};

// The stored form: members in field order, "mqtt" nested, empty lists as null.
nlohmann::ordered_json ToJSON(const Config& c);
// Invalid UTF-8 in texts is replaced by U+FFFD rather than failing.
std::string Encode(const Config& c);

// Decodes a JSON object over c: members in any order, names matched without regard to ASCII
// letter case, unknown members ignored, absent (or null) members keep c's value, null lists read
// as empty. A wrong member type fails with "<member>: ..." after decoding the rest.
[[nodiscard]] base::Status DecodeInto(const nlohmann::ordered_json& j, Config& c);
// JSON text to a value; a syntax error's text without the library's "[json.exception...]" tag.
[[nodiscard]] base::Result<nlohmann::ordered_json> ParseJSON(std::string_view text);
// The same over JSON text; syntax errors and texts above kMaxConfigBytes fail.
[[nodiscard]] base::Status DecodeInto(std::string_view text, Config& c);
inline constexpr size_t kMaxConfigBytes = 4 << 20;

// The stored record over the defaults; generates and saves missing tokens. Not validated.
// Fails with the store's error or "config: stored config: ...".
[[nodiscard]] base::Result<Config> Load(const base::Context& ctx, store::KV& kv);
// Writes the stored form under "config"; the store's error unchanged.
[[nodiscard]] base::Status Save(const base::Context& ctx, store::KV& kv, const Config& c);
// The install identifier (a lower-case version-4 UUID), created and stored on first use.
[[nodiscard]] base::Result<std::string> InstallID(const base::Context& ctx, store::KV& kv);

// "nas_" / "dsm_" followed by 32 random characters from a-z0-9 (process stops if the random
// source fails).
std::string NewLocalToken();
std::string NewDSMToken();
// A version-4 UUID in lower-case canonical form, or an error when the random source fails.
[[nodiscard]] base::Result<std::string> NewUUID();

// The host of an http(s) URL counts as loopback: "localhost" (any case) or a loopback IP literal.
bool IsLoopbackHost(std::string_view host);

// Values the MQTT client can never use, refused where they are set: a broker URL with a user
// or password in it (the library refuses it, and it would be logged and shown with the URL),
// and a topic prefix with a wildcard (+ or #) or NUL (the broker refuses every topic).
bool BrokerHoldsUserInfo(std::string_view url);
bool TopicPrefixHasWildcard(std::string_view prefix);

}  // namespace vantrel::config
