#include "admin/limiter.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel::admin {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

class LimiterTest : public ::testing::Test {
 protected:
  base::FakeClock clock_{base::FromUnixMillis(1'700'000'000'000)};
  Limiter limiter_{clock_.Fn()};
};

TEST_F(LimiterTest, FiveFailuresRefuseClientUntilFifthNewestLeavesWindow) {
  // Six failures, one a minute: the fifth newest is the one at minute 1.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(limiter_.Allow("10.0.0.1").allowed, i < 5);
    limiter_.Fail("10.0.0.1");
    clock_.Advance(minutes(1));
  }
  // Now minute 6.
  auto v = limiter_.Allow("10.0.0.1");
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.wait, minutes(10));
  EXPECT_TRUE(limiter_.Allow("10.0.0.2").allowed) << "other clients are not affected";

  clock_.Advance(minutes(10) - seconds(1));
  v = limiter_.Allow("10.0.0.1");
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.wait, seconds(1));

  clock_.Advance(seconds(1));
  v = limiter_.Allow("10.0.0.1");
  EXPECT_TRUE(v.allowed);
  EXPECT_EQ(v.wait, Limiter::Duration::zero());
}

TEST_F(LimiterTest, AllowRecordsNothing) {
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(limiter_.Allow("c").allowed);
  }
  for (int i = 0; i < 4; ++i) {
    limiter_.Fail("c");
  }
  EXPECT_TRUE(limiter_.Allow("c").allowed);
}

TEST_F(LimiterTest, FiftyFailuresInTotalRefuseEveryone) {
  // 49 clients fail once at minute 0, one more at minute 3.
  for (int i = 0; i < 49; ++i) {
    limiter_.Fail("client-" + std::to_string(i));
  }
  clock_.Advance(minutes(3));
  EXPECT_TRUE(limiter_.Allow("fresh").allowed);
  limiter_.Fail("client-49");
  clock_.Advance(minutes(2));

  auto v = limiter_.Allow("fresh");
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.wait, minutes(10)) << "the fiftieth newest failure is the oldest, at minute 0";

  clock_.Advance(minutes(10));
  EXPECT_TRUE(limiter_.Allow("fresh").allowed);
}

TEST_F(LimiterTest, ClientLimitWinsWhenBothApply) {
  for (int i = 0; i < 45; ++i) {
    limiter_.Fail("other-" + std::to_string(i));
  }
  clock_.Advance(minutes(4));
  for (int i = 0; i < 5; ++i) {
    limiter_.Fail("me");
  }
  auto v = limiter_.Allow("me");
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.wait, minutes(15));
  v = limiter_.Allow("someone");
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.wait, minutes(11));
}

TEST_F(LimiterTest, SuccessClearsClientButNotTotal) {
  for (int i = 0; i < 4; ++i) {
    limiter_.Fail("me");
  }
  limiter_.Success("me");
  for (int i = 0; i < 4; ++i) {
    limiter_.Fail("me");
  }
  EXPECT_TRUE(limiter_.Allow("me").allowed) << "only 4 since the success";

  // 4 + 4 kept in the total; 42 more reach 50.
  for (int i = 0; i < 42; ++i) {
    limiter_.Fail("other-" + std::to_string(i));
  }
  EXPECT_FALSE(limiter_.Allow("fresh").allowed);
}

TEST_F(LimiterTest, AttemptsBeingCheckedCountUntilTheyEnd) {
  // Five attempts at once fill the client's limit before any has failed.
  std::vector<Limiter::Attempt> running;
  for (int i = 0; i < 5; ++i) {
    auto a = limiter_.Begin("me");
    ASSERT_TRUE(a.has_value()) << i;
    running.push_back(*std::move(a));
  }
  auto refused = limiter_.Begin("me");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Limiter::Duration::zero()) << "they end soon; try again then";
  EXPECT_TRUE(limiter_.Begin("other").has_value());

  running.pop_back();  // ended without a verdict: counts as nothing
  EXPECT_TRUE(limiter_.Begin("me").has_value());
  for (auto& a : running) {
    a.Fail();
  }
  running.clear();  // ended already: nothing is counted twice
  EXPECT_TRUE(limiter_.Allow("me").allowed) << "four failures";
  auto last = limiter_.Begin("me");
  ASSERT_TRUE(last.has_value());
  last->Fail();
  auto locked = limiter_.Begin("me");
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error(), minutes(15));

  // The total limit counts them too: 45 failures of others and 5 running attempts.
  for (int i = 0; i < 40; ++i) {
    limiter_.Fail("other-" + std::to_string(i));
  }
  for (int i = 0; i < 5; ++i) {
    running.push_back(*limiter_.Begin("fresh-" + std::to_string(i)));
  }
  EXPECT_FALSE(limiter_.Allow("fresh").allowed);
  running[0].Success();
  EXPECT_TRUE(limiter_.Allow("fresh").allowed);
}

TEST_F(LimiterTest, ClientKeysAreBounded) {
  // Half the keys fail at minute 0, half at minute 10; at minute 16 the first half is stale.
  for (size_t i = 0; i < Limiter::kMaxClients / 2; ++i) {
    limiter_.Fail("a-" + std::to_string(i));
  }
  clock_.Advance(minutes(10));
  for (size_t i = 0; i < Limiter::kMaxClients / 2; ++i) {
    limiter_.Fail("b-" + std::to_string(i));
  }
  EXPECT_EQ(limiter_.ClientCount(), Limiter::kMaxClients);
  clock_.Advance(minutes(6));
  limiter_.Fail("new");
  EXPECT_EQ(limiter_.ClientCount(), Limiter::kMaxClients / 2 + 1);

  // All keys live: everything is forgotten, then the new failure is recorded.
  for (size_t i = 0; limiter_.ClientCount() < Limiter::kMaxClients; ++i) {
    limiter_.Fail("c-" + std::to_string(i));
  }
  limiter_.Fail("last");
  EXPECT_EQ(limiter_.ClientCount(), 1u);
}

}  // namespace
}  // namespace vantrel::admin
