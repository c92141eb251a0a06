/*
 * Fills a PageBuffer with 1000-byte pieces past its heap size up to an exact capacity, then checks
 * that over-long appends are refused whole, that moving empties the source, that Clear allows
 * reuse, and that Copy yields a buffer that takes no more.
 */
#include "base/page_buffer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::base {
namespace {

TEST(PageBufferTest, KeepsEveryByteAcrossTheMoveToPagesUpToTheCapacity) {
  // The five extra bytes keep the capacity off a multiple of the pieces, so the final append must
  // fill an odd remainder exactly.
  const size_t capacity = 3 * PageBuffer::kHeapBytes + 5;
  PageBuffer b(capacity);
  std::string want;
  for (size_t i = 0; want.size() + 1000 <= capacity; ++i) {
    std::string piece(1000, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(b.Append(piece));
    want += piece;
  }
  EXPECT_FALSE(b.Append(std::string(capacity - want.size() + 1, 'x')));  // nothing of it kept
  ASSERT_TRUE(b.Append(std::string(capacity - want.size(), 'y')));
  want.append(capacity - want.size(), 'y');
  EXPECT_FALSE(b.Append("!"));
  EXPECT_TRUE(b.Append(""));
  EXPECT_TRUE(b.View() == want);

  PageBuffer moved = std::move(b);
  EXPECT_TRUE(moved.View() == want);
  EXPECT_EQ(b.Size(), 0u);  // a moved-from buffer is empty
  moved.Clear();
  EXPECT_EQ(moved.Size(), 0u);
  EXPECT_TRUE(moved.Append("again"));
  EXPECT_EQ(moved.View(), "again");

  EXPECT_EQ(PageBuffer::Copy("abc").View(), "abc");
  EXPECT_FALSE(PageBuffer::Copy("abc").Append("d"));
}

}  // namespace
}  // namespace vantrel::base
