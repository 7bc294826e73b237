#include "internal/platform/core/context.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

TEST(ContextTest, CallbacksRunOnceAndOnlyWhileSubscribed) {
  Context ctx;
  int a = 0, b = 0;
  auto subA = ctx.subscribe([&] { ++a; });
  {
    auto subB = ctx.subscribe([&] { ++b; });
  }  // unsubscribed before cancel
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
