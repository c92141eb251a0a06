// How a cloud message record lands in a stored message. Pure functions, shared by the delivery
// attempt and the application of status changes.
#pragma once

#include <string_view>

#include "cloud/records.hpp"
#include "store/message.hpp"

namespace vantrel::queue {

// Cloud id, status and error code always; segments when above 0; encoding and price when set.
void ApplyCloudFields(store::Message& m, const cloud::Message& c);

// Whether status, error code, segments, encoding and price are all equal.
bool SameCloudFields(const store::Message& a, const store::Message& b);

// The progress of a cloud status word: queued/scheduled 1, dispatched 2, sent 3, the final words
// 4, and 0 for words the gateway does not know.
int StatusRank(std::string_view status);

// True when moving from `from` to `to` would go back to an earlier known status.
bool IsRegression(std::string_view from, std::string_view to);

}  // namespace vantrel::queue
