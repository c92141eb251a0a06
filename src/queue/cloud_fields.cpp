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

bool SameCloudFields(const store::Message& a, const store::Message& b) {
  return a.Status == b.Status && a.ErrorCode == b.ErrorCode && a.Segments == b.Segments &&
         a.Encoding == b.Encoding && a.Price == b.Price;
}

int StatusRank(std::string_view s) {
  namespace st = store::status;
  if (s == st::kQueued || s == st::kScheduled) {
    return 1;
  }
  if (s == st::kDispatched) {
    return 2;
  }
  if (s == st::kSent) {
    return 3;
  }
  if (store::IsFinalStatus(s)) {
    return 4;
  }
  return 0;
}

bool IsRegression(std::string_view from, std::string_view to) {
  int a = StatusRank(from);
  int b = StatusRank(to);
  return a > 0 && b > 0 && b < a;
}

}  // namespace vantrel::queue
