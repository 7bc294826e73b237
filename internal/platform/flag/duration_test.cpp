/*
 * Runs a table of texts through parseDuration; zero can stand for a refusal because the parser
 * never accepts a zero duration.
 */
#include "internal/platform/flag/duration.h"

#include <gtest/gtest.h>

namespace qx::flag {
namespace {

TEST(Duration, Parse) {
  using namespace std::chrono_literals;
  // 2^63 ns is about 2562047.8 hours, so 2562047h and 2562048h sit on either side of the limit.
  const struct {
    const char* text;
    std::chrono::nanoseconds want;  // 0: refused
  } cases[] = {
      {"24h", 24h},
      {"1h30m", 5400s},
      {"90s", 90s},
      {"1m1s", 61s},
      {"2562047h", 2562047h},
      {"", 0s},
      {"0s", 0s},
      {"10", 0s},
      {"h", 0s},
      {"1d", 0s},
      {"-1h", 0s},
      {"1.5h", 0s},
      {"1h ", 0s},
      {"9999999999999h", 0s},  // past 64 bits of nanoseconds
      {"2562048h", 0s},
  };
  for (const auto& c : cases) {
    std::chrono::nanoseconds got{0};
    EXPECT_EQ(parseDuration(c.text, got), c.want != 0s) << c.text;
    if (c.want != 0s) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace qx::flag
