// The strict check for a receiver number a person typed (inputs, configuration): refuses empty
// and ambiguous texts on top of ParseNumber. Safe from any number of threads.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vantrel::sms {

inline constexpr std::string_view kReceiverMissing = "receiver_missing";
inline constexpr std::string_view kAmbiguousReceiver = "ambiguous_receiver";
inline constexpr std::string_view kInvalidReceiver = "invalid_receiver";

// Identity of every receiver error; its detail is a ReceiverError.
inline constexpr base::ErrorKind kReceiverErrorKind{"receiver"};

// Carried as the typed detail of the error: err.As<ReceiverError>()->Code.
struct ReceiverError {
  std::string Code;

  // "receiver: " + Code
  std::string Text() const;
  base::Error ToError() const;
};

// The number in E.164 form (default region "DE"), or an error of kind kReceiverErrorKind with
// Code receiver_missing (blank), ambiguous_receiver (see Ambiguous) or invalid_receiver.
base::Result<std::string> NormalizeReceiver(std::string_view text);

}  // namespace vantrel::sms
