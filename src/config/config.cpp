/*
 * Converts the gateway's Config to and from its stored JSON form, checks it, and loads it from the
 * key-value store. Encoding and decoding walk the same field tables. Each table pairs a JSON name
 * with a pointer to a member, and std::visit picks the handling for that member's type, so adding
 * a field to a table is enough for both directions. Load decodes the stored text over the
 * defaults, fills in any missing tokens and saves only when it generated one. Validate is separate
 * and is never called by Load.
 */
#include "config/config.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstring>
#include <variant>

#include "base/crypto.hpp"
#include "base/utf8.hpp"
#include "config/prefix.hpp"

namespace vantrel::config {
namespace {

using json = nlohmann::ordered_json;
using List = std::vector<std::string>;

// Every field type a table may point at; std::visit on this variant chooses the encode or decode
// branch for that member's type.
template <class R>
using MemberOf = std::variant<std::string R::*, int R::*, bool R::*, List R::*, MQTTConfig R::*>;

template <class R>
struct Field {
  // The stored member name, and also the name a decoded member is matched against (ignoring ASCII
  // case).
  std::string_view key;
  MemberOf<R> member;
};

// The stored member order is the order of these tables.
const std::array<Field<Config>, 19> kConfigFields = {{
    {"cloud_url", &Config::CloudURL},          {"api_key", &Config::APIKey},
    {"auth_mode", &Config::AuthMode},          {"local_token", &Config::LocalToken},
    {"allow_cidrs", &Config::AllowCIDRs},      {"allow_hosts", &Config::AllowHosts},
    {"queue_mode", &Config::QueueMode},        {"queue_hours", &Config::QueueHours},
    {"rest_port", &Config::RESTPort},          {"rest_enabled", &Config::RESTEnabled},
    {"get_enabled", &Config::GETEnabled},      {"smtp_port", &Config::SMTPPort},
    {"smtp_enabled", &Config::SMTPEnabled},    {"smtp_allow_from", &Config::SMTPAllowFrom},
    {"smtp_body_mode", &Config::SMTPBodyMode}, {"mqtt", &Config::MQTT},
    {"dsm_enabled", &Config::DSMEnabled},      {"dsm_receiver", &Config::DSMReceiver},
    {"dsm_token", &Config::DSMToken},
}};

// Encoded and decoded nested under the "mqtt" member, with paths such as "mqtt.broker" in errors.
const std::array<Field<MQTTConfig>, 5> kMQTTFields = {{
    {"enabled", &MQTTConfig::Enabled},
    {"broker", &MQTTConfig::Broker},
    {"user", &MQTTConfig::User},
    {"pass", &MQTTConfig::Pass},
    {"topic_prefix", &MQTTConfig::TopicPrefix},
}};

// IsToken accepts exactly this set of characters after the prefix, so generated tokens always pass
// validation.
constexpr std::string_view kTokenAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kTokenChars = 32;

// Only A-Z are folded: "API_Key" matches "api_key", but non-ASCII bytes must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// Declared ahead because EncodeRecord calls it for the nested record, while its own body
// instantiates EncodeRecord.
json EncodeMQTT(const MQTTConfig& m);

template <class R>
json EncodeRecord(const R& r, const auto& fields) {
  json out = json::object();
  for (const auto& f : fields) {
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(r.*member)>;
          if constexpr (std::is_same_v<T, List>) {
            // An empty list is written as null, and DecodeValue reads null back as an empty list,
            // so the round trip keeps the value.
            out[std::string(f.key)] = (r.*member).empty() ? json(nullptr) : json(r.*member);
          } else if constexpr (std::is_same_v<T, MQTTConfig>) {
            out[std::string(f.key)] = EncodeMQTT(r.*member);
          } else {
            out[std::string(f.key)] = r.*member;
          }
        },
        f.member);
  }
  return out;
}

json EncodeMQTT(const MQTTConfig& m) { return EncodeRecord(m, kMQTTFields); }

// Gives, for example, "queue_hours: expected an integer, got string".
base::Error TypeError(std::string_view path, std::string_view want, const json& v) {
  return base::Error(fmt::format("{}: expected {}, got {}", path, want, v.type_name()));
}

std::optional<base::Error> DecodeMQTT(const json& j, MQTTConfig& m, std::string_view path);

// Decodes one member value into its field. null keeps the prior value (lists become empty).
template <class T>
std::optional<base::Error> DecodeValue(const json& v, T& field, std::string_view path) {
  // A null member leaves a string, int, bool or nested record as it was; only a list is cleared.
  if (v.is_null()) {
    if constexpr (std::is_same_v<T, List>) {
      field.clear();
    }
    return std::nullopt;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) {
      return TypeError(path, "a string", v);
    }
    field = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) {
      return TypeError(path, "a boolean", v);
    }
    field = v.get<bool>();
  } else if constexpr (std::is_same_v<T, int>) {
    if (!v.is_number_integer()) {
      return TypeError(path, "an integer", v);
    }
    // Unsigned and signed JSON integers are checked separately: 3000000000 arrives unsigned and
    // fails against INT_MAX, while -5 arrives signed and fits.
    bool fits = v.is_number_unsigned() ? v.get<uint64_t>() <= static_cast<uint64_t>(INT_MAX)
                                       : v.get<int64_t>() >= INT_MIN && v.get<int64_t>() <= INT_MAX;
    if (!fits) {
      return base::Error(fmt::format("{}: number {} out of range", path, v.dump()));
    }
    field = static_cast<int>(v.is_number_unsigned() ? static_cast<int64_t>(v.get<uint64_t>())
                                                    : v.get<int64_t>());
  } else if constexpr (std::is_same_v<T, List>) {
    if (!v.is_array()) {
      return TypeError(path, "a list of strings", v);
    }
    List out;
    out.reserve(v.size());
    for (const auto& e : v) {
      if (!e.is_string()) {
        // One non-string element rejects the whole list; the field keeps its old value because it
        // is assigned only after every element has been read.
        return TypeError(path, "a list of strings", v);
      }
      out.push_back(e.get<std::string>());
    }
    field = std::move(out);
  } else {
    static_assert(std::is_same_v<T, MQTTConfig>);
    if (!v.is_object()) {
      return TypeError(path, "an object", v);
    }
    // The nested object decodes over the existing MQTT record, so members absent from it keep
    // their current values.
    return DecodeMQTT(v, field, path);
  }
  return std::nullopt;
}

// Later members win over earlier ones that name the same field; the first type error is kept
// while the rest still decodes.
template <class R>
std::optional<base::Error> DecodeRecord(const json& j, R& r, const auto& fields,
                                        std::string_view prefix) {
  std::optional<base::Error> first;
  // JSON members are applied in document order, which is why a later duplicate, or a case variant
  // of the same name, overwrites an earlier one.
  for (const auto& [name, value] : j.items()) {
    for (const auto& f : fields) {
      if (!EqualFoldASCII(name, f.key)) {
        continue;
      }
      // The prefix is empty at the top level and "mqtt." inside the nested record.
      std::string path = std::string(prefix) + std::string(f.key);
      auto err =
          std::visit([&](auto member) { return DecodeValue(value, r.*member, path); }, f.member);
      // Decoding goes on after an error so valid members still apply; only the first error is
      // reported.
      if (err && !first) {
        first = std::move(err);
      }
      break;
    }
  }
  return first;
}

std::optional<base::Error> DecodeMQTT(const json& j, MQTTConfig& m, std::string_view path) {
  return DecodeRecord(j, m, kMQTTFields, std::string(path) + ".");
}

// The prefix plus exactly 32 characters, for example 36 characters in all for "nas_"; upper-case
// letters fail.
bool IsToken(std::string_view s, std::string_view prefix) {
  return s.size() == prefix.size() + kTokenChars && s.starts_with(prefix) &&
         std::all_of(s.begin() + prefix.size(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A host name without port: letters, digits, "." and "-", starting and ending with a letter or
// digit, at most 253 characters, one optional trailing dot.
bool IsHostName(std::string_view h) {
  // A single trailing dot is dropped first, so "example.com." is judged as "example.com".
  if (h.ends_with('.')) {
    h.remove_suffix(1);
  }
  // The first and last characters must be letters or digits: "-a.com" and "a.com-" fail.
  if (h.empty() || h.size() > 253 || !IsAlnum(h.front()) || !IsAlnum(h.back())) {
    return false;
  }
  return std::all_of(h.begin(), h.end(), [](char c) { return IsAlnum(c) || c == '.' || c == '-'; });
}

bool IsSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return alpha || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

// Characters a URL's host may hold besides letters and digits (and any non-ASCII byte).
bool IsHostChar(char c) {
  // '%' is allowed so percent-escapes pass, and any byte at or above 0x80 passes so that UTF-8
  // host names are not rejected here.
  return IsAlnum(c) || static_cast<unsigned char>(c) >= 0x80 ||
         std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // without port and brackets
};

// Scheme and host of an absolute URL with an authority; nullopt when it does not parse or has
// no host.
std::optional<URLParts> ParseURL(std::string_view url) {
  // Control characters, DEL and spaces anywhere reject the URL before any splitting.
  if (std::any_of(url.begin(), url.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ';
      })) {
    return std::nullopt;
  }
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return std::nullopt;
  }
  URLParts parts;
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(url[i], i == 0)) {
      return std::nullopt;
    }
    parts.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(url[i]))));
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) {
    return std::nullopt;
  }
  rest.remove_prefix(2);
  // The authority ends at the first '/', '?' or '#', or at the end of the text.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User info is dropped up to the last '@', so a user name containing '@' is still removed as a
  // whole.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  std::string_view port;
  // A bracketed literal takes the text between the brackets as the host, without the IsHostChar
  // check; only ":port" may follow the closing bracket.
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        return std::nullopt;
      }
      port = after.substr(1);
    }
  } else {
    // The last colon splits off the port. With no colon, rfind yields npos and substr keeps the
    // whole authority as the host.
    size_t pc = authority.rfind(':');
    host = authority.substr(0, pc);
    if (pc != std::string_view::npos) {
      port = authority.substr(pc + 1);
    }
    if (!std::all_of(host.begin(), host.end(), IsHostChar)) {
      return std::nullopt;
    }
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (host.empty()) {
    return std::nullopt;
  }
  parts.host = std::string(host);
  return parts;
}

std::unexpected<base::Error> Invalid(std::string text) {
  return base::Fail(base::Error(std::move(text)));
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  // The name is compared without regard to case; anything else must parse as an IP address that is
  // a loopback address.
  if (EqualFoldASCII(host, "localhost")) {
    return true;
  }
  if (host.find('%') != std::string_view::npos) {
    return false;  // a zoned address is not a plain IP literal
  }
  auto addr = ParseAddr(host);
  return addr && addr->IsLoopback();
}

bool BrokerHoldsUserInfo(std::string_view url) {
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  return url.substr(0, url.find_first_of("/?#")).find('@') != std::string_view::npos;
}

bool TopicPrefixHasWildcard(std::string_view prefix) {
  // The explicit length of 3 puts the NUL byte into the set of searched characters.
  return prefix.find_first_of(std::string_view("+#\0", 3)) != std::string_view::npos;
}

base::Status Config::Validate() const {
  auto url = ParseURL(CloudURL);
  if (!url || !(url->scheme == "https" || (url->scheme == "http" && IsLoopbackHost(url->host)))) {
    return Invalid("config: cloud_url must be an https URL (http only for loopback)");
  }
  if (AuthMode != "token" && AuthMode != "lan_open" && AuthMode != "ip_allowlist") {
    return Invalid("config: unknown auth_mode " + base::Quote(AuthMode));
  }
  if (!IsToken(LocalToken, "nas_")) {
    return Invalid("config: local_token must be nas_ + 32 characters [a-z0-9]");
  }
  for (const auto& entry : AllowCIDRs) {
    if (!ParsePrefix(entry)) {
      return Invalid("config: invalid allow_cidrs entry " + base::Quote(entry));
    }
  }
  for (const auto& entry : AllowHosts) {
    // Entries are trimmed for the check but stored untrimmed.
    if (!IsHostName(base::TrimSpace(entry))) {
      return Invalid("config: invalid allow_hosts entry " + base::Quote(entry) +
                     " (host name without port)");
    }
  }
  if (QueueMode != "off" && QueueMode != "unlimited" && QueueMode != "hours") {
    return Invalid("config: unknown queue_mode " + base::Quote(QueueMode));
  }
  // QueueHours is checked only in "hours" mode and may hold any value in the other modes.
  if (QueueMode == "hours" && QueueHours < 1) {
    return Invalid("config: queue_hours must be at least 1");
  }
  auto port_ok = [](int p) { return p >= 1024 && p <= 65535; };
  if (!port_ok(RESTPort) || !port_ok(SMTPPort)) {
    return Invalid("config: ports must be between 1024 and 65535");
  }
  if (RESTPort == SMTPPort) {
    return Invalid("config: rest_port and smtp_port must differ");
  }
  if (SMTPBodyMode != "body" && SMTPBodyMode != "both" && SMTPBodyMode != "subject") {
    return Invalid("config: unknown smtp_body_mode " + base::Quote(SMTPBodyMode));
  }
  // An empty DSM token passes here; it is refused only when DSM is enabled.
  if (!DSMToken.empty() && !IsToken(DSMToken, "dsm_")) {
    return Invalid("config: dsm_token must be dsm_ + 32 characters [a-z0-9]");
  }
  // Enabling DSM requires both a receiver and a token.
  if (DSMEnabled && (DSMReceiver.empty() || DSMToken.empty())) {
    return Invalid("config: dsm_enabled needs dsm_receiver");
  }
  return {};
}

nlohmann::ordered_json ToJSON(const Config& c) { return EncodeRecord(c, kConfigFields); }

std::string Encode(const Config& c) {
  // Compact output (indent -1); the replace handler turns invalid UTF-8 in strings into U+FFFD
  // instead of throwing.
  return ToJSON(c).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Status DecodeInto(const nlohmann::ordered_json& j, Config& c) {
  // A JSON null decodes as nothing and leaves every field of c as it was.
  if (j.is_null()) {
    return {};
  }
  if (!j.is_object()) {
    return base::Fail(base::Error(fmt::format("expected an object, got {}", j.type_name())));
  }
  if (auto err = DecodeRecord(j, c, kConfigFields, "")) {
    return base::Fail(*err);
  }
  return {};
}

base::Result<nlohmann::ordered_json> ParseJSON(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    std::string_view what = e.what();
    // Library messages begin with a bracketed tag such as "[json.exception.parse_error.101] ";
    // everything up to and including "] " is removed.
    if (what.starts_with('[')) {
      if (size_t end = what.find("] "); end != std::string_view::npos) {
        what.remove_prefix(end + 2);
      }
    }
    return base::Fail(base::Error(std::string(what)));
  }
}

base::Status DecodeInto(std::string_view text, Config& c) {
  // The size is checked before parsing, so oversized text is never parsed.
  if (text.size() > kMaxConfigBytes) {
    return base::Fail(
        base::Error(fmt::format("too large ({} bytes, at most {})", text.size(), kMaxConfigBytes)));
  }
  auto j = ParseJSON(text);
  if (!j) {
    return base::Fail(j.error());
  }
  return DecodeInto(*j, c);
}

base::Result<Config> Load(const base::Context& ctx, store::KV& kv) {
  Config c;
  auto stored = kv.GetKV(ctx, std::string(kConfigKey));
  if (!stored) {
    return base::Fail(stored.error());
  }
  // A missing key leaves the defaults in place, and the tokens are then generated below.
  if (stored->has_value()) {
    if (auto st = DecodeInto(std::string_view(**stored), c); !st) {
      return base::Fail(base::Error::Wrap(st.error(), "config: stored config: "));
    }
  }
  // The early return avoids a store write on every load once both tokens exist.
  if (!c.LocalToken.empty() && !c.DSMToken.empty()) {
    return c;
  }
  if (c.LocalToken.empty()) {
    c.LocalToken = NewLocalToken();
  }
  if (c.DSMToken.empty()) {
    c.DSMToken = NewDSMToken();
  }
  // A failed save fails the whole load, so generated tokens are never handed out unsaved.
  if (auto st = Save(ctx, kv, c); !st) {
    return base::Fail(st.error());
  }
  return c;
}

base::Status Save(const base::Context& ctx, store::KV& kv, const Config& c) {
  return kv.SetKV(ctx, std::string(kConfigKey), Encode(c));
}

base::Result<std::string> InstallID(const base::Context& ctx, store::KV& kv) {
  // The first call creates and stores an id; later calls return the stored one.
  auto stored = kv.GetKV(ctx, std::string(kInstallIDKey));
  if (!stored) {
    return base::Fail(stored.error());
  }
  if (stored->has_value()) {
    return **stored;
  }
  auto id = NewUUID();
  if (!id) {
    return id;
  }
  // If the write fails the new id is discarded, and the next call generates another.
  if (auto st = kv.SetKV(ctx, std::string(kInstallIDKey), *id); !st) {
    return base::Fail(st.error());
  }
  return id;
}

std::string NewLocalToken() { return "nas_" + base::RandomString(kTokenChars, kTokenAlphabet); }
std::string NewDSMToken() { return "dsm_" + base::RandomString(kTokenChars, kTokenAlphabet); }

base::Result<std::string> NewUUID() {
  auto random = base::TryRandomBytes(16);
  if (!random) {
    return base::Fail(base::Error("config: install id: random source failed"));
  }
  std::array<unsigned char, 16> b{};
  std::memcpy(b.data(), random->data(), b.size());
  // The high nibble of byte 6 becomes 4 (the version).
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10 (the variant).
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out.push_back('-');
    }
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

}  // namespace vantrel::config
