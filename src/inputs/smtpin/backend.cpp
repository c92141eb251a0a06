#include "inputs/smtpin/backend.hpp"

#include <cctype>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "cloud/client.hpp"
#include "inputs/localapi/policy.hpp"
#include "inputs/smtpin/extract.hpp"
#include "net/smtp_protocol.hpp"
#include "queue/errors.hpp"
#include "sms/number.hpp"

namespace vantrel::smtpin {
namespace {

using net::smtp::Refusal;
using net::smtp::Reply;

constexpr auto kSubmitTimeout = std::chrono::seconds(30);

std::string LowerTrim(std::string_view s) {
  std::string out(base::TrimSpace(s));
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The reply when no recipient succeeded, by the first error.
Reply ReplyForSubmit(const base::Error& err) {
  if (!queue::ValidationCode(err).empty()) {
    return {554, "5.6.0", "message rejected"};
  }
  if (err.Is(queue::kStoreError) || err.Is(queue::kCloudUnreachable) || err.Is(queue::kCloudNotConfigured) ||
      cloud::IsRetryable(err)) {
    return {451, "4.3.0", "could not accept message, try again later"};
  }
  return {554, "5.6.0", "message rejected"};
}

class Session : public net::smtp::Session {
 public:
  explicit Session(Backend& backend) : backend_(backend) {}

  base::Status Mail(std::string_view from) override {
    if (!SenderAllowed(backend_.Config().SMTPAllowFrom, from)) {
      return std::unexpected(Refusal({550, "5.7.1", "sender not allowed"}));
    }
    return {};
  }
  base::Status Rcpt(std::string_view to) override {
    auto number = Number(to);
    if (!number) {
      return std::unexpected(Refusal({550, "5.1.1", "invalid phone number"}));
    }
    recipients_.push_back(std::move(*number));
    return {};
  }
  base::Status Data(base::PageBuffer message) override {
    if (recipients_.empty()) {
      return std::unexpected(Refusal({503, "5.5.1", "no recipients"}));
    }
    return backend_.Deliver(recipients_, std::move(message));
  }
  void Reset() override { recipients_.clear(); }
  void Logout() override {}

 private:
  Backend& backend_;
  std::vector<std::string> recipients_;
};

}  // namespace

bool SenderAllowed(const std::vector<std::string>& allow, std::string_view sender) {
  if (allow.empty()) {
    return true;
  }
  std::string s = LowerTrim(sender);
  for (const std::string& raw : allow) {
    std::string entry = LowerTrim(raw);
    if (entry.empty()) {
      continue;
    }
    if (entry.front() == '@') {
      if (s.size() > entry.size() && s.ends_with(entry)) {
        return true;
      }
    } else if (s == entry) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> Number(std::string_view address) {
  std::string local(address.substr(0, address.find('@')));
  if (local.empty()) {
    return std::nullopt;
  }
  for (size_t i = 0; i < local.size(); ++i) {
    bool ok = std::isdigit(static_cast<unsigned char>(local[i])) || (i == 0 && local[i] == '+');
    if (!ok) {
      return std::nullopt;
    }
  }
  if (local.size() > 1 && local.starts_with("00")) {
    local.replace(0, 2, "+");
  }
  if (!sms::ParseNumber(local, "DE")) {
    return std::nullopt;
  }
  return local;
}

Backend::Backend(queue::Submitter& submitter, ConfigFn config, base::NowFn now)
    : submitter_(submitter), config_(std::move(config)), seen_(std::move(now)) {}

base::Result<std::unique_ptr<net::smtp::Session>> Backend::NewSession(const net::smtp::ConnInfo& conn) {
  localapi::ClientIP ip = localapi::ParseAddr(conn.peer);
  if (!localapi::NetworkAllowed(ip, config_())) {
    log::Warn("smtp: connection from address not allowed", {{"remote", ip ? ip->String() : conn.peer}});
    return std::unexpected(Refusal({554, "5.7.1", "access from this address is not allowed"}));
  }
  return std::make_unique<Session>(*this);
}

base::Status Backend::Deliver(const std::vector<std::string>& numbers, base::PageBuffer message) {
  config::Config c = config_();
  std::string message_id;
  Trimmed trimmed;
  size_t text_bytes = 0;
  {
    // The mail and its full text live only in here; what leaves is the text to send (at most
    // 10 SMS parts), so the submissions below, which may take seconds, hold a few KiB.
    extracting_.acquire();
    struct Release {
      std::counting_semaphore<>& s;
      ~Release() { s.release(); }
    } release{extracting_};
    std::string text = ExtractText(message.View(), c.SMTPBodyMode);
    message_id = MessageID(message.View());
    message.Clear();
    if (!base::TrimSpace(text).empty()) {
      text_bytes = text.size();
      trimmed = TrimParts(text);
    }
  }
  if (text_bytes == 0) {
    return std::unexpected(Refusal({554, "5.6.0", "no text to send"}));
  }
  std::string note;
  if (trimmed.cut) {
    log::Info("smtp: text cut to 10 parts", {{"chars", text_bytes}});
    note = "truncated_10_parts";
  }

  bool any_success = false;
  std::optional<base::Error> first_error;
  for (const std::string& number : numbers) {
    std::string key;
    if (!message_id.empty()) {
      key = message_id + "|" + number;
      if (!seen_.Reserve(key)) {
        any_success = true;  // delivered before: counts as done
        continue;
      }
    }
    // Not tied to the connection: a client that hangs up after DATA cancels nothing.
    base::Context ctx = base::Context::Background().WithTimeout(kSubmitTimeout);
    queue::SubmitResult r = submitter_.SubmitNote(ctx, number, trimmed.text, "smtp", note);
    if (!r.error) {
      any_success = true;
    } else if (r.error->Is(queue::kSendUnknown)) {
      log::Warn("smtp: send outcome unknown (possibly delivered)");
      any_success = true;
    } else {
      log::Warn("smtp: submit failed", {{"err", *r.error}});
      if (!first_error) {
        first_error = *r.error;
      }
      if (!key.empty()) {
        seen_.Release(key);
      }
      continue;
    }
    if (!key.empty()) {
      seen_.Confirm(key);
    }
  }
  if (any_success || !first_error) {
    return {};
  }
  return std::unexpected(Refusal(ReplyForSubmit(*first_error)));
}

}  // namespace vantrel::smtpin
