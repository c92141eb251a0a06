/*
 * Reads process environment variables into an Env: data directory, UI settings and admin
 * credentials, plus a table of variables that lock configuration members. Parse converts each set
 * variable by its row's kind into a JSON value keyed by the member path. It also records true for
 * any implied enable flag. Apply overlays those values onto a stored Config through the regular
 * decoder and Validate. CheckPut inspects an incoming JSON body and names the first locked path it
 * would change.
 */
#include "config/env.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/utf8.hpp"
#include "sms/receiver.hpp"

namespace vantrel::config {
namespace {

using json = nlohmann::ordered_json;

// Selects how Convert turns a variable's text into a JSON value.
enum class Kind { kText, kURL, kList, kNumber, kBool, kReceiver, kBroker, kTopicPrefix };

// Links one environment variable to a config member path, where a dot nests one level, as in
// mqtt.broker.
struct Row {
  std::string_view var;
  std::string_view path;
  Kind kind;
  std::string_view implies;  // a boolean path set to true as well, unless set by its own row
};

// The order of this table is the order of every list of locked paths.
constexpr std::array<Row, 22> kRows = {{
    {"VANTREL_API_KEY", "api_key", Kind::kText, ""},
    {"VANTREL_CLOUD_URL", "cloud_url", Kind::kURL, ""},
    {"VANTREL_SECURITY", "auth_mode", Kind::kText, ""},
    {"VANTREL_LOCAL_TOKEN", "local_token", Kind::kText, ""},
    {"VANTREL_ALLOW_IPS", "allow_cidrs", Kind::kList, ""},
    {"VANTREL_ALLOW_HOSTS", "allow_hosts", Kind::kList, ""},
    {"VANTREL_QUEUE", "queue_mode", Kind::kText, ""},
    {"VANTREL_QUEUE_HOURS", "queue_hours", Kind::kNumber, ""},
    {"VANTREL_REST_PORT", "rest_port", Kind::kNumber, ""},
    {"VANTREL_REST_ENABLED", "rest_enabled", Kind::kBool, ""},
    {"VANTREL_GET_ENABLED", "get_enabled", Kind::kBool, ""},
    {"VANTREL_SMTP_PORT", "smtp_port", Kind::kNumber, ""},
    {"VANTREL_SMTP_ENABLED", "smtp_enabled", Kind::kBool, ""},
    {"VANTREL_SMTP_ALLOW_FROM", "smtp_allow_from", Kind::kList, ""},
    {"VANTREL_SMTP_BODY", "smtp_body_mode", Kind::kText, ""},
    {"VANTREL_MQTT_BROKER", "mqtt.broker", Kind::kBroker, "mqtt.enabled"},
    {"VANTREL_MQTT_ENABLED", "mqtt.enabled", Kind::kBool, ""},
    {"VANTREL_MQTT_USER", "mqtt.user", Kind::kText, ""},
    {"VANTREL_MQTT_PASS", "mqtt.pass", Kind::kText, ""},
    {"VANTREL_MQTT_TOPIC_PREFIX", "mqtt.topic_prefix", Kind::kTopicPrefix, ""},
    {"VANTREL_WEBHOOK_RECEIVER", "dsm_receiver", Kind::kReceiver, "dsm_enabled"},
    {"VANTREL_WEBHOOK_ENABLED", "dsm_enabled", Kind::kBool, ""},
}};

// Environment value with surrounding whitespace removed; callers skip empty results, so a blank
// value acts like an unset one.
std::string Trimmed(const EnvLookup& lookup, std::string_view var) {
  return std::string(base::TrimSpace(lookup(var)));
}

// Changes only A to Z, byte by byte, so non-ASCII bytes pass through and the result does not
// depend on locale.
std::string LowerASCII(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return s;
}

// A decimal integer with an optional sign that fits 64 bits; whether its value makes sense is
// for validation to say.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return std::nullopt;
  }
  // The negative range reaches one further, so -9223372036854775808 parses while its positive
  // counterpart overflows.
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0);
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    auto digit = static_cast<uint64_t>(c - '0');
    // Rejects when v*10+digit would exceed limit, using a test that cannot itself overflow uint64.
    if (v > (limit - digit) / 10) {
      return std::nullopt;
    }
    v = v * 10 + digit;
  }
  // 0 - v wraps in unsigned arithmetic, and since C++20 the conversion is modular, giving the
  // negative value, INT64_MIN included.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// The configuration's numbers are ints: a value beyond that range becomes the nearest end, which
// validation refuses for ports and reads as "practically forever" for queue_hours.
json FitInt(const json& v) {
  // Non-integers and integers held as unsigned pass through untouched; only signed integers are
  // clamped.
  if (!v.is_number_integer() || v.is_number_unsigned()) {
    return v;
  }
  // For example, 99999999999 from VANTREL_REST_PORT becomes INT_MAX, which the port range rule
  // then refuses.
  return json(std::clamp<int64_t>(v.get<int64_t>(), INT_MIN, INT_MAX));
}

// Accepts the listed words in any letter case; the input must already be trimmed, since no spaces
// are stripped here.
base::Result<bool> ParseBool(std::string_view trimmed) {
  std::string w = LowerASCII(std::string(trimmed));
  if (w == "1" || w == "true" || w == "yes" || w == "on") {
    return true;
  }
  if (w == "0" || w == "false" || w == "no" || w == "off") {
    return false;
  }
  return base::Fail(base::Error("not a boolean: " + base::Quote(trimmed)));
}

// Splits on spaces, commas, semicolons and newlines, and runs of separators give no empty entries:
// "a, b;;c" yields a, b and c. Tabs are not separators.
std::vector<std::string> SplitList(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == ' ' || s[i] == ',' || s[i] == ';' || s[i] == '\n') {
      if (i > start) {
        out.emplace_back(s.substr(start, i - start));
      }
      start = i + 1;
    }
  }
  return out;
}

std::string TrimTrailingSlashes(std::string_view s) {
  while (s.ends_with('/')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// Prefixes the variable name so the message says which setting to correct.
std::unexpected<base::Error> VarError(std::string_view var, std::string_view what) {
  return base::Fail(base::Error(fmt::format("{}: {}", var, what)));
}

// Turns one trimmed variable into the JSON kind the decoder expects for its path, or fails with
// the variable named.
base::Result<json> Convert(const Row& row, const std::string& v) {
  switch (row.kind) {
    case Kind::kText:
      return json(v);
    case Kind::kURL:
      return json(TrimTrailingSlashes(v));
    case Kind::kList:
      return json(SplitList(v));
    case Kind::kNumber:
      if (auto n = ParseInt(v)) {
        return json(*n);
      }
      return VarError(row.var, "not a number: " + base::Quote(v));
    case Kind::kBool: {
      auto b = ParseBool(v);
      if (!b) {
        return base::Fail(base::Error::Wrap(b.error(), std::string(row.var) + ": "));
      }
      return json(*b);
    }
    case Kind::kBroker:
      if (BrokerHoldsUserInfo(v)) {
        return VarError(row.var,
                        "must not hold a user or password (use VANTREL_MQTT_USER and VANTREL_MQTT_PASS)");
      }
      return json(v);
    case Kind::kTopicPrefix:
      if (TopicPrefixHasWildcard(v)) {
        return VarError(row.var, "must not contain +, # or NUL");
      }
      return json(v);
    case Kind::kReceiver: {
      // The receiver is kept in normalised form; SameAsLocked normalises sent values the same way
      // before comparing.
      auto r = sms::NormalizeReceiver(v);
      if (!r) {
        return VarError(row.var, "invalid number " + base::Quote(v) + " (use +49\u2026)");
      }
      return json(*r);
    }
  }
  // Reached only for a Kind value outside the cases above.
  return VarError(row.var, "unknown kind");
}

// Joins the parts with the host's separator and normalises the result: HOME=/home/u/ gives
// /home/u/.local/share/vantrel-bridge.
std::string JoinPath(std::string_view base, std::initializer_list<std::string_view> parts) {
  std::filesystem::path p{std::string(base)};
  for (auto part : parts) {
    p /= std::string(part);
  }
  return p.lexically_normal().string();
}

// Case-insensitive comparison for ASCII letters only.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return LowerASCII(std::string(a)) == LowerASCII(std::string(b));
}

// Every member of obj whose name matches key without regard to letter case. The configuration
// decoder matches names that way, so a lock must see every spelling.
std::vector<const json*> Members(const json& obj, std::string_view key) {
  std::vector<const json*> out;
  if (!obj.is_object()) {
    return out;
  }
  for (const auto& [name, value] : obj.items()) {
    if (EqualFoldASCII(name, key)) {
      out.push_back(&value);
    }
  }
  return out;
}

// Resolves a path with at most one dot, matching each level without regard to case. So
// {"MQTT":{"Broker":…}} is found for mqtt.broker, and duplicate spellings yield several values.
std::vector<const json*> Lookup(const json& body, std::string_view path) {
  size_t dot = path.find('.');
  if (dot == std::string_view::npos) {
    return Members(body, path);
  }
  std::vector<const json*> out;
  for (const json* parent : Members(body, path.substr(0, dot))) {
    for (const json* v : Members(*parent, path.substr(dot + 1))) {
      out.push_back(v);
    }
  }
  return out;
}

// JSON equality with numbers compared by value and no equality across kinds.
bool SameJSON(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_integer() && b.is_number_integer()) {
      bool au = a.is_number_unsigned();
      bool bu = b.is_number_unsigned();
      if (au == bu) {
        return au ? a.get<uint64_t>() == b.get<uint64_t>() : a.get<int64_t>() == b.get<int64_t>();
      }
      const json& u = au ? a : b;
      const json& s = au ? b : a;
      // An unsigned and a signed integer match only when the signed one is non-negative and the
      // values agree, so -1 never equals 18446744073709551615.
      return s.get<int64_t>() >= 0 && static_cast<uint64_t>(s.get<int64_t>()) == u.get<uint64_t>();
    }
    // Any other pair of numbers is compared as doubles, so 3 equals 3.0.
    return a.get<double>() == b.get<double>();
  }
  // Different kinds, such as a string and a number, never match.
  if (a.type() != b.type()) {
    return false;
  }
  // Arrays are compared element by element through SameJSON so the number rules apply inside them.
  // Objects and scalars fall back to the library's equality.
  if (a.is_array()) {
    if (a.size() != b.size()) {
      return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameJSON(a[i], b[i])) {
        return false;
      }
    }
    return true;
  }
  return a == b;
}

// Whether a value sent for a locked path equals the locked value as the decoder would read it.
// The sent value is never copied: how deep it nests is the client's choice.
bool SameAsLocked(std::string_view path, const json& sent, const json& locked) {
  if (sent.is_string()) {
    const auto& s = sent.get_ref<const std::string&>();
    // A non-empty receiver is compared after normalising; one that fails to normalise is compared
    // as sent.
    if (path == "dsm_receiver" && !s.empty()) {
      if (auto r = sms::NormalizeReceiver(s)) {
        return SameJSON(json(*r), locked);
      }
    } else if (path == "cloud_url") {
      // cloud_url is compared after trimming spaces and trailing slashes, the form Convert stores.
      return SameJSON(json(TrimTrailingSlashes(base::TrimSpace(s))), locked);
    }
    return SameJSON(sent, locked);
  }
  if (sent.is_null() && locked.is_array()) {
    return locked.empty();  // null sets a list to empty, as the decoder reads it
  }
  return SameJSON(sent, locked);
}

}  // namespace

// Picks a per-platform data directory. Root, or a missing HOME, gets a system-wide location;
// otherwise it is per-user, on Linux under XDG_DATA_HOME when that is set.
std::string DefaultDataDir(const EnvLookup& lookup, bool is_root) {
#if defined(_WIN32)
  (void)is_root;
  std::string pd = lookup("ProgramData");
  return pd.empty() ? std::string("C:\\ProgramData\\vantrel-bridge")
                    : JoinPath(pd, {"vantrel-bridge"});
#elif defined(__APPLE__)
  std::string home = lookup("HOME");
  if (is_root || home.empty()) {
    return "/Library/Application Support/vantrel-bridge";
  }
  return JoinPath(home, {"Library", "Application Support", "vantrel-bridge"});
#else
  std::string home = lookup("HOME");
  if (is_root || home.empty()) {
    return "/var/lib/vantrel-bridge";
  }
  if (std::string xdg = lookup("XDG_DATA_HOME"); !xdg.empty()) {
    return JoinPath(xdg, {"vantrel-bridge"});
  }
  return JoinPath(home, {".local", "share", "vantrel-bridge"});
#endif
}

// Either marker file counts as running in a container; the existence check is taken as a
// parameter.
bool DetectContainer(const std::function<bool(const char* path)>& exists) {
  return exists("/.dockerenv") || exists("/run/.containerenv");
}

// Reads the fixed variables first and fails on the first invalid one. It then walks kRows, so
// values_ and names_ hold a converted value and its variable for each set path. Implied flags are
// added afterwards, so an explicit row wins whatever its table position.
base::Result<Env> Env::Parse(const EnvLookup& lookup) {
  Env env;
  env.DataDir = Trimmed(lookup, "VANTREL_DATA_DIR");
  if (env.DataDir.empty()) {
#if defined(_WIN32)
    env.DataDir = DefaultDataDir(lookup, false);
#else
    // An effective root user gets the system-wide default directory.
    env.DataDir = DefaultDataDir(lookup, geteuid() == 0);
#endif
  }
  env.UIHost = Trimmed(lookup, "VANTREL_UI_HOST");
  if (std::string port = Trimmed(lookup, "VANTREL_UI_PORT"); !port.empty()) {
    auto n = ParseInt(port);
    if (!n || *n < 1 || *n > 65535) {
      return VarError("VANTREL_UI_PORT", "invalid port " + base::Quote(port));
    }
    env.UIPort = static_cast<int>(*n);
  }
  if (std::string cs = LowerASCII(Trimmed(lookup, "VANTREL_COOKIE_SECURE")); !cs.empty()) {
    if (cs != "auto" && cs != "true" && cs != "false") {
      return VarError("VANTREL_COOKIE_SECURE", "use auto, true or false");
    }
    env.CookieSecure = cs;
  }
  env.AdminHash = Trimmed(lookup, "VANTREL_ADMIN_PASSWORD_HASH");
  // The plain password is read untrimmed, unlike the hash, so its spaces are kept.
  env.AdminPass = lookup("VANTREL_ADMIN_PASSWORD");
  if (std::string ic = Trimmed(lookup, "VANTREL_IN_CONTAINER"); !ic.empty()) {
    auto b = ParseBool(ic);
    if (!b) {
      return base::Fail(base::Error::Wrap(b.error(), "VANTREL_IN_CONTAINER: "));
    }
    env.InContainer = *b;
  }

  std::vector<const Row*> implying;
  for (const Row& row : kRows) {
    std::string v = Trimmed(lookup, row.var);
    if (v.empty()) {
      continue;
    }
    auto value = Convert(row, v);
    if (!value) {
      return base::Fail(value.error());
    }
    env.values_[std::string(row.path)] = std::move(*value);
    env.names_[std::string(row.path)] = std::string(row.var);
    if (!row.implies.empty()) {
      implying.push_back(&row);
    }
  }
  for (const Row* row : implying) {
    // An explicit variable for the implied path wins over the implication.
    if (env.values_.contains(row->implies)) {
      continue;
    }
    // For example, VANTREL_MQTT_BROKER alone sets mqtt.enabled to true and records
    // VANTREL_MQTT_BROKER as its source.
    env.values_[std::string(row->implies)] = true;
    env.names_[std::string(row->implies)] = std::string(row->var);
  }
  return env;
}

// Uses getenv as the lookup. Container detection runs only when VANTREL_IN_CONTAINER is blank, so
// an explicit value overrides it.
base::Result<Env> Env::FromOS() {
  auto lookup = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  };
  auto env = Parse(lookup);
  if (env && Trimmed(lookup, "VANTREL_IN_CONTAINER").empty()) {
    env->InContainer = DetectContainer([](const char* path) {
      struct stat st {};
      return ::stat(path, &st) == 0;
    });
  }
  return env;
}

// Health endpoint on loopback at the UI port.
std::string Env::HealthURL() const { return fmt::format("http://127.0.0.1:{}/api/health", UIPort); }

// Builds one JSON object from the locked values, nesting mqtt members under mqtt. It decodes that
// object over a clone of c and validates the result. Any error is wrapped with an environment
// prefix, and c itself is left unmodified.
base::Result<Config> Env::Apply(const Config& c) const {
  if (values_.empty()) {
    return c;
  }
  // The locked values already have their JSON kinds, so the stored-form decoder sets them.
  json patch = json::object();
  for (const auto& [path, value] : values_) {
    size_t dot = path.find('.');
    if (dot == std::string::npos) {
      patch[path] = value;
    } else {
      patch[path.substr(0, dot)][path.substr(dot + 1)] = value;
    }
  }
  // Only top-level members are clamped; the nested mqtt object holds no numbers and passes
  // through.
  for (auto& [key, value] : patch.items()) {
    value = FitInt(value);
  }
  Config out = c.Clone();
  if (auto st = DecodeInto(patch, out); !st) {
    return base::Fail(base::Error::Wrap(st.error(), "environment: "));
  }
  if (auto st = out.Validate(); !st) {
    return base::Fail(base::Error::Wrap(st.error(), "environment: "));
  }
  return out;
}

// Iterates kRows rather than the map, so the result keeps table order.
std::vector<std::string> Env::Locked() const {
  std::vector<std::string> out;
  for (const Row& row : kRows) {
    if (values_.contains(row.path)) {
      out.emplace_back(row.path);
    }
  }
  return out;
}

bool Env::IsLocked(std::string_view path) const { return values_.contains(path); }

// Name of the variable that set or implied path, or empty when none did.
std::string Env::VarFor(std::string_view path) const {
  auto it = names_.find(path);
  return it == names_.end() ? std::string() : it->second;
}

// Returns the first locked path the body would change, or empty when none would. It fails when the
// body is neither a JSON object nor null. Every spelling of each locked member is checked, with
// extra rules for two related members.
base::Result<std::string> Env::CheckPut(std::string_view body, const Config& current) const {
  if (values_.empty()) {
    return std::string();
  }
  auto parsed = ParseJSON(body);
  if (!parsed) {
    return base::Fail(parsed.error());
  }
  const json& doc = *parsed;
  // A null body carries no members, so it passes.
  if (!doc.is_object() && !doc.is_null()) {
    return base::Fail(base::Error(fmt::format("expected a JSON object, got {}", doc.type_name())));
  }
  for (const std::string& path : Locked()) {
    const json& locked = values_.find(path)->second;
    for (const json* sent : Lookup(doc, path)) {
      if (!SameAsLocked(path, *sent, locked)) {
        return path;
      }
    }
  }
  // A locked API key also freezes cloud_url, which is compared after trimming against the current
  // value.
  if (IsLocked("api_key")) {
    for (const json* sent : Members(doc, "cloud_url")) {
      if (sent->is_string() &&
          TrimTrailingSlashes(base::TrimSpace(sent->get<std::string>())) != current.CloudURL) {
        return std::string("cloud_url");
      }
    }
  }
  // The same for the MQTT password, once a broker is set: the first one is the admin's choice.
  if (IsLocked("mqtt.pass") && !base::TrimSpace(current.MQTT.Broker).empty()) {
    for (const json* sent : Lookup(doc, "mqtt.broker")) {
      if (sent->is_string() &&
          base::TrimSpace(sent->get<std::string>()) != base::TrimSpace(current.MQTT.Broker)) {
        return std::string("mqtt.broker");
      }
    }
  }
  return std::string();
}

}  // namespace vantrel::config
