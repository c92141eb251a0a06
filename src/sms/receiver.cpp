/*
 * Turns typed receiver text into E.164 or a ReceiverError. The checks run in order: blank after
 * trimming, then ambiguous, then unparseable in region DE. The first check that fails decides
 * Code.
 */
#include "sms/receiver.hpp"

#include "base/utf8.hpp"
#include "sms/number.hpp"

namespace vantrel::sms {

std::string ReceiverError::Text() const { return "receiver: " + Code; }

base::Error ReceiverError::ToError() const {
  return base::Error::WithDetail(Text(), *this, &kReceiverErrorKind);
}

base::Result<std::string> NormalizeReceiver(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) {
    return base::Fail(ReceiverError{std::string(kReceiverMissing)}.ToError());
  }
  if (Ambiguous(trimmed)) {
    return base::Fail(ReceiverError{std::string(kAmbiguousReceiver)}.ToError());
  }
  auto number = ParseNumber(trimmed, "DE");
  if (!number) {
    return base::Fail(ReceiverError{std::string(kInvalidReceiver)}.ToError());
  }
  return number;
}

}  // namespace vantrel::sms
