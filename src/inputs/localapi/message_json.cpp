/*
 * Builds the API form of a stored message and writes it as JSON, either through the ordered JSON
 * tree (Encode) or, when every text is plain, by direct string building (DumpPlain), with the same
 * member order in both. ToJSON fills the form from a store record, leaving idempotency_key to the
 * caller. Also holds the shared text helpers for time stamps, host:port and the DSM link.
 */
#include "inputs/localapi/message_json.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "net/http.hpp"

namespace vantrel::localapi {
namespace {

// An empty store text becomes absent, which Encode and DumpPlain then write as null.
std::optional<std::string> NullIfEmpty(const std::string& s) {
  if (s.empty()) {
    return std::nullopt;
  }
  return s;
}

Json OrNull(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

Json MessageJSON::Encode() const {
  Json j = Json::object();
  j["id"] = id;
  j["cloud_id"] = OrNull(cloud_id);
  j["receiver"] = receiver;
  j["status"] = status;
  j["segments"] = segments;
  j["encoding"] = encoding;
  j["price"] = OrNull(price);
  j["error_code"] = OrNull(error_code);
  j["note"] = OrNull(note);
  j["source"] = source;
  j["created_at"] = created_at;
  j["updated_at"] = updated_at;
  j["expires_at"] = OrNull(expires_at);
  // An empty key is left out completely rather than written as null. ToJSON never sets it.
  if (!idempotency_key.empty()) {
    j["idempotency_key"] = idempotency_key;
  }
  return j;
}

namespace {

bool Plain(std::string_view s) { return base::IsPlainJSONText(s); }

bool PlainOrNull(const std::optional<std::string>& s) { return !s || Plain(*s); }

void Member(std::string& out, std::string_view name, std::string_view text) {
  out += '"';
  out += name;
  out += "\":\"";
  out += text;
  out += '"';
}

void MemberOrNull(std::string& out, std::string_view name, const std::optional<std::string>& text) {
  if (text) {
    Member(out, name, *text);
    return;
  }
  out += '"';
  out += name;
  out += "\":null";
}

}  // namespace

std::optional<std::string> MessageJSON::DumpPlain() const {
  // All texts are checked before anything is written, because Member copies text verbatim between
  // quotes. A single text that fails the check makes the whole call return nullopt, and the caller
  // has to use Encode.
  if (!Plain(id) || !PlainOrNull(cloud_id) || !Plain(receiver) || !Plain(status) ||
      !Plain(encoding) || !PlainOrNull(price) || !PlainOrNull(error_code) || !PlainOrNull(note) ||
      !Plain(source) || !Plain(created_at) || !Plain(updated_at) || !PlainOrNull(expires_at) ||
      !Plain(idempotency_key)) {
    return std::nullopt;
  }
  std::string out;
  // The reserve only sizes the buffer for the fixed names and short fields; the output does not
  // depend on it.
  out.reserve(320 + receiver.size() + (note ? note->size() : 0));
  out += '{';
  Member(out, "id", id);
  out += ',';
  MemberOrNull(out, "cloud_id", cloud_id);
  out += ',';
  Member(out, "receiver", receiver);
  out += ',';
  Member(out, "status", status);
  out += ",\"segments\":";
  // segments is written as a bare number, matching the integer member that Encode produces.
  out += std::to_string(segments);
  out += ',';
  Member(out, "encoding", encoding);
  out += ',';
  MemberOrNull(out, "price", price);
  out += ',';
  MemberOrNull(out, "error_code", error_code);
  out += ',';
  MemberOrNull(out, "note", note);
  out += ',';
  Member(out, "source", source);
  out += ',';
  Member(out, "created_at", created_at);
  out += ',';
  Member(out, "updated_at", updated_at);
  out += ',';
  MemberOrNull(out, "expires_at", expires_at);
  if (!idempotency_key.empty()) {
    out += ',';
    Member(out, "idempotency_key", idempotency_key);
  }
  out += '}';
  return out;
}

MessageJSON ToJSON(const store::Message& m) {
  MessageJSON j;
  // The numeric LocalID becomes a string id.
  j.id = std::to_string(m.LocalID);
  j.cloud_id = NullIfEmpty(m.CloudID);
  j.receiver = m.Receiver;
  j.status = m.Status;
  j.segments = m.Segments;
  j.encoding = m.Encoding;
  j.price = NullIfEmpty(m.Price);
  j.error_code = NullIfEmpty(m.ErrorCode);
  j.note = NullIfEmpty(m.Note);
  j.source = m.Source;
  j.created_at = FmtTime(m.CreatedAt);
  j.updated_at = FmtTime(m.UpdatedAt);
  // Without an expiry, expires_at stays nullopt and is written as null.
  if (m.ExpiresAt) {
    j.expires_at = FmtTime(*m.ExpiresAt);
  }
  return j;
}

std::string FmtTime(base::Instant t) { return base::FormatUTCMillis(t); }

std::string HostPort(std::string_view host, int port) {
  // A host with a colon that is not already bracketed is taken as IPv6. "::1", 8080 gives
  // "[::1]:8080". "[::1]" is kept as it is, giving "[::1]:8080". "nas" gives "nas:8080". An empty
  // host gives ":8080".
  if (!host.empty() && host.front() != '[' && host.find(':') != std::string_view::npos) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

std::string DSMTemplate(std::string_view host, int port, std::string_view key) {
  // The key is escaped so that characters such as & or = in it cannot split the query. host:port
  // goes in unescaped.
  return fmt::format("http://{}/dsm?key={}", HostPort(host, port), net::QueryEscape(key));
}

}  // namespace vantrel::localapi
