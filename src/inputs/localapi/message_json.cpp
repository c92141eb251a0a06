#include "inputs/localapi/message_json.hpp"

#include <fmt/format.h>

#include "net/http.hpp"

namespace vantrel::localapi {
namespace {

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
  if (!idempotency_key.empty()) {
    j["idempotency_key"] = idempotency_key;
  }
  return j;
}

MessageJSON ToJSON(const store::Message& m) {
  MessageJSON j;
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
  if (m.ExpiresAt) {
    j.expires_at = FmtTime(*m.ExpiresAt);
  }
  return j;
}

std::string FmtTime(base::Instant t) { return base::FormatUTCMillis(t); }

std::string HostPort(std::string_view host, int port) {
  if (!host.empty() && host.front() != '[' && host.find(':') != std::string_view::npos) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

std::string DSMTemplate(std::string_view host, int port, std::string_view key) {
  return fmt::format("http://{}/dsm?key={}", HostPort(host, port), net::QueryEscape(key));
}

}  // namespace vantrel::localapi
