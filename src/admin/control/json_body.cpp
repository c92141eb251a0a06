/*
 * Parses control request bodies with a nesting cap and looks up members by name without regard to
 * ASCII case. ParseJSON drives nlohmann's SAX parser through DepthLimited, which tracks depth as
 * objects and arrays open and close and forwards every event to the library's DOM builder. The
 * member helpers then scan all of an object's items, so names that differ only in case are all
 * considered.
 */
#include "admin/control/json_body.hpp"

#include <algorithm>

namespace vantrel::control {
namespace {

// Only A–Z are folded (adding 32 gives a–z), and bytes of multibyte UTF-8 are compared unchanged.
// Differing lengths never match.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The library's DOM builder with a nesting limit in front of it.
class DepthLimited {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // The second argument turns off the DOM builder's exceptions, so errors are reported as a false
  // return.
  explicit DepthLimited(Json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return Enter() && dom_.start_object(n); }
  bool key(string_t& k) { return dom_.key(k); }
  // Closing decrements depth, so depth counts only the current nesting and sibling containers
  // never add up.
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t pos, const std::string& token,
                   const nlohmann::detail::exception& e) {
    return dom_.parse_error(pos, token, e);
  }

 private:
  // Depth is raised before the check: the 64th nested container still opens, while the 65th makes
  // start_object or start_array return false and the parse stops.
  bool Enter() { return ++depth_ <= kMaxDepth; }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  size_t depth_ = 0;
};

}  // namespace

std::optional<Json> ParseJSON(std::string_view text, bool whole) {
  Json root;
  DepthLimited sax(root);
  try {
    // whole is the strict flag: with it set, anything other than white space after the first value
    // fails. A false return covers syntax errors and the depth stop alike.
    if (!Json::sax_parse(text.begin(), text.end(), &sax, Json::input_format_t::json, whole)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return root;
}

bool HasMember(const Json& object, std::string_view name) {
  if (!object.is_object()) {
    return false;
  }
  for (const auto& [key, value] : object.items()) {
    if (EqualFoldASCII(key, name)) {
      return true;
    }
  }
  return false;
}

bool HasTextMember(const Json& object, std::string_view name) {
  if (!object.is_object()) {
    return false;
  }
  for (const auto& [key, value] : object.items()) {
    if (EqualFoldASCII(key, name) && value.is_string()) {
      return true;
    }
  }
  return false;
}

bool HasTextMember(const Json& object, std::string_view outer, std::string_view name) {
  if (!object.is_object()) {
    return false;
  }
  for (const auto& [key, value] : object.items()) {
    if (EqualFoldASCII(key, outer) && HasTextMember(value, name)) {
      return true;
    }
  }
  return false;
}

// Keeps scanning after a match, so the last match wins: {"Input":"a","input":"b"} gives "b". Null
// values are skipped, and a non-object yields "" rather than nullopt.
std::optional<std::string> TextMember(const Json& object, std::string_view name) {
  std::string out;
  if (!object.is_object()) {
    return out;
  }
  for (const auto& [key, value] : object.items()) {
    if (!EqualFoldASCII(key, name) || value.is_null()) {
      continue;
    }
    if (!value.is_string()) {
      return std::nullopt;
    }
    out = value.get<std::string>();
  }
  return out;
}

}  // namespace vantrel::control
