#include "inputs/smtpin/extract.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "inputs/smtpin/charset.hpp"
#include "inputs/smtpin/header.hpp"
#include "inputs/smtpin/mime.hpp"
#include "sms/text.hpp"

namespace vantrel::smtpin {
namespace {

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string Subject(const Entity& message) {
  auto raw = message.Get("Subject");
  if (!raw) {
    return {};
  }
  auto decoded = DecodeWords(*raw);
  // Raw 8-bit header bytes are read as UTF-8, so the text is always valid UTF-8.
  std::string subject = Trim(ValidUTF8(decoded ? *decoded : *raw));
  // Mailers fold a long Subject with a tab, which unfolding keeps; shown as the space it is
  // meant as, since a tab is not in the GSM alphabet and would send the SMS as UCS-2.
  std::ranges::replace(subject, '\t', ' ');
  return subject;
}

}  // namespace

std::string ExtractText(std::string_view raw_message, std::string_view mode) {
  auto message = ParseEntity(raw_message);
  if (!message) {
    return {};
  }
  std::string subject = Subject(*message);
  if (mode == "subject") {
    return subject;
  }
  // The body text may be as large as the mail: trimmed in place and copied once at most.
  std::string body = BodyText(message->Get("Content-Type").value_or(""),
                              message->Get("Content-Transfer-Encoding").value_or(""),
                              message->body.substr(0, kMaxBodyBytes), 0);
  std::string_view trimmed = base::TrimSpace(body);
  body.resize(static_cast<size_t>(trimmed.data() - body.data()) + trimmed.size());
  body.erase(0, static_cast<size_t>(trimmed.data() - body.data()));
  if (mode == "body" || subject.empty()) {
    return body;
  }
  if (body.empty()) {
    return subject;
  }
  subject.reserve(subject.size() + 2 + body.size());
  subject += "\n\n";
  subject += body;
  return subject;
}

namespace {

// The first ten parts of text, which has more: consecutive views, so one prefix of it.
std::string_view FirstParts(std::string_view text, const sms::SplitResult& split) {
  std::string_view last = split.parts[sms::kMaxParts - 1];
  return text.substr(0, static_cast<size_t>(last.data() + last.size() - text.data()));
}

}  // namespace

Trimmed TrimParts(std::string_view text) {
  sms::SplitResult split = sms::Split(text);
  if (split.parts.size() <= static_cast<size_t>(sms::kMaxParts)) {
    return {std::string(text), false};
  }
  std::string_view cut = FirstParts(text, split);
  if (!split.ucs2 || sms::Analyze(cut).encoding == sms::Encoding::kUCS2) {
    return {std::string(cut), true};
  }
  // The character that made the text UCS-2 lies past the cut: the text before it is cut as
  // GSM, which holds more than twice as much in the same ten parts.
  size_t gsm = 0;
  while (gsm < text.size()) {
    auto [cp, size] = base::DecodeUTF8(text.substr(gsm));
    if (sms::GSMCost(cp) == 0) {
      break;
    }
    gsm += size;
  }
  std::string_view prefix = text.substr(0, gsm);
  sms::SplitResult gsm_split = sms::Split(prefix);
  if (gsm_split.parts.size() > static_cast<size_t>(sms::kMaxParts)) {
    prefix = FirstParts(prefix, gsm_split);
  }
  return {std::string(prefix), true};
}

std::string MessageID(std::string_view raw_message) {
  auto message = ParseEntity(raw_message);
  if (!message) {
    return {};
  }
  return Trim(message->Get("Message-ID").value_or(""));
}

}  // namespace vantrel::smtpin
