#include "cloud/records.hpp"

#include <limits>
#include <sstream>

#include <fmt/format.h>

namespace vantrel::cloud {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Reads the first JSON value; whatever follows it is not looked at.
base::Result<json> ParseFirst(std::string_view text) {
  std::istringstream in{std::string(text)};
  json j;
  try {
    in >> j;
  } catch (const json::exception& e) {
    return base::Failf("json: {}", e.what());
  }
  return j;
}

// Field readers: absent or null keeps the zero value, a wrong type fails.
class Reader {
 public:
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
  void Int(const char* key, int64_t& out) {
    const json* v = Find(key);
    if (v == nullptr) {
      return;
    }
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

  const std::optional<base::Error>& Err() const { return err_; }

 private:
  const json* Find(const char* key) {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) {
      return nullptr;
    }
    return &*it;
  }
  void Mismatch(const char* key, const char* want) {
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
  T out{};
  if (j->is_null()) {
    return out;
  }
  if (!j->is_object()) {
    return base::Failf("json: {} is not an object", what);
  }
  Reader r(*j);
  fill(r, out);
  if (r.Err()) {
    return base::Fail(*r.Err());
  }
  return out;
}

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

ordered_json OptText(const std::optional<std::string>& s) {
  return s ? ordered_json(*s) : ordered_json(nullptr);
}

}  // namespace

ordered_json ToJSON(const SendRequest& r) {
  ordered_json j = ordered_json::object();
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

ordered_json ToJSON(const Message& m) {
  ordered_json j = ordered_json::object();
  j["id"] = m.id;
  j["mode"] = m.mode;
  j["receiver"] = m.receiver;
  j["status"] = m.status;
  j["segments"] = m.segments;
  j["encoding"] = m.encoding;
  j["price"] = m.price;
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
  j["next_cursor"] = p.next_cursor;
  return j;
}

ordered_json ToJSON(const Estimate& e) {
  ordered_json j = ordered_json::object();
  j["encoding"] = e.encoding;
  j["segments"] = e.segments;
  j["price"] = e.price;
  j["allowed"] = e.allowed;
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
  return DecodeObject<Message>(text, "message", FillMessage);
}

base::Result<Page> DecodePage(std::string_view text) {
  auto j = ParseFirst(text);
  if (!j) {
    return base::Fail(j.error());
  }
  Page page;
  if (j->is_null()) {
    return page;
  }
  if (!j->is_object()) {
    return base::Failf("json: page is not an object");
  }
  Reader r(*j);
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
    if (!e.is_null()) {
      if (!e.is_object()) {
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
  return DecodeObject<Estimate>(text, "estimate", [](Reader& r, Estimate& e) {
    r.Str("encoding", e.encoding);
    r.Int("segments", e.segments);
    r.Str("price", e.price);
    r.Bool("allowed", e.allowed);
    r.Str("code", e.code);
  });
}

base::Result<Account> DecodeAccount(std::string_view text) {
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
  if (inner == j->end() || inner->is_null()) {
    return out;
  }
  if (!inner->is_object()) {
    return base::Failf("json: \"error\" is not an object");
  }
  Reader r(*inner);
  r.Str("code", out.code);
  r.Str("message", out.message);
  if (r.Err()) {
    return base::Fail(*r.Err());
  }
  return out;
}

}  // namespace vantrel::cloud
