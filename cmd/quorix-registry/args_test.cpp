#include "cmd/quorix-registry/args.h"

#include <gtest/gtest.h>

namespace qx::registry {
namespace {

const std::vector<OptionSpec> kSpecs = {{"db"}, {"n"}, {"json", true}};

TEST(Args, Forms) {
  const struct {
    std::vector<std::string> args;
    std::string db, n, json;
    std::vector<std::string> positional;
  } cases[] = {
      {{"-db", "a.db"}, "a.db", "", "", {}},
      {{"-db=a.db"}, "a.db", "", "", {}},
      {{"--db", "a.db", "--json"}, "a.db", "", "true", {}},
      {{"-json=false", "-db="}, "", "", "false", {}},
      {{"dev-1", "-n", "-5", "-db", "x"}, "x", "-5", "", {"dev-1"}},  // a value may start with "-"
      {{"-db", "x", "--", "-json"}, "x", "", "", {"-json"}},
      {{"-", "-db", "a=b"}, "a=b", "", "", {"-"}},
      {{"-db", "a", "-db", "b"}, "b", "", "", {}},  // the last one counts
  };
  for (const auto& c : cases) {
    Args a;
    ASSERT_TRUE(parseArgs(c.args, kSpecs, a).ok()) << c.args[0];
    EXPECT_EQ(a.get("db"), c.db) << c.args[0];
    EXPECT_EQ(a.get("n"), c.n) << c.args[0];
    EXPECT_EQ(a.get("json"), c.json) << c.args[0];
    EXPECT_EQ(a.positional, c.positional) << c.args[0];
  }
}

TEST(Args, Refusals) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--"}, ""},
      {{"-db"}, "flag needs an argument: -db"},
      {{"-json=yes"}, "invalid boolean value \"yes\" for -json"},
      {{"-=x"}, "flag provided but not defined: -"},
      {{"--=x"}, "flag provided but not defined: -"},
      {{"---db=x"}, "flag provided but not defined: --db"},
      {{"dev-1", "-json", "-n"}, "flag needs an argument: -n"},
  };
  for (const auto& c : cases) {
    Args a;
    EXPECT_EQ(parseArgs(c.args, kSpecs, a).text(), c.message) << c.args[0];
  }
  Args a;
  ASSERT_TRUE(parseArgs({"-h"}, kSpecs, a).ok());
  EXPECT_TRUE(a.help);
}

TEST(Args, Durations) {
  using namespace std::chrono_literals;
  const struct {
    const char* text;
    std::chrono::nanoseconds want;  // 0: refused
  } cases[] = {
      {"24h", 24h}, {"1h30m", 5400s}, {"90s", 90s}, {"1m1s", 61s}, {"2562047h", 2562047h},
      {"", 0s}, {"0s", 0s}, {"10", 0s}, {"h", 0s}, {"1d", 0s}, {"-1h", 0s}, {"1.5h", 0s}, {"1h ", 0s},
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
}  // namespace qx::registry
