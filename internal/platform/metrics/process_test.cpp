/*
 * Checks the stat parser on fixed lines, then the live series of the running test process. The
 * live test scrapes once as a baseline, changes something about the process, and compares a later
 * scrape with that baseline. Readings pass through the exposition text and back, so the written
 * form is exercised too.
 */
#include "internal/platform/metrics/process.h"
#include "internal/platform/metrics/testing/exposition.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <map>

namespace qx::metrics {
namespace {

TEST(ProcessStat, ReadsTheFieldsAfterTheCommandName) {
  // Fields 14, 15 (user and system ticks), 22 (start ticks) and 24 (resident
  // pages) of a real line, with a command name that itself holds ") 1 2".
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 150 50 13 14 15 16 17 18 9000 20 300 22 23\n";
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"42 (hub)" + tail, true},
      {"42 (a) 1 2 (b c)" + tail, true},
      {"42 (hub) S 1 2 3", false},            // cut short
      {"42 hub S 1 2 3 4 5 6 7 8 9", false},  // no command name
      {"42 (hub) S 1 2 3 4 5 6 7 8 9 10 x 50 13 14 15 16 17 18 9000 20 300 22", false},
  };
  for (const auto& c : cases) {
    // At 100 ticks per second, 150 + 50 ticks make 2.0 seconds, and 300 pages of 4096 bytes make
    // 1228800.
    const auto s = parseProcessStat(c.text, 100, 4096);
    ASSERT_EQ(s.has_value(), c.ok) << c.text;
    if (!s) continue;
    EXPECT_DOUBLE_EQ(s->cpuSeconds, 2.0) << c.text;
    EXPECT_DOUBLE_EQ(s->startTicks, 9000) << c.text;
    EXPECT_DOUBLE_EQ(s->residentBytes, 300.0 * 4096) << c.text;
  }
}

std::map<std::string, double> scrape(const MetricSet& r) {
  std::string out;
  r.write(out);
  return parseExposition(out);
}

TEST(ProcessMetrics, DescribeThisProcess) {
  MetricSet r;
  addProcessMetrics(r);
  auto before = scrape(r);
  // Must stop here if a series is absent, because operator[] below would insert a zero for it.
  ASSERT_EQ(before.size(), 5u);
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(before["process_max_fds"], static_cast<double>(lim.rlim_cur));
  EXPECT_GT(before["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GE(before["process_cpu_seconds_total"], 0);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before["process_start_time_seconds"], now + 1);
  EXPECT_GT(before["process_start_time_seconds"], now - 3600);

  // One more open descriptor is seen as one more.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Scraped while fd is still open; closing it first would bring the count back to the baseline.
  const auto after = scrape(r);
  ::close(fd);
  EXPECT_EQ(after.at("process_open_fds"), before["process_open_fds"] + 1);

  // CPU time spent shows.
  volatile double sink = 0;
  // Spins instead of sleeping, since sleep uses no CPU time. The figure moves in clock ticks, so
  // the loop has to outlast one.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) sink = sink + 1;
  EXPECT_GT(scrape(r)["process_cpu_seconds_total"], before["process_cpu_seconds_total"]);
}

}  // namespace
}  // namespace qx::metrics
