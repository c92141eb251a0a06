// How a cloud message record lands in a stored message. Pure functions, shared by the delivery
// attempt and the application of status changes.
#pragma once

#include "cloud/records.hpp"
#include "store/message.hpp"

namespace vantrel::queue {

// Cloud id, status and error code always; segments when above 0; encoding and price when set.
void ApplyCloudFields(store::Message& m, const cloud::Message& c);

// Whether status, error code, segments, encoding and price are all equal.
bool SameCloudFields(const store::Message& a, const store::Message& b);

}  // namespace vantrel::queue
