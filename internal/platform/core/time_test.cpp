/*
 * Exercises the time type through its public functions. The text cases run parseRFC3339 and then
 * fmt, so an error in either direction shows up as a differing string. The arithmetic cases start
 * from raw Unix seconds instead, which keeps their expected values independent of the parser.
 */
#include "internal/platform/core/time.h"

#include <gtest/gtest.h>

namespace qx {
namespace {

using namespace std::chrono_literals;

// A refused year is recorded as a failure but does not stop the test; the caller then compares an
// empty string.
std::string fmt(const Time& t) {
  std::string s;
  EXPECT_TRUE(appendRFC3339(s, t));
  return s;
}

TEST(TimeTest, ZeroTimeIsYearOne) { EXPECT_EQ(fmt(Time()), "0001-01-01T00:00:00Z"); }

TEST(TimeTest, RoundTripsKeepOffsetAndTrimFraction) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2025-01-02T03:04:05.5Z", "2025-01-02T03:04:05.5Z"},
      {"2025-01-02T05:04:05.500+02:00", "2025-01-02T05:04:05.5+02:00"},
      {"2025-01-02T10:00:00.120+02:00", "2025-01-02T10:00:00.12+02:00"},
      {"2025-01-02T10:00:00+00:00", "2025-01-02T10:00:00Z"},
      {"2025-01-02T10:00:00.000000000Z", "2025-01-02T10:00:00Z"},
      {"2025-01-02T10:00:00.1234567891Z", "2025-01-02T10:00:00.123456789Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999-05:30", "9999-12-31T23:59:59.999999999-05:30"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    Time t;
    // Ends the test at the first text that fails to parse, because t would hold nothing worth
    // writing out.
    ASSERT_TRUE(parseRFC3339(c.in, t)) << c.in;
    EXPECT_EQ(fmt(t), c.out) << c.in;
  }
}

TEST(TimeTest, RejectsMalformedText) {
  // Near misses of the accepted form: 2023 is no leap year, so 29 February is out of range, and
  // +0200 lacks its colon.
  for (const char* s :
       {"", "2025-01-02", "2025-01-02T03:04:05", "2025-01-02 03:04:05Z", "2025-13-02T03:04:05Z",
        "2023-02-29T00:00:00Z", "2025-01-02T24:00:00Z", "2025-01-02T03:04:05.Z",
        "2025-01-02T03:04:05+0200", "2025-01-02T03:04:05Zjunk", "20250-01-02T03:04:05Z"}) {
    Time t;
    EXPECT_FALSE(parseRFC3339(s, t)) << s;
  }
}

TEST(TimeTest, OffsetDoesNotChangeTheInstant) {
  Time a, b;
  ASSERT_TRUE(parseRFC3339("2025-01-02T03:04:05.5Z", a));
  ASSERT_TRUE(parseRFC3339("2025-01-02T05:04:05.500+02:00", b));
  EXPECT_TRUE(a.sameInstant(b));
  EXPECT_EQ(fmt(b.utc()), "2025-01-02T03:04:05.5Z");
}

TEST(TimeTest, YearsOutsideFourDigitsCannotBeWritten) {
  // The initial x shows that a refused write leaves earlier text alone.
  std::string s = "x";
  // Both instants lie one second outside the range: 253402300799 ends year 9999 and -62167219200
  // begins year 0.
  EXPECT_FALSE(appendRFC3339(s, Time::fromUnix(253402300800, 0)));  // 10000-01-01
  EXPECT_FALSE(appendRFC3339(s, Time::fromUnix(-62167219201, 0)));  // -0001-12-31
  EXPECT_EQ(s, "x");
}

TEST(TimeTest, ArithmeticAndMonotonicElapsed) {
  Time t = Time::fromUnix(100, 999999999);
  // 999999999 + 2 is 1000000001 ns, so one second carries over and 1 ns remains.
  Time u = t.add(2ns);
  EXPECT_EQ(u.unixSeconds(), 101);
  EXPECT_EQ(u.nanos(), 1);
  EXPECT_EQ(u.sub(t), 2ns);
  EXPECT_TRUE(t.before(u));
  Time n = Time::now();
  EXPECT_TRUE(n.hasMonotonic());
  // sub uses the monotonic readings here, so this gives 60s only if add moved that reading too.
  EXPECT_EQ(n.add(60s).sub(n), 60s);
  EXPECT_FALSE(n.utc().hasMonotonic());
}

TEST(TimeTest, AddAndSubAcrossSecondsAndAtTheLimits) {
  using std::chrono::nanoseconds;
  const Time t = Time::fromUnix(100, 500'000'000);
  struct Case {
    const char* name;
    nanoseconds d;
    int64_t sec;
    int32_t nsec;
  } cases[] = {
      {"zero", 0ns, 100, 500'000'000},
      {"into the next second", 600ms, 101, 100'000'000},
      {"back into the previous second", -600ms, 99, 900'000'000},
      {"whole minutes", 15min, 1000, 500'000'000},
      {"a negative quarter hour", -15min, -800, 500'000'000},
  };
  for (const auto& c : cases) {
    // Nanoseconds stay non-negative: 100.5 s less 600 ms borrows a second and gives 99 s and
    // 900000000 ns.
    const Time u = t.add(c.d);
    EXPECT_EQ(u.unixSeconds(), c.sec) << c.name;
    EXPECT_EQ(u.nanos(), c.nsec) << c.name;
    EXPECT_EQ(u.sub(t), c.d) << c.name;
    EXPECT_EQ(t.sub(u), -c.d) << c.name;
  }
  // Instants further apart than a duration holds saturate instead of
  // wrapping round to the wrong sign.
  const Time early = Time::fromUnix(-62135596800, 0), late = Time::fromUnix(253402300799, 0);
  // The gap is about 3.2e11 seconds, while 64 bits of nanoseconds hold about 9.2e9.
  EXPECT_EQ(late.sub(early), nanoseconds::max());
  EXPECT_EQ(early.sub(late), nanoseconds::min());
}

}  // namespace
}  // namespace qx
