/*
 * Merges a cloud message record into a stored message and compares the merged fields; zero
 * segments or an empty encoding or price keep the stored values.
 */
#include "queue/cloud_fields.hpp"

namespace vantrel::queue {

void ApplyCloudFields(store::Message& m, const cloud::Message& c) {
  m.CloudID = c.id;
  m.Status = c.status;
  m.ErrorCode = c.error_code;
  if (c.segments > 0) {
    m.Segments = c.segments;
  }
  if (!c.encoding.empty()) {
    m.Encoding = c.encoding;
  }
  if (!c.price.empty()) {
    m.Price = c.price;
  }
}

// CloudID is left out of the comparison.
bool SameCloudFields(const store::Message& a, const store::Message& b) {
  return a.Status == b.Status && a.ErrorCode == b.ErrorCode && a.Segments == b.Segments &&
         a.Encoding == b.Encoding && a.Price == b.Price;
}

}  // namespace vantrel::queue
