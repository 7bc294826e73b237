#include "internal/platform/http/io_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <thread>

namespace qx::http {
namespace {

// Runs fn on a thread of its own whose affinity is the first `keep`
// processors this process may use, so the test's own threads keep theirs.
template <class F>
void onProcessors(int keep, F fn) {
  std::thread t([&] {
    cpu_set_t allowed, narrowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    CPU_ZERO(&narrowed);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < keep; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      CPU_SET(cpu, &narrowed);
      ++kept;
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
    fn();
  });
  t.join();
}

TEST(IoPoolTest, DefaultThreadsFollowTheProcessorsTheProcessMayUse) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const int all = CPU_COUNT(&allowed);
  // One processor (as under taskset -c 0), and every processor allowed.
  for (const int keep : {1, all}) {
    SCOPED_TRACE(keep);
    onProcessors(keep, [&] {
      EXPECT_EQ(IoPool::usableProcessors(), static_cast<unsigned>(keep));
      for (const auto layout : {IoPool::Layout::Shared, IoPool::Layout::PerThread}) {
        IoPool pool(0, layout);
        EXPECT_EQ(pool.threads(), std::min(static_cast<unsigned>(keep), 8u));
      }
    });
  }
}

TEST(IoPoolTest, ExplicitThreadsIgnoreTheProcessors) {
  onProcessors(1, [] {
    IoPool pool(3, IoPool::Layout::PerThread);
    EXPECT_EQ(pool.threads(), 3u);
    EXPECT_EQ(pool.contexts(), 3u);
  });
}

}  // namespace
}  // namespace qx::http
