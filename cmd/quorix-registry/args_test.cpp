/*
 * Checks parseArgs with tables of command lines: the accepted forms with the values they give,
 * then the refusals with their exact wording. Both tables use the same three options, two with a
 * value and one boolean.
 */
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
    // get returns an empty string for an option that was not given, so "-db=" and no -db at all
    // look alike in this table.
    EXPECT_EQ(a.get("db"), c.db) << c.args[0];
    EXPECT_EQ(a.get("n"), c.n) << c.args[0];
    EXPECT_EQ(a.get("json"), c.json) << c.args[0];
    EXPECT_EQ(a.positional, c.positional) << c.args[0];
  }
}

// An empty message stands for success, as with a lone "--". For "---db=x" two dashes are dropped,
// the rest is cut at "=" to "-db", and the message's own dash makes it "--db".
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
  // Help is a success with a flag set, not an error, so callers have to look at help themselves.
  ASSERT_TRUE(parseArgs({"-h"}, kSpecs, a).ok());
  EXPECT_TRUE(a.help);
}

}  // namespace
}  // namespace qx::registry
