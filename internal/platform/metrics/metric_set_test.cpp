/*
 * Tests the text exposition, the histogram buckets, counting across threads and the aborts on
 * wrong registration. Most tests register series in a local MetricSet, update them through the
 * returned references and compare the whole output, so the order of registration matters to the
 * expected text. The death tests run each misuse in a child process and match its error output.
 * The last test puts one output with many kinds of series through an outside checker.
 */
#include "internal/platform/metrics/metric_set.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "internal/platform/metrics/process.h"
#include "internal/platform/metrics/testing/exposition.h"

namespace qx::metrics {
namespace {

using namespace std::chrono_literals;

// write() appends, so each call starts from an empty string.
std::string exposition(const MetricSet& r) {
  std::string out;
  r.write(out);
  return out;
}

TEST(Exposition, KnownValuesInTheTextFormat) {
  MetricSet r;
  r.counter("app_requests_total", "Requests by listener.",
            {{"listener", "service"}, {"status", "200"}})
      .add(3);
  // Other label values under the same name, help and label names join the existing family, so HELP
  // and TYPE are expected only once.
  r.counter("app_requests_total", "Requests by listener.",
            {{"listener", "device"}, {"status", "429"}})
      .inc();
  Gauge& open = r.gauge("app_open", "Open things.");
  open.add(5);
  open.dec();
  const double bounds[] = {0.01, 0.5, 2};
  Histogram& h = r.histogram("app_duration_seconds", "Latency.", bounds, {{"route", "/x"}});
  h.observe(10ms);  // exactly on the first bound
  // Lands in the 0.5 bucket. With the other two observations the cumulative counts are 1, 2, 2, 3
  // and the sum is 0.01 + 0.25 + 3 = 3.26 seconds.
  h.observe(250ms);
  h.observe(3s);  // above every bound
  // The label value holds all three characters that need escaping there; the help text holds the
  // two that are escaped in HELP lines.
  r.gaugeFunc("app_table", "Rows \\ in\na table.", {{"name", "a\"b\\c\nd"}}, [] { return 2.5; });
  // A whole number too large for the integer branch of appendValue(), so it is expected in
  // exponent form.
  r.counterFunc("app_seconds_total", "Seconds.", {}, [] { return 1e21; });

  EXPECT_EQ(exposition(r),
            "# HELP app_requests_total Requests by listener.\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{listener=\"service\",status=\"200\"} 3\n"
            "app_requests_total{listener=\"device\",status=\"429\"} 1\n"
            "# HELP app_open Open things.\n"
            "# TYPE app_open gauge\n"
            "app_open 4\n"
            "# HELP app_duration_seconds Latency.\n"
            "# TYPE app_duration_seconds histogram\n"
            "app_duration_seconds_bucket{route=\"/x\",le=\"0.01\"} 1\n"
            "app_duration_seconds_bucket{route=\"/x\",le=\"0.5\"} 2\n"
            "app_duration_seconds_bucket{route=\"/x\",le=\"2\"} 2\n"
            "app_duration_seconds_bucket{route=\"/x\",le=\"+Inf\"} 3\n"
            "app_duration_seconds_sum{route=\"/x\"} 3.26\n"
            "app_duration_seconds_count{route=\"/x\"} 3\n"
            "# HELP app_table Rows \\\\ in\\na table.\n"
            "# TYPE app_table gauge\n"
            "app_table{name=\"a\\\"b\\\\c\\nd\"} 2.5\n"
            "# HELP app_seconds_total Seconds.\n"
            "# TYPE app_seconds_total counter\n"
            "app_seconds_total 1e+21\n");
}

TEST(Exposition, RegisteringASeriesAgainHandsBackTheSameOne) {
  MetricSet r;
  Counter& a = r.counter("x_total", "X.", {{"k", "v"}});
  Counter& b = r.counter("x_total", "X.", {{"k", "v"}});
  // Comparing addresses shows that both calls give the same object, not merely equal values.
  EXPECT_EQ(&a, &b);
  EXPECT_NE(&a, &r.counter("x_total", "X.", {{"k", "w"}}));
  const double bounds[] = {1};
  EXPECT_EQ(&r.histogram("h", "H.", bounds), &r.histogram("h", "H.", bounds));
}

// The first series is dropped while its family header and the second series stay.
TEST(Exposition, ACallbackWithoutAValueLeavesItsSeriesOut) {
  MetricSet r;
  r.gaugeFunc("g", "G.", {{"k", "a"}}, [] { return std::nullopt; });
  r.gaugeFunc("g", "G.", {{"k", "b"}}, [] { return 7.0; });
  EXPECT_EQ(exposition(r), "# HELP g G.\n# TYPE g gauge\ng{k=\"b\"} 7\n");
}

TEST(Exposition, NumbersReadBackExactly) {
  // 2^53 is the first whole number past the integer branch, yet its shortest form still has no
  // exponent. NaN can be tested here because the texts are compared, not the numbers.
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-3, "-3"},
      {42, "42"},
      {0.1, "0.1"},
      {1.5e-7, "1.5e-07"},
      {9007199254740992.0, "9007199254740992"},
      {1.0 / 0.0, "+Inf"},
      {-1.0 / 0.0, "-Inf"},
      {0.0 / 0.0, "NaN"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendValue(out, c.v);
    EXPECT_EQ(out, c.text) << c.v;
  }
}

TEST(Histogram, BucketsByUpperBoundInclusive) {
  const double bounds[] = {0.001, 0.1, 1};
  // A duration equal to a bound belongs to that bound's bucket, and one nanosecond more moves it
  // to the next: 1 s gives index 2, 1 s + 1 ns gives 3, the "+Inf" bucket.
  const struct {
    std::chrono::nanoseconds d;
    std::size_t bucket;  // index of the first cumulative bucket that holds it
  } cases[] = {
      {-5ms, 0},  {0ns, 0}, {1ms, 0},      {1ms + 1ns, 1}, {100ms, 1},
      {999ms, 2}, {1s, 2},  {1s + 1ns, 3}, {1h, 3},
  };
  for (const auto& c : cases) {
    // A new histogram for each case, so that exactly one observation is in the counts.
    Histogram h(bounds);
    h.observe(c.d);
    const auto s = h.snapshot();
    ASSERT_EQ(s.cumulative.size(), 4u);
    // Cumulative counts are 0 before the expected bucket and 1 from it on: for bucket 1 they read
    // 0, 1, 1, 1.
    for (std::size_t i = 0; i < 4; ++i)
      EXPECT_EQ(s.cumulative[i], i >= c.bucket ? 1u : 0u) << c.d.count() << "ns bucket " << i;
    EXPECT_EQ(s.count, 1u);
    EXPECT_EQ(s.sum, std::max(c.d, 0ns));
  }
}

// Every increment made on any thread is in the total once the threads end,
// and a gauge raised on one thread and lowered on another returns to zero.
TEST(Concurrency, NoCountIsLostAcrossThreads) {
  MetricSet r;
  Counter& c = r.counter("c_total", "C.");
  Gauge& g = r.gauge("g", "G.");
  const double bounds[] = {0.001};
  Histogram& h = r.histogram("h_seconds", "H.", bounds);
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        c.inc();
        // Four threads only raise the gauge and four only lower it, 80000 times per side and
        // thread group of 4 x 20000, so zero is reached only by summing across threads.
        if (t % 2 == 0) {
          g.inc();
        } else {
          g.dec();
        }
        // 1 us falls in the 1 ms bucket and 1 s above it, so each bucket gets half of the
        // observations.
        h.observe(i % 2 == 0 ? 1us : 1s);
      }
    });
  }
  // Scrapes while the counting runs see counts that never go back.
  std::uint64_t last = 0;
  for (int i = 0; i < 50; ++i) {
    const std::uint64_t now = c.value();
    // Holds during the writes because each cell only grows and one thread's repeated reads of an
    // atomic never step back to an older value.
    EXPECT_GE(now, last);
    last = now;
    const auto snap = h.snapshot();
    // snapshot() takes the count from the last cumulative bucket, so the two match even in the
    // middle of writes.
    EXPECT_EQ(snap.count, snap.cumulative.back());
    std::string out;
    r.write(out);
  }
  // The exact totals below may be checked only after the joins, which make every add visible to
  // this thread.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.value(), std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(g.value(), 0);
  const auto snap = h.snapshot();
  EXPECT_EQ(snap.count, std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(snap.cumulative[0], std::uint64_t{kThreads} * kEach / 2);
  // 80000 pairs of 1 us and 1 s, which is 80000.08 seconds.
  EXPECT_EQ(snap.sum, std::chrono::nanoseconds(1us + 1s) * (kThreads * kEach / 2));
}

TEST(RegistrationDeathTest, MisuseIsABugThatStopsTheProgram) {
  // This style reruns the test binary for each death check instead of only forking, which suits a
  // process that may have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const double bounds[] = {1, 2};
  const double unordered[] = {2, 1};
  const struct {
    // Matched as a pattern within the child's stderr, where misuse() prints its message before
    // aborting.
    const char* what;
    std::function<void(MetricSet&)> misuse;
  } cases[] = {
      {"invalid metric name", [](MetricSet& r) { r.counter("1abc", "X."); }},
      {"invalid metric name", [](MetricSet& r) { r.counter("a-b", "X."); }},
      {"invalid label name",
       [](MetricSet& r) {
         r.counter("a", "X.", {{"a:b", "v"}});
       }},
      {"invalid label name",
       [](MetricSet& r) {
         r.counter("a", "X.", {{"__x", "v"}});
       }},
      {"invalid label name",
       [&](MetricSet& r) {
         // Refused only because this is a histogram.
         r.histogram("a", "X.", bounds, {{"le", "v"}});
       }},
      {"repeated label name",
       [](MetricSet& r) {
         r.counter("a", "X.", {{"k", "1"}, {"k", "2"}});
       }},
      {"must ascend", [&](MetricSet& r) { r.histogram("a", "X.", unordered); }},
      {"registered again differently",
       [](MetricSet& r) {
         r.counter("a", "X.");
         r.gauge("a", "X.");
       }},
      {"registered again differently",
       [](MetricSet& r) {
         r.counter("a", "X.");
         r.counter("a", "Y.");
       }},
      {"registered again differently",
       [](MetricSet& r) {
         r.counter("a", "X.", {{"k", "1"}});
         r.counter("a", "X.", {{"j", "1"}});
       }},
      {"registered again differently",
       [&](MetricSet& r) {
         r.histogram("a", "X.", bounds);
         // The bounds {1} differ from the registered {1, 2}.
         r.histogram("a", "X.", std::span(bounds, 1));
       }},
      {"registered again differently",
       [](MetricSet& r) {
         // Type, help and labels all agree, so family() accepts the second call. The abort comes
         // from seriesOf(), which finds a callback where a Gauge is asked for; its message
         // contains the same words.
         r.gaugeFunc("a", "X.", {}, [] { return 1.0; });
         r.gauge("a", "X.");
       }},
      {"registered twice",
       [](MetricSet& r) {
         r.gaugeFunc("a", "X.", {}, [] { return 1.0; });
         r.gaugeFunc("a", "X.", {}, [] { return 1.0; });
       }},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(
        {
          MetricSet r;
          c.misuse(r);
        },
        c.what);
  }
}

// The output of a registry with every kind of series, the process metrics
// included, passes the Prometheus project's own checker.
TEST(Exposition, PassesPromtool) {
  MetricSet r;
  r.counter("app_requests_total", "Requests.", {{"status", "200"}}).add(2);
  r.gauge("app_open", "Open.").inc();
  r.histogram("app_duration_seconds", "Latency.", kLatencyBounds, {{"route", "other"}})
      .observe(3ms);
  // The quotes in the version make the checker read an escaped label value.
  r.gaugeFunc("app_info", "Build.", {{"version", "1.0 \"x\""}}, [] { return 1.0; });
  addProcessMetrics(r);
  // An empty verdict means success; on failure the exposition is printed too.
  EXPECT_EQ(promtoolVerdict(exposition(r)), "") << exposition(r);
}

}  // namespace
}  // namespace qx::metrics
