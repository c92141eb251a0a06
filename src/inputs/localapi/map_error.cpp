/*
 * Turns a pipeline failure into the status, code and optional message of the local API's answer.
 * It tests the error against a fixed sequence of kinds, and the first kind that matches decides.
 */
#include "base/context.hpp"
#include "cloud/client.hpp"
#include "inputs/localapi/errors.hpp"
#include "queue/errors.hpp"

namespace vantrel::localapi {

Mapped MapError(const base::Error& err) {
  // This test comes first, so a store failure caused by a cancellation still answers 500 internal
  // and not 503 canceled.
  if (err.Is(queue::kStoreError)) {
    return {500, "internal", ""};
  }
  if (std::string_view code = queue::ValidationCode(err); !code.empty()) {
    return {422, std::string(code), ""};
  }
  if (err.Is(queue::kCloudNotConfigured)) {
    return {503, "not_configured", ""};
  }
  if (err.Is(queue::kCloudUnreachable)) {
    return {503, "cloud_unreachable", ""};
  }
  if (const cloud::APIError* api = cloud::AsAPIError(err)) {
    if (api->http == 401) {
      return {502, "cloud_unauthorized", ""};
    }
    // Only a 4xx other than 401 that carries a code is passed through as it is. For example 422
    // invalid_number "Nope" keeps all three values.
    if (api->http >= 400 && api->http <= 499 && !api->code.empty()) {
      return {api->http, api->code, api->message};
    }
    return {502, "cloud_error", ""};
  }
  if (err.Is(base::kCanceled)) {
    return {503, "canceled", ""};
  }
  return {500, "internal", ""};
}

}  // namespace vantrel::localapi
