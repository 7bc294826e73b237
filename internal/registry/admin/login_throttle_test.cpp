/*
 * Drives the throttle with a hand-moved clock, so windows of fifteen minutes pass at once and
 * waits can be compared exactly. Each test gives the account and address limits different roles,
 * often asking from an address without failures so that only the account's count can cause a wait.
 */
#include "internal/registry/admin/login_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace qx::registry::admin {
namespace {

using std::chrono::seconds;

class LoginThrottleTest : public ::testing::Test {
 protected:
  ThrottleOptions options(int perAccount, int perAddress, std::size_t capacity = 1000) {
    ThrottleOptions o;
    o.perAccount = perAccount;
    o.perAddress = perAddress;
    o.window = std::chrono::minutes(15);
    o.capacity = capacity;
    // The clock reads elapsed_ on each call through this, so a throttle must not outlive its
    // fixture.
    o.now = [this] { return Time::fromUnix(1700000000, 0).add(elapsed_); };
    return o;
  }
  std::chrono::nanoseconds elapsed_{0};
};

TEST_F(LoginThrottleTest, TheWindowStartsAtTheFirstFailureAndTheWaitRoundsUp) {
  LoginThrottle t(options(3, 100));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(t.wait("alice", "a"), seconds(0)) << i;
    t.failed("alice", "a");
    elapsed_ += std::chrono::milliseconds(1500);
  }
  // 4.5 s gone of 900: 895.5 left, said as 896 so a client that waits as
  // told is let in.
  EXPECT_EQ(t.wait("alice", "b"), seconds(896));
  // Address a has three failures too, far below its limit of 100.
  EXPECT_EQ(t.wait("bob", "a"), seconds(0));
  // One nanosecond is left, which rounds up to a whole second.
  elapsed_ = std::chrono::minutes(15) - std::chrono::nanoseconds(1);
  EXPECT_EQ(t.wait("alice", "a"), seconds(1));
  elapsed_ = std::chrono::minutes(15);
  EXPECT_EQ(t.wait("alice", "a"), seconds(0));
  // A new window: one failure is not enough.
  t.failed("alice", "a");
  EXPECT_EQ(t.wait("alice", "a"), seconds(0));
}

TEST_F(LoginThrottleTest, ASuccessForgivesTheAccountNotTheAddress) {
  LoginThrottle t(options(2, 3));
  t.failed("alice", "a");
  t.failed("alice", "a");
  // Address z has no failures, so this wait comes from alice's count alone.
  ASSERT_GT(t.wait("alice", "z").count(), 0);
  t.succeeded("alice");
  EXPECT_EQ(t.wait("alice", "z"), seconds(0));
  // Address a kept its two failures; this third one reaches its limit, though carol has none of
  // her own.
  t.failed("bob", "a");
  EXPECT_GT(t.wait("carol", "a").count(), 0) << "three failures from a";
}

TEST_F(LoginThrottleTest, MemoryIsBoundedAndPassedWindowsGoFirst) {
  LoginThrottle t(options(2, 2, 10));
  t.failed("alice", "a");
  t.failed("alice", "a");
  elapsed_ += std::chrono::minutes(1);
  for (int i = 0; i < 100; ++i) {
    t.failed("user" + std::to_string(i), "10.0.0." + std::to_string(i));
    ASSERT_LE(t.size(), 20u);
    elapsed_ += std::chrono::milliseconds(1);
  }
  // alice's window, the oldest, went to make room.
  EXPECT_EQ(t.wait("alice", "z"), seconds(0));
  // The newest are kept.
  t.failed("user99", "x");
  // One failure in the loop and one just now make two, the limit, which shows the first was kept.
  EXPECT_GT(t.wait("user99", "z").count(), 0);
}

}  // namespace
}  // namespace qx::registry::admin
