/*
 * Maps the cloud records to and from JSON text. Most decoders parse the first JSON value into a
 * tree with ParseFirst, turn null into the zero record, and run a Reader over the expected keys;
 * the Reader keeps only the first type mismatch, so the reported error follows the order of the
 * reads. DecodeMessage instead streams parse events into MessageFields, which keeps only the
 * top-level members it knows, and then FieldReader applies the same absent/null/wrong-type rules
 * in FillMessage's order. The encoders build ordered_json with a fixed key order, and
 * EncodeSendRequest writes the same text by hand when no string needs escaping.
 */
#include "cloud/records.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace vantrel::cloud {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Reads the first JSON value; whatever follows it is not looked at.
base::Result<json> ParseFirst(std::string_view text) {
  json j;
  try {
    // Not strict: what follows the first value is left alone (as reading it from a stream
    // would), without copying the text into one.
    nlohmann::detail::json_sax_dom_parser<json> dom(j, true);
    // With allow_exceptions set on the DOM parser, a syntax error throws json::exception, which is
    // caught below. Passing strict as false makes sax_parse stop after the first complete value,
    // so "{} junk" parses as {}.
    json::sax_parse(text.begin(), text.end(), &dom, json::input_format_t::json, false);
  } catch (const json::exception& e) {
    // Every decoder failure text starts with "json: ", followed here by the library's own message.
    return base::Failf("json: {}", e.what());
  }
  return j;
}

// Field readers: absent or null keeps the zero value, a wrong type fails.
class Reader {
 public:
  // Holds only a reference, so obj must outlive the Reader. Every caller builds it on a value
  // already checked to be an object.
  explicit Reader(const json& obj) : obj_(obj) {}

  void Str(const char* key, std::string& out) {
    const json* v = Find(key);
    if (v == nullptr) {
      return;
    }
    if (!v->is_string()) {
      return Mismatch(key, "string");
    }
    out = v->get<std::string>();
  }
  void OptStr(const char* key, std::optional<std::string>& out) {
    const json* v = Find(key);
    if (v == nullptr) {
      return;
    }
    if (!v->is_string()) {
      return Mismatch(key, "string");
    }
    out = v->get<std::string>();
  }
  // nlohmann stores a non-negative literal as unsigned and a negative one as signed. 42 and -3 are
  // accepted; 9223372036854775808 is above INT64_MAX and fails, and so does 2.0, because floats
  // are neither kind.
  void Int(const char* key, int64_t& out) {
    const json* v = Find(key);
    if (v == nullptr) {
      return;
    }
    // is_number_integer is also true for unsigned numbers, so they are excluded here and
    // range-checked in the next branch.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<int64_t>();
    } else if (v->is_number_unsigned() &&
               v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v->get<uint64_t>());
    } else {
      Mismatch(key, "integer");
    }
  }
  void Bool(const char* key, bool& out) {
    const json* v = Find(key);
    if (v == nullptr) {
      return;
    }
    if (!v->is_boolean()) {
      return Mismatch(key, "boolean");
    }
    out = v->get<bool>();
  }
  // The list is cleared before filling, so a present list replaces any earlier contents. On a
  // non-string element, the partly filled list is not returned, because every decoder fails once
  // Err is set.
  void StrList(const char* key, std::vector<std::string>& out) {
    const json* v = Find(key);
    if (v == nullptr) {
      return;
    }
    if (!v->is_array()) {
      return Mismatch(key, "list");
    }
    out.clear();
    for (const json& e : *v) {
      if (!e.is_string()) {
        return Mismatch(key, "list of strings");
      }
      out.push_back(e.get<std::string>());
    }
  }

  // Holds the first mismatch only; an empty optional means every read so far was absent, null or
  // of the right type.
  const std::optional<base::Error>& Err() const { return err_; }

 private:
  // A null value is treated exactly like a missing key, so the field keeps its zero value.
  const json* Find(const char* key) {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) {
      return nullptr;
    }
    return &*it;
  }
  void Mismatch(const char* key, const char* want) {
    // Later mismatches are dropped. For {"id":1,"segments":"x"} read in FillMessage order, the
    // error names "id".
    if (!err_) {
      err_ = base::Error(fmt::format("json: {} is not a {}", base::Quote(key), want));
    }
  }

  const json& obj_;
  std::optional<base::Error> err_;
};

// Decodes text as an object (null gives the zero record) with fill(reader, record).
template <class T, class Fill>
base::Result<T> DecodeObject(std::string_view text, const char* what, Fill fill) {
  auto j = ParseFirst(text);
  if (!j) {
    return base::Fail(j.error());
  }
  // Value-initialised, so fields not present in the text keep their declared defaults.
  T out{};
  if (j->is_null()) {
    return out;
  }
  if (!j->is_object()) {
    return base::Failf("json: {} is not an object", what);
  }
  Reader r(*j);
  // fill runs to the end even after a mismatch; only the first error is reported.
  fill(r, out);
  if (r.Err()) {
    return base::Fail(*r.Err());
  }
  return out;
}

// DecodePage uses this for each element, and DecodeMessage must make the same reads in the same
// order, or the two would report different keys for the same bad input.
void FillMessage(Reader& r, Message& m) {
  r.Str("id", m.id);
  r.Str("mode", m.mode);
  r.Str("receiver", m.receiver);
  r.Str("status", m.status);
  r.Int("segments", m.segments);
  r.Str("encoding", m.encoding);
  r.Str("price", m.price);
  r.Str("error_code", m.error_code);
  r.Str("created_at", m.created_at);
  r.OptStr("send_at", m.send_at);
  r.OptStr("sent_at", m.sent_at);
  r.OptStr("delivered_at", m.delivered_at);
  r.Bool("refunded", m.refunded);
}

// What a parse leaves of one member of the top-level object: its kind, and its value where
// FillMessage could use it.
struct Value {
  // kAbsent means the key never appeared. kOther covers floats, binary, arrays and objects, which
  // no FieldReader method accepts.
  enum Kind { kAbsent, kNull, kString, kSigned, kUnsigned, kBool, kObject, kOther };
  Kind kind = kAbsent;
  std::string text;
  int64_t i = 0;
  uint64_t u = 0;
  bool b = false;
};

// SAX receiver for a message: keeps the top-level members FillMessage reads, skips the rest.
struct MessageFields {
  // Kind of the top-level value. DecodeMessage proceeds only when it is kObject, and returns the
  // zero record when it is kNull.
  Value::Kind root = Value::kAbsent;
  Value id, mode, receiver, status, segments, encoding, price, error_code, created_at, send_at,
      sent_at, delivered_at, refunded;
  // Nesting depth: 0 is outside any container, 1 is inside the top-level object.
  int depth = 0;
  Value* cur = nullptr;  // the member whose value comes next, when it is one of ours

  // A linear search over 13 names returns a pointer to the matching member; an unknown key gives
  // nullptr, so its value is skipped.
  Value* Member(std::string_view k) {
    static constexpr std::pair<std::string_view, Value MessageFields::*> kMembers[] = {
        {"id", &MessageFields::id},
        {"mode", &MessageFields::mode},
        {"receiver", &MessageFields::receiver},
        {"status", &MessageFields::status},
        {"segments", &MessageFields::segments},
        {"encoding", &MessageFields::encoding},
        {"price", &MessageFields::price},
        {"error_code", &MessageFields::error_code},
        {"created_at", &MessageFields::created_at},
        {"send_at", &MessageFields::send_at},
        {"sent_at", &MessageFields::sent_at},
        {"delivered_at", &MessageFields::delivered_at},
        {"refunded", &MessageFields::refunded},
    };
    for (const auto& [name, member] : kMembers) {
      if (name == k) {
        return &(this->*member);
      }
    }
    return nullptr;
  }
  // A scalar at the top (depth 0) or as a member's value (depth 1); deeper ones are not ours.
  Value* Scalar(Value::Kind kind) {
    // A scalar at depth 0 is the whole document and is recorded only as root. At depth 1 it is
    // written into cur, which is nullptr for keys this struct does not keep.
    if (depth == 0) {
      root = kind;
      return nullptr;
    }
    // A repeated key writes its kind and value again, so the last one counts: {"id":"a","id":null}
    // leaves id as kNull and thus empty.
    Value* v = depth == 1 ? cur : nullptr;
    if (v != nullptr) {
      v->kind = kind;
    }
    return v;
  }
  bool Open(Value::Kind kind) {
    if (depth == 0) {
      root = kind;
    } else if (depth == 1 && cur != nullptr) {
      cur->kind = Value::kOther;
    }
    ++depth;
    return true;
  }

  bool null() {
    Scalar(Value::kNull);
    return true;
  }
  bool boolean(bool v) {
    if (Value* f = Scalar(Value::kBool)) {
      f->b = v;
    }
    return true;
  }
  bool number_integer(json::number_integer_t v) {
    if (Value* f = Scalar(Value::kSigned)) {
      f->i = v;
    }
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (Value* f = Scalar(Value::kUnsigned)) {
      f->u = v;
    }
    return true;
  }
  bool number_float(json::number_float_t, const json::string_t&) {
    Scalar(Value::kOther);
    return true;
  }
  bool string(json::string_t& v) {
    if (Value* f = Scalar(Value::kString)) {
      f->text = std::move(v);
    }
    return true;
  }
  bool binary(json::binary_t&) {
    Scalar(Value::kOther);
    return true;
  }
  // Only the top-level container can be kObject; a top-level array becomes kOther and fails as
  // "not an object".
  bool start_object(size_t) { return Open(depth == 0 ? Value::kObject : Value::kOther); }
  bool start_array(size_t) { return Open(Value::kOther); }
  bool end_object() {
    --depth;
    return true;
  }
  bool end_array() {
    --depth;
    return true;
  }
  bool key(json::string_t& k) {
    // Keys of nested objects (depth 2 and deeper) must not move cur, or their values would be
    // taken for top-level members.
    if (depth == 1) {
      cur = Member(k);
    }
    return true;
  }
  template <class Exception>
  bool parse_error(size_t, const std::string&, const Exception& e) {
    // Rethrows the library's exception so DecodeMessage catches it exactly as ParseFirst does,
    // giving the same "json: ..." text.
    throw e;
  }
};

// Reader's rules over parsed members: absent or null keeps the zero value, a wrong type fails.
class FieldReader {
 public:
  void Str(Value& v, const char* key, std::string& out) {
    if (v.kind == Value::kAbsent || v.kind == Value::kNull) {
      return;
    }
    if (v.kind != Value::kString) {
      return Mismatch(key, "string");
    }
    // The text is moved out, so each Value can be read only once; DecodeMessage reads each member
    // a single time.
    out = std::move(v.text);
  }
  void OptStr(Value& v, const char* key, std::optional<std::string>& out) {
    if (v.kind == Value::kAbsent || v.kind == Value::kNull) {
      return;
    }
    if (v.kind != Value::kString) {
      return Mismatch(key, "string");
    }
    out = std::move(v.text);
  }
  void Int(const Value& v, const char* key, int64_t& out) {
    if (v.kind == Value::kAbsent || v.kind == Value::kNull) {
      return;
    }
    if (v.kind == Value::kSigned) {
      out = v.i;
    } else if (v.kind == Value::kUnsigned &&
               v.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v.u);
    } else {
      Mismatch(key, "integer");
    }
  }
  void Bool(const Value& v, const char* key, bool& out) {
    if (v.kind == Value::kAbsent || v.kind == Value::kNull) {
      return;
    }
    if (v.kind != Value::kBool) {
      return Mismatch(key, "boolean");
    }
    out = v.b;
  }
  const std::optional<base::Error>& Err() const { return err_; }

 private:
  void Mismatch(const char* key, const char* want) {
    if (!err_) {
      err_ = base::Error(fmt::format("json: {} is not a {}", base::Quote(key), want));
    }
  }

  std::optional<base::Error> err_;
};

ordered_json OptText(const std::optional<std::string>& s) {
  // An unset optional is written as JSON null rather than omitted, so Message keeps every key.
  return s ? ordered_json(*s) : ordered_json(nullptr);
}

}  // namespace

ordered_json ToJSON(const SendRequest& r) {
  ordered_json j = ordered_json::object();
  // Empty receiver and receivers are omitted, while body is written even when empty. The key order
  // here must match the hand-written path in EncodeSendRequest.
  if (!r.receiver.empty()) {
    j["receiver"] = r.receiver;
  }
  if (!r.receivers.empty()) {
    j["receivers"] = r.receivers;
  }
  j["body"] = r.body;
  if (r.send_at) {
    j["send_at"] = *r.send_at;
  }
  return j;
}

namespace {

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  out += s;
  out += '"';
}

}  // namespace

std::string EncodeSendRequest(const SendRequest& r) {
  using base::IsPlainJSONText;
  // The fast path copies strings between quotes without escaping, so it is taken only when
  // IsPlainJSONText accepts every string, including each element of receivers.
  const bool plain = IsPlainJSONText(r.receiver) &&
                     std::ranges::all_of(r.receivers, IsPlainJSONText) && IsPlainJSONText(r.body) &&
                     (!r.send_at || IsPlainJSONText(*r.send_at));
  if (!plain) {
    // Any string that needs escaping sends the whole request through the library encoder.
    return ToJSON(r).dump();
  }
  std::string out;
  // The 64 bytes cover keys and punctuation; receivers and send_at can still make the string grow.
  out.reserve(r.receiver.size() + r.body.size() + 64);
  // With an empty receiver, no receivers, body "hi" and no send_at, this writes {"body":"hi"}, the
  // same as ToJSON(r).dump().
  out += '{';
  if (!r.receiver.empty()) {
    out += "\"receiver\":";
    AppendString(out, r.receiver);
    out += ',';
  }
  if (!r.receivers.empty()) {
    out += "\"receivers\":[";
    for (size_t i = 0; i < r.receivers.size(); ++i) {
      if (i > 0) {
        out += ',';
      }
      AppendString(out, r.receivers[i]);
    }
    out += "],";
  }
  out += "\"body\":";
  AppendString(out, r.body);
  if (r.send_at) {
    out += ",\"send_at\":";
    AppendString(out, *r.send_at);
  }
  out += '}';
  return out;
}

ordered_json ToJSON(const Message& m) {
  ordered_json j = ordered_json::object();
  j["id"] = m.id;
  j["mode"] = m.mode;
  j["receiver"] = m.receiver;
  j["status"] = m.status;
  j["segments"] = m.segments;
  j["encoding"] = m.encoding;
  j["price"] = m.price;
  // An empty error_code is written as null, which DecodeMessage reads back as "".
  j["error_code"] = m.error_code.empty() ? ordered_json(nullptr) : ordered_json(m.error_code);
  j["created_at"] = m.created_at;
  j["send_at"] = OptText(m.send_at);
  j["sent_at"] = OptText(m.sent_at);
  j["delivered_at"] = OptText(m.delivered_at);
  j["refunded"] = m.refunded;
  return j;
}

ordered_json ToJSON(const Page& p) {
  ordered_json data = ordered_json::array();
  for (const Message& m : p.data) {
    data.push_back(ToJSON(m));
  }
  ordered_json j = ordered_json::object();
  j["data"] = std::move(data);
  // next_cursor is always written, even when empty.
  j["next_cursor"] = p.next_cursor;
  return j;
}

ordered_json ToJSON(const Estimate& e) {
  ordered_json j = ordered_json::object();
  j["encoding"] = e.encoding;
  j["segments"] = e.segments;
  j["price"] = e.price;
  j["allowed"] = e.allowed;
  // code is omitted when empty, and DecodeEstimate reads a missing code as "", so the value
  // round-trips.
  if (!e.code.empty()) {
    j["code"] = e.code;
  }
  return j;
}

ordered_json ToJSON(const Account& a) {
  ordered_json j = ordered_json::object();
  j["plan"] = a.plan;
  j["mode"] = a.mode;
  j["included_total"] = a.included_total;
  j["included_left"] = a.included_left;
  j["balance"] = a.balance;
  j["spend_limit"] = a.spend_limit;
  j["spent"] = a.spent;
  j["daily_limit"] = a.daily_limit;
  j["daily_left"] = a.daily_left;
  return j;
}

ordered_json ToJSON(const ErrorBody& e) {
  ordered_json inner = ordered_json::object();
  inner["code"] = e.code;
  inner["message"] = e.message;
  ordered_json j = ordered_json::object();
  // The fields nest under "error", the shape DecodeErrorBody expects.
  j["error"] = std::move(inner);
  return j;
}

base::Result<SendRequest> DecodeSendRequest(std::string_view text) {
  return DecodeObject<SendRequest>(text, "send request", [](Reader& r, SendRequest& s) {
    r.Str("receiver", s.receiver);
    r.StrList("receivers", s.receivers);
    r.Str("body", s.body);
    r.OptStr("send_at", s.send_at);
  });
}

base::Result<Message> DecodeMessage(std::string_view text) {
  // Every send and status answer is one of these: read straight into the record, without the
  // tree, with the tree's outcome (the last of repeated keys counts; FillMessage's order decides
  // which wrong type is told).
  MessageFields fields;
  try {
    // MessageFields receives the parse events in place of a tree, with strict false as in
    // ParseFirst. A syntax error reaches the catch below through MessageFields::parse_error.
    json::sax_parse(text.begin(), text.end(), &fields, json::input_format_t::json, false);
  } catch (const json::exception& e) {
    return base::Failf("json: {}", e.what());
  }
  Message out{};
  // Top-level null gives the zero Message, as DecodeObject does.
  if (fields.root == Value::kNull) {
    return out;
  }
  if (fields.root != Value::kObject) {
    return base::Failf("json: message is not an object");
  }
  FieldReader r;
  // These reads follow FillMessage's order, which decides which key the first mismatch names.
  r.Str(fields.id, "id", out.id);
  r.Str(fields.mode, "mode", out.mode);
  r.Str(fields.receiver, "receiver", out.receiver);
  r.Str(fields.status, "status", out.status);
  r.Int(fields.segments, "segments", out.segments);
  r.Str(fields.encoding, "encoding", out.encoding);
  r.Str(fields.price, "price", out.price);
  r.Str(fields.error_code, "error_code", out.error_code);
  r.Str(fields.created_at, "created_at", out.created_at);
  r.OptStr(fields.send_at, "send_at", out.send_at);
  r.OptStr(fields.sent_at, "sent_at", out.sent_at);
  r.OptStr(fields.delivered_at, "delivered_at", out.delivered_at);
  r.Bool(fields.refunded, "refunded", out.refunded);
  if (r.Err()) {
    return base::Fail(*r.Err());
  }
  return out;
}

base::Result<Page> DecodePage(std::string_view text) {
  auto j = ParseFirst(text);
  if (!j) {
    return base::Fail(j.error());
  }
  // Built by hand instead of with DecodeObject, because each element of "data" needs its own
  // object check.
  Page page;
  if (j->is_null()) {
    return page;
  }
  if (!j->is_object()) {
    return base::Failf("json: page is not an object");
  }
  Reader r(*j);
  // next_cursor is checked before "data", so a wrong-typed cursor fails even when every message is
  // valid.
  r.Str("next_cursor", page.next_cursor);
  if (r.Err()) {
    return base::Fail(*r.Err());
  }
  auto data = j->find("data");
  if (data == j->end() || data->is_null()) {
    return page;
  }
  if (!data->is_array()) {
    return base::Failf("json: \"data\" is not a list");
  }
  for (const json& e : *data) {
    Message m;
    // A null element becomes a zero Message and is still appended. For [null,{"id":"a"}] the page
    // holds two messages, the first one empty.
    if (!e.is_null()) {
      if (!e.is_object()) {
        // The first bad element fails the whole page; no partial page is returned.
        return base::Failf("json: element of \"data\" is not an object");
      }
      Reader mr(e);
      FillMessage(mr, m);
      if (mr.Err()) {
        return base::Fail(*mr.Err());
      }
    }
    page.data.push_back(std::move(m));
  }
  return page;
}

base::Result<Estimate> DecodeEstimate(std::string_view text) {
  // Reads encoding, segments, price, allowed and code with the Reader rules.
  return DecodeObject<Estimate>(text, "estimate", [](Reader& r, Estimate& e) {
    r.Str("encoding", e.encoding);
    r.Int("segments", e.segments);
    r.Str("price", e.price);
    r.Bool("allowed", e.allowed);
    r.Str("code", e.code);
  });
}

base::Result<Account> DecodeAccount(std::string_view text) {
  // The counts go through Int, and the amounts are read as text.
  return DecodeObject<Account>(text, "account", [](Reader& r, Account& a) {
    r.Str("plan", a.plan);
    r.Str("mode", a.mode);
    r.Int("included_total", a.included_total);
    r.Int("included_left", a.included_left);
    r.Str("balance", a.balance);
    r.Str("spend_limit", a.spend_limit);
    r.Str("spent", a.spent);
    r.Int("daily_limit", a.daily_limit);
    r.Int("daily_left", a.daily_left);
  });
}

base::Result<ErrorBody> DecodeErrorBody(std::string_view text) {
  auto j = ParseFirst(text);
  if (!j) {
    return base::Fail(j.error());
  }
  ErrorBody out;
  if (j->is_null()) {
    return out;
  }
  if (!j->is_object()) {
    return base::Failf("json: error body is not an object");
  }
  auto inner = j->find("error");
  // A missing or null "error" gives an empty ErrorBody, not a failure. For {"detail":"x"}, code
  // and message stay "".
  if (inner == j->end() || inner->is_null()) {
    return out;
  }
  if (!inner->is_object()) {
    return base::Failf("json: \"error\" is not an object");
  }
  // Only the inner object is read; keys beside "error" are ignored.
  Reader r(*inner);
  r.Str("code", out.code);
  r.Str("message", out.message);
  if (r.Err()) {
    return base::Fail(*r.Err());
  }
  return out;
}

}  // namespace vantrel::cloud
