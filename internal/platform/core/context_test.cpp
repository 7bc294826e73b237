#include "internal/platform/core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace qx {
namespace {

TEST(ContextTest, CallbacksRunOnceAndOnlyWhileSubscribed) {
  Context ctx;
  int a = 0, b = 0;
  auto subA = ctx.subscribe([&] { ++a; });
  {
    auto subB = ctx.subscribe([&] { ++b; });
  }  // unsubscribed before cancel
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): cancelling a copy is the point
  Context copy = ctx;
  copy.cancel();
  ctx.cancel();
  EXPECT_TRUE(ctx.cancelled());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  int c = 0;
  auto late = ctx.subscribe([&] { ++c; });
  EXPECT_EQ(c, 1);  // already cancelled: runs at once
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

// A subscription destroyed while its callback runs on another thread must
// wait for it: the callback may touch objects that die with the subscriber.
TEST(ContextTest, DestroyingASubscriptionWaitsForItsRunningCallback) {
  Context ctx;
  std::atomic<bool> entered{false}, finished{false};
  auto sub = std::make_unique<Context::Subscription>(ctx.subscribe([&] {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  }));
  std::thread canceller([&] { ctx.cancel(); });
  while (!entered) std::this_thread::yield();
  sub.reset();
  EXPECT_TRUE(finished);
  canceller.join();
}

}  // namespace
}  // namespace qx
