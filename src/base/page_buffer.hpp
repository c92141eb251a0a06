// Bytes appended up to a fixed capacity, for large buffers that many connections may hold at
// once. Small contents live on the heap; larger ones move to an anonymous mapping of their own,
// whose pages cost memory only once written and go back to the kernel as soon as the buffer is
// dropped (through malloc, freed blocks of this size linger in per-thread arenas and add up).
// Move-only; not thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel::base {

class PageBuffer {
 public:
  // Contents up to this size stay on the heap: small buffers are common and a mapping costs two
  // system calls and a page fault per page.
  static constexpr size_t kHeapBytes = 32768;

  PageBuffer() = default;  // capacity 0
  explicit PageBuffer(size_t capacity) : capacity_(capacity) {}
  // A buffer holding exactly these bytes.
  static PageBuffer Copy(std::string_view bytes);
  ~PageBuffer() { Clear(); }
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  // Appends the bytes; false, and nothing appended, when they would exceed the capacity.
  // Throws std::bad_alloc when no memory can be had.
  [[nodiscard]] bool Append(std::string_view bytes);
  std::string_view View() const {
    return mapped_ ? std::string_view(mapped_, size_) : std::string_view(heap_);
  }
  size_t Size() const { return mapped_ ? size_ : heap_.size(); }
  size_t Capacity() const { return capacity_; }
  // Drops the bytes and gives their memory back; the capacity stays.
  void Clear();

 private:
  size_t capacity_ = 0;
  std::string heap_;  // the bytes while no mapping is made
  char* mapped_ = nullptr;
  size_t mapped_len_ = 0;
  size_t size_ = 0;  // bytes in the mapping
};

}  // namespace vantrel::base
