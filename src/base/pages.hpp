// Lengths of anonymous mappings, which the kernel hands out in whole pages. The page size is the
// running system's (4 KiB on most, 16 or 64 KiB on some ARM kernels), read once. Thread-safe.
#pragma once

#include <unistd.h>

#include <cstddef>

namespace vantrel::base {

inline size_t RoundUpToPages(size_t bytes) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace vantrel::base
