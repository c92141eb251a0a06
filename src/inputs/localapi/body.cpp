/*
 * Decodes client texts with nlohmann's SAX interface, so no JSON document tree is built:
 * TopLevelSax tracks nesting depth and forwards only the top-level members, SendSax fills the
 * receiver and body of the send call, and HookSax collects the keys a webhook may use. JSONText
 * merges the webhook's title and text, while DSMText and PostedText pick the message text from the
 * query or from the body by its media type.
 */
#include "inputs/localapi/body.hpp"

#include <array>
#include <cctype>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "inputs/localapi/query.hpp"

namespace vantrel::localapi {
namespace {

using Json = nlohmann::json;

// ASCII case-insensitive equality; bytes go through unsigned char so tolower is defined for bytes
// of 0x80 and above.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Common event plumbing: tracks the depth and hands each top-level member's scalar to Member.
// Nested members are skipped; containers as member values are reported as such.
class TopLevelSax : public nlohmann::json_sax<Json> {
 public:
  bool failed() const { return failed_; }
  bool top_is_object() const { return top_object_; }
  bool top_is_null() const { return top_null_; }

  bool null() override { return Scalar(Kind::kNull, {}); }
  bool boolean(bool) override { return Scalar(Kind::kOther, {}); }
  bool number_integer(number_integer_t) override { return Scalar(Kind::kOther, {}); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(Kind::kOther, {}); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(Kind::kOther, {}); }
  bool string(string_t& s) override { return Scalar(Kind::kString, s); }
  bool binary(binary_t&) override { return Scalar(Kind::kOther, {}); }
  bool start_object(std::size_t) override { return Open(true); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  // Only keys at depth 1 are kept, so a key inside a nested value cannot replace the name of the
  // top-level member being read.
  bool key(string_t& k) override {
    if (depth_ == 1) {
      key_ = k;
    }
    return true;
  }
  // Any syntax error marks the parse failed and stops it.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    failed_ = true;
    return false;
  }

 protected:
  enum class Kind { kNull, kString, kOther, kContainer };
  // Called for every value of a top-level member; return false to stop.
  virtual bool Member(const std::string& key, Kind kind, const std::string& value) = 0;
  // Called when the whole value is not an object (and not null); return false to stop.
  virtual bool NotObject() = 0;

 private:
  // At depth 0 the whole document is a scalar: null is accepted and only noted, anything else goes
  // to NotObject, whose false stops the parse. Values nested deeper than the top-level members are
  // ignored.
  bool Scalar(Kind kind, const std::string& value) {
    if (depth_ == 0) {
      top_null_ = kind == Kind::kNull;
      return kind == Kind::kNull || NotObject();
    }
    if (depth_ == 1 && in_object_[0]) {
      return Member(key_, kind, value);
    }
    return true;
  }
  // A container that is a top-level member's value is reported as kContainer before its contents
  // are walked; a top-level array goes to NotObject.
  bool Open(bool object) {
    if (depth_ == 0) {
      top_object_ = object;
      if (!object && !NotObject()) {
        return false;
      }
    } else if (depth_ == 1 && in_object_[0] && !Member(key_, Kind::kContainer, {})) {
      return false;
    }
    // Depth counts from 0, so the 10001st nested container fails the parse.
    if (depth_ >= kMaxJSONDepth) {
      failed_ = true;
      return false;
    }
    // Only level 0 is recorded, as only members at depth 1 are ever reported.
    if (depth_ < in_object_.size()) {
      in_object_[depth_] = object;
    }
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  size_t depth_ = 0;
  std::array<bool, 1> in_object_{};
  std::string key_;
  bool failed_ = false;
  bool top_object_ = false;
  bool top_null_ = false;
};

class SendSax : public TopLevelSax {
 public:
  SendBody out;
  bool type_error = false;

 protected:
  bool Member(const std::string& key, Kind kind, const std::string& value) override {
    // Keys match regardless of case; a later duplicate overwrites an earlier value, and unknown
    // keys and nulls are skipped.
    std::string* field = EqualFold(key, "receiver") ? &out.receiver
                         : EqualFold(key, "body")   ? &out.body
                                                    : nullptr;
    if (field == nullptr || kind == Kind::kNull) {
      return true;
    }
    // A number, boolean or container for receiver or body stops the parse as a type error.
    if (kind != Kind::kString) {
      type_error = true;
      return false;
    }
    *field = value;
    return true;
  }
  // A top-level array or scalar is a type error; a top-level null never reaches here and leaves
  // both fields empty.
  bool NotObject() override {
    type_error = true;
    return false;
  }
};

// Collects the top-level members that the webhook reads; a later duplicate replaces an earlier
// one, and non-string values count as empty.
class HookSax : public TopLevelSax {
 public:
  // Keys match exactly, case included; indexes 0 to 3 are the text candidates in order of
  // preference and index 4 is the title.
  static constexpr std::array<std::string_view, 5> kKeys = {"text", "message", "msg", "body",
                                                            "title"};
  std::array<std::string, 5> values;
  bool not_object = false;

 protected:
  bool Member(const std::string& key, Kind kind, const std::string& value) override {
    for (size_t i = 0; i < kKeys.size(); ++i) {
      if (key == kKeys[i]) {
        values[i] = kind == Kind::kString ? std::string(base::TrimSpace(value)) : std::string();
      }
    }
    return true;
  }
  bool NotObject() override {
    not_object = true;
    return false;
  }
};

std::string JSONText(std::string_view body) {
  HookSax sax;
  // Strict parsing: anything after the first value except white space makes the text empty.
  bool ok = Json::sax_parse(body.begin(), body.end(), &sax, nlohmann::detail::input_format_t::json,
                            true);
  if (!ok || sax.failed() || sax.not_object) {
    return "";
  }
  std::string text;
  // Takes the first non-empty candidate in key order, so "text" wins over "message", "msg" and
  // "body".
  for (size_t i = 0; i < 4 && text.empty(); ++i) {
    text = sax.values[i];
  }
  const std::string& title = sax.values[4];
  // {"title":"Backup","msg":"done"} gives "Backup: done", while {"title":"Backup","text":"Backup
  // ok"} gives "Backup ok", since the text already starts with the title.
  if (title.empty() || text.starts_with(title)) {
    return text;
  }
  if (text.empty()) {
    return title;
  }
  return title + ": " + text;
}

base::Result<SendBody> DecodeSend(std::string_view text, bool whole) {
  SendSax sax;
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                            whole);
  // Checked before the parse result, because a type error also stops the parse and would otherwise
  // be reported as invalid JSON.
  if (sax.type_error) {
    return base::Failf("localapi: wrong type in request body");
  }
  if (!ok || sax.failed()) {
    return base::Failf("localapi: request body is not valid JSON");
  }
  return std::move(sax.out);
}

}  // namespace

base::Result<SendBody> DecodeSendBody(std::string_view text) { return DecodeSend(text, false); }

base::Result<SendBody> DecodeSendJSON(std::string_view text) { return DecodeSend(text, true); }

// Walks the values from the last one: text=hi&text=@@TEXT@@ gives "hi".
std::string DSMText(const net::Request& r) {
  std::vector<std::string> texts = QueryValues(ParseQuery(r.raw_query).pairs, "text");
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
    if (*it != "@@TEXT@@") {
      return *it;
    }
  }
  return "";
}

std::string PostedText(const net::Request& r) {
  if (r.body_too_large) {
    return "";
  }
  // JSON and form bodies are decoded; any other media type falls through to the trimmed raw body.
  auto type = ParseMediaType(r.Header("Content-Type"));
  if (type == "application/json") {
    return JSONText(r.body);
  }
  if (type == "application/x-www-form-urlencoded") {
    ParsedQuery q = ParseQuery(r.body);
    if (!q.ok) {
      return "";
    }
    std::string text = QueryFirst(q.pairs, "text");
    // An unparseable form gives "", and an empty "text" falls back to "message".
    return text.empty() ? QueryFirst(q.pairs, "message") : text;
  }
  return std::string(base::TrimSpace(r.body));
}

}  // namespace vantrel::localapi
