#include "inputs/smtpin/backend.hpp"

#include <cctype>
#include <utility>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "cloud/client.hpp"
#include "inputs/localapi/policy.hpp"
#include "inputs/smtpin/extract.hpp"
#include "net/runtime.hpp"
#include "net/smtp_protocol.hpp"
#include "queue/errors.hpp"
#include "sms/number.hpp"

#include "net/coro_warning.hpp"

namespace vantrel::smtpin {
namespace {

using net::smtp::Refusal;
using net::smtp::Reply;

constexpr auto kSubmitTimeout = std::chrono::seconds(30);
const std::string kSource = "smtp";

// What a mail gives to send: its text (at most 10 SMS parts) and its Message-ID.
struct Extracted {
  std::string message_id;
  Trimmed trimmed;
  size_t text_bytes = 0;  // of the full text; 0 when there is none
};

std::string LowerTrim(std::string_view s) {
  std::string out(base::TrimSpace(s));
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The reply a failed submission asks for: refused for good (554) or to be tried later (451).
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

// The seen table's key for one delivery: the text is part of it, so a device that reuses its
// Message-ID for another alert is not taken for a duplicate; a digest keeps every key 32 bytes,
// however long the Message-ID.
std::string DuplicateKey(std::string_view message_id, std::string_view number, std::string_view text) {
  std::string joined;
  joined.reserve(message_id.size() + number.size() + text.size() + 2);
  joined.append(message_id).append(1, '\0').append(number).append(1, '\0').append(text);
  const auto digest = base::SHA256(joined);
  return std::string(digest.begin(), digest.end());
}

// The number a key holds: one phone written two ways ("0171…", "+49171…") is one recipient.
std::string KeyNumber(const std::string& number) {
  auto e164 = sms::ParseNumber(number, "DE");
  return e164 ? *e164 : number;
}

// A key reserved in the seen table for one submission: confirmed on success, else released,
// also when the submission ends by an exception or its coroutine is destroyed unfinished.
class Reservation {
 public:
  explicit Reservation(SeenTable& seen) : seen_(seen) {}
  ~Reservation() {
    if (!key_.empty()) {
      seen_.Release(key_);
    }
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  // Holds key, which the caller has reserved.
  void Hold(std::string key) { key_ = std::move(key); }
  void Confirm() {
    if (!key_.empty()) {
      seen_.Confirm(std::exchange(key_, {}));
    }
  }

 private:
  SeenTable& seen_;
  std::string key_;
};

class Session : public net::smtp::Session {
 public:
  explicit Session(Backend& backend) : backend_(backend) {}

  base::Status Mail(std::string_view from) override {
    if (!SenderAllowed(backend_.Config()->SMTPAllowFrom, from)) {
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
  boost::asio::awaitable<base::Status> Data(base::PageBuffer& message, net::Runtime& rt) override {
    if (recipients_.empty()) {
      co_return std::unexpected(Refusal({503, "5.5.1", "no recipients"}));
    }
    co_return co_await backend_.Deliver(recipients_, message, rt);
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

Backend::Backend(queue::AsyncSubmitter& submitter, ConfigFn config, base::NowFn now)
    : submitter_(submitter), config_(std::move(config)), seen_(std::move(now)) {}

base::Result<std::unique_ptr<net::smtp::Session>> Backend::NewSession(const net::smtp::ConnInfo& conn) {
  localapi::ClientIP ip = localapi::ParseAddr(conn.peer);
  if (!localapi::NetworkAllowed(ip, *config_())) {
    log::Warn("smtp: connection from address not allowed", {{"remote", ip ? ip->String() : conn.peer}});
    return std::unexpected(Refusal({554, "5.7.1", "access from this address is not allowed"}));
  }
  return std::make_unique<Session>(*this);
}

bool Backend::Admits(const std::string& peer) {
  return localapi::NetworkAllowed(localapi::ParseAddr(peer), *config_());
}

boost::asio::awaitable<base::Status> Backend::Deliver(const std::vector<std::string>& numbers,
                                                     base::PageBuffer& message, net::Runtime& rt) {
  Extracted x;
  {
    // The mail and its full text live only in here; what leaves is the text to send, so the
    // submissions below, which may take seconds, hold a few KiB.
    net::AsyncLimit::Slot slot = co_await extracting_.Acquire();
    auto extract = [this, &message] {
      Extracted out;
      std::string text = ExtractText(message.View(), config_()->SMTPBodyMode);
      out.message_id = MessageID(message.View());
      message.Clear();
      if (!base::TrimSpace(text).empty()) {
        out.text_bytes = text.size();
        out.trimmed = TrimParts(text);
      }
      return out;
    };
    x = co_await rt.OnWorker(std::move(extract));
  }
  const std::string& message_id = x.message_id;
  const Trimmed& trimmed = x.trimmed;
  const size_t text_bytes = x.text_bytes;
  if (text_bytes == 0) {
    co_return std::unexpected(Refusal({554, "5.6.0", "no text to send"}));
  }
  std::string note;
  if (trimmed.cut) {
    log::Info("smtp: text cut to 10 parts", {{"chars", text_bytes}});
    note = "truncated_10_parts";
  }

  bool any_success = false;
  std::optional<base::Error> first_error;
  std::optional<base::Error> first_for_now;  // may succeed on the sender's retry
  for (const std::string& number : numbers) {
    Reservation held(seen_);
    if (!message_id.empty()) {
      std::string key = DuplicateKey(message_id, KeyNumber(number), trimmed.text);
      if (!co_await seen_.Reserve(key)) {
        log::Info("smtp: duplicate mail skipped", {{"message_id", message_id.substr(0, 128)}});
        any_success = true;  // delivered before: counts as done
        continue;
      }
      held.Hold(std::move(key));
    }
    // Not tied to the connection: a client that hangs up after DATA cancels nothing.
    base::Context ctx = base::Context::Background().WithTimeout(kSubmitTimeout);
    queue::SubmitResult r = co_await submitter_.SubmitAsync(ctx, number, trimmed.text, kSource, note);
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
      if (!first_for_now && ReplyForSubmit(*r.error).code == 451) {
        first_for_now = *r.error;
      }
      continue;  // released: a retry goes through
    }
    held.Confirm();
  }
  // One reply covers every recipient. A 250 would make the sender drop a recipient that failed
  // only for now; with a Message-ID its retry skips the recipients already done, so ask for one.
  if (first_for_now && !message_id.empty()) {
    co_return std::unexpected(Refusal(ReplyForSubmit(*first_for_now)));
  }
  if (any_success || !first_error) {
    co_return base::Status{};
  }
  co_return std::unexpected(Refusal(ReplyForSubmit(*first_error)));
}

}  // namespace vantrel::smtpin
