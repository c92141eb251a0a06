// The errors the queue hands to its submitters. Three are single values compared by identity
// (Is(kCloudNotConfigured) ...); ValidationError and StoreError are typed: test the kind, read
// the detail with As<ValidationError>() / As<StoreError>().
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vantrel::queue {

inline constexpr base::ErrorKind kCloudNotConfigured{"queue: cloud not configured"};
inline constexpr base::ErrorKind kCloudUnreachable{"queue: cloud unreachable"};
inline constexpr base::ErrorKind kSendUnknown{"queue: send outcome unknown"};
base::Error CloudNotConfiguredError();
base::Error CloudUnreachableError();
base::Error SendUnknownError();

// A message refused before anything was stored. Text "queue: " + code.
inline constexpr base::ErrorKind kValidation{"queue: validation"};
struct ValidationError {
  std::string code;  // invalid_source, invalid_receiver, body_empty, body_invalid_utf8, body_too_long
};
base::Error MakeValidationError(std::string code);
// The code of a validation error, or "" for any other error.
std::string_view ValidationCode(const base::Error& err);

// A failing store operation. Text "queue: store: " + the store's text; Is() sees the store's
// own identity (store::kNotFound ...) through it.
inline constexpr base::ErrorKind kStoreError{"queue: store"};
base::Error MakeStoreError(const base::Error& store_err);

// Error codes the queue writes into a stored message.
namespace code {
inline constexpr std::string_view kCloudRejected = "cloud_rejected";
inline constexpr std::string_view kCloudUnreachable = "cloud_unreachable";
inline constexpr std::string_view kSendUnknown = "send_unknown";
inline constexpr std::string_view kLocalQueueExpired = "local_queue_expired";
}  // namespace code

}  // namespace vantrel::queue
