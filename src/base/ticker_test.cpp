#include "base/ticker.hpp"

#include <gtest/gtest.h>

namespace vantrel::base {
namespace {

using namespace std::chrono_literals;

TEST(TickerTest, HoldsBackOneTickAndDropsTheRest) {
  using C = std::chrono::steady_clock;
  C::time_point start{};
  C::time_point now = start;
  Ticker t(15s, [&] { return now; });
  EXPECT_EQ(t.Until(start), 15s);
  EXPECT_EQ(t.Until(start + 14s), 1s);
  EXPECT_EQ(t.Until(start + 15s), 0s);   // tick 1
  EXPECT_EQ(t.Until(start + 15s), 15s);  // taken
  // A pass that ran from 15 s to 50 s missed the ticks at 30 and 45: one fires at once ...
  EXPECT_EQ(t.Until(start + 50s), 0s);
  // ... and the next comes on the grid, not 15 s after the late one.
  EXPECT_EQ(t.Until(start + 50s), 10s);
  EXPECT_EQ(t.Until(start + 60s), 0s);
}

}  // namespace
}  // namespace vantrel::base
