/*
 * Builds the queue's errors: the three fixed kinds carry their kind's name as text, validation
 * errors carry their code as a detail, and store errors wrap the store's error under a prefix.
 */
#include "queue/errors.hpp"

namespace vantrel::queue {

base::Error CloudNotConfiguredError() {
  return base::Error(kCloudNotConfigured, std::string(kCloudNotConfigured.name));
}

base::Error CloudUnreachableError() {
  return base::Error(kCloudUnreachable, std::string(kCloudUnreachable.name));
}

base::Error SendUnknownError() {
  return base::Error(kSendUnknown, std::string(kSendUnknown.name));
}

base::Error MakeValidationError(std::string code) {
  std::string text = "queue: " + code;
  return base::Error::WithDetail(std::move(text), ValidationError{std::move(code)}, &kValidation);
}

std::string_view ValidationCode(const base::Error& err) {
  // Gives an empty view unless the error is of the validation kind and carries a ValidationError
  // detail.
  if (const auto* v = err.As<ValidationError>(); v != nullptr && err.Is(kValidation)) {
    return v->code;
  }
  return {};
}

base::Error MakeStoreError(const base::Error& store_err) {
  return base::Error::Wrap(store_err, "queue: store: ", kStoreError);
}

}  // namespace vantrel::queue
