/*
 * Keeps bytes in a heap string until they would pass kHeapBytes, then moves them once into an
 * anonymous mapping sized for the whole capacity, after which appends copy straight into it. Size
 * and View pick the representation by whether mapped_ is set, and Clear and the move operations
 * leave a cleared or moved-from buffer empty.
 */
#include "base/page_buffer.hpp"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <utility>

#include "base/pages.hpp"

namespace vantrel::base {

PageBuffer PageBuffer::Copy(std::string_view bytes) {
  PageBuffer b(bytes.size());
  (void)b.Append(bytes);  // fits by construction
  return b;
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : capacity_(other.capacity_),
      heap_(std::move(other.heap_)),
      mapped_(std::exchange(other.mapped_, nullptr)),
      mapped_len_(std::exchange(other.mapped_len_, 0)),
      size_(std::exchange(other.size_, 0)) {
  // A moved-from std::string is only valid, not surely empty; clearing makes other's Size() 0.
  other.heap_.clear();
}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    Clear();
    capacity_ = other.capacity_;
    heap_ = std::move(other.heap_);
    other.heap_.clear();
    mapped_ = std::exchange(other.mapped_, nullptr);
    mapped_len_ = std::exchange(other.mapped_len_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

bool PageBuffer::Append(std::string_view bytes) {
  const size_t size = Size();
  // Written as a subtraction, which Size() <= capacity_ keeps from wrapping, so a huge
  // bytes.size() cannot overflow a sum.
  if (bytes.size() > capacity_ - size) {
    return false;
  }
  if (bytes.empty()) {
    return true;
  }
  if (!mapped_ && size + bytes.size() <= kHeapBytes) {
    heap_.append(bytes);
    return true;
  }
  if (!mapped_) {
    // Mapped at full capacity at once: pages never written cost nothing, and the bytes never
    // move again.
    const size_t len = RoundUpToPages(capacity_);
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      throw std::bad_alloc();
    }
    mapped_ = static_cast<char*>(p);
    mapped_len_ = len;
    std::memcpy(mapped_, heap_.data(), size);
    size_ = size;
    // Swapping with an empty string releases the heap storage, which clear() would keep.
    std::string().swap(heap_);
  }
  std::memcpy(mapped_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

void PageBuffer::Clear() {
  if (mapped_) {
    munmap(mapped_, mapped_len_);
    mapped_ = nullptr;
    mapped_len_ = 0;
    size_ = 0;
  }
  std::string().swap(heap_);
}

}  // namespace vantrel::base
