/*
 * Runs FlagSet over tables of argument lists and checks the outcome, the variables written, the
 * arguments left over and the exact text printed. Each table case builds a fresh Options, whose
 * constructor registers three options on a set called hub, so nothing parsed in one case reaches
 * the next. The same usage text closes the output of help and of refusals, which is why one
 * constant serves several tests. The last two tests pin the usage layout for awkward defaults and
 * the exit codes of parseOrExit.
 */
#include "internal/platform/flag/flag.h"

#include <gtest/gtest.h>

namespace qx::flag {
namespace {

using Outcome = FlagSet::Outcome;

// The hub's two options plus a boolean one.
struct Options {
  std::string listen, config;
  bool verbose = false;
  FlagSet set{"hub"};
  Options() {
    set.stringVar(listen, "listen", "127.0.0.1:9080", "HTTP listen address");
    set.stringVar(config, "device-config", "", "Private device API configuration");
    set.boolVar(verbose, "v", false, "talk more");
  }
};

// Options are listed by name, not in the order registered: device-config comes before listen. An
// empty string or false default is not shown, and a boolean with a one-letter name keeps its text
// on its own line after a tab.
const char kUsage[] =
    "Usage of hub:\n"
    "  -device-config string\n"
    "    \tPrivate device API configuration\n"
    "  -listen string\n"
    "    \tHTTP listen address (default \"127.0.0.1:9080\")\n"
    "  -v\ttalk more\n";

TEST(FlagSet, Parse) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    // These values, verbose and rest are compared for Ok only, so Help and Error cases leave them
    // blank.
    std::string listen, config;
    bool verbose;
    std::vector<std::string> rest;
    std::string message;  // first line of the output for Error
  } cases[] = {
      {{}, Outcome::Ok, "127.0.0.1:9080", "", false, {}, ""},
      {{"-listen", ":8080"}, Outcome::Ok, ":8080", "", false, {}, ""},
      {{"--listen", ":8080"}, Outcome::Ok, ":8080", "", false, {}, ""},
      {{"-listen=:8080"}, Outcome::Ok, ":8080", "", false, {}, ""},
      {{"--listen=a=b"}, Outcome::Ok, "a=b", "", false, {}, ""},
      {{"-listen="}, Outcome::Ok, "", "", false, {}, ""},
      {{"-listen", ""}, Outcome::Ok, "", "", false, {}, ""},
      // A value may begin with a dash.
      {{"-listen", "-v"}, Outcome::Ok, "-v", "", false, {}, ""},
      {{"-listen", "a", "-listen", "b"}, Outcome::Ok, "b", "", false, {}, ""},
      {{"-v", "-device-config", "c.json"}, Outcome::Ok, "127.0.0.1:9080", "c.json", true, {}, ""},
      {{"-v=false"}, Outcome::Ok, "127.0.0.1:9080", "", false, {}, ""},
      // Parsing stops at the first non-option, and after "--" (dropped).
      {{"x", "-v"}, Outcome::Ok, "127.0.0.1:9080", "", false, {"x", "-v"}, ""},
      {{"-v", "--", "-listen", "y"}, Outcome::Ok, "127.0.0.1:9080", "", true, {"-listen", "y"}, ""},
      {{"-"}, Outcome::Ok, "127.0.0.1:9080", "", false, {"-"}, ""},
      {{"-h"}, Outcome::Help, "", "", false, {}, ""},
      {{"--help"}, Outcome::Help, "", "", false, {}, ""},
      {{"-x"}, Outcome::Error, "", "", false, {}, "flag provided but not defined: -x"},
      {{"--nope=1"}, Outcome::Error, "", "", false, {}, "flag provided but not defined: -nope"},
      {{"-listen"}, Outcome::Error, "", "", false, {}, "flag needs an argument: -listen"},
      {{"---listen"}, Outcome::Error, "", "", false, {}, "bad flag syntax: ---listen"},
      {{"-=x"}, Outcome::Error, "", "", false, {}, "bad flag syntax: -=x"},
      {{"-v=maybe"},
       Outcome::Error,
       "",
       "",
       false,
       {},
       "invalid boolean value \"maybe\" for -v: parse error"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The brackets keep an empty argument visible in a failure trace: {"-listen", ""} reads
    // [-listen][].
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    Options o;
    std::string out;
    // Fatal, because the switch below picks its checks by the expected outcome and they mean
    // nothing if parse() returned another.
    ASSERT_EQ(o.set.parse(c.args, out), c.outcome);
    switch (c.outcome) {
      case Outcome::Ok:
        EXPECT_EQ(out, "");
        EXPECT_EQ(o.listen, c.listen);
        EXPECT_EQ(o.config, c.config);
        EXPECT_EQ(o.verbose, c.verbose);
        EXPECT_EQ(o.set.args(), c.rest);
        break;
      case Outcome::Help:
        EXPECT_EQ(out, kUsage);
        break;
      case Outcome::Error:
        // The name is reported with one dash and without its value, so --nope=1 gives -nope, while
        // bad syntax quotes the whole argument, as in ---listen.
        EXPECT_EQ(out, c.message + "\n" + kUsage);
        break;
    }
  }
}

// A subcommand's options: arguments that are not options anywhere, parsing
// stops only at "--"; isSet() tells a given option from a default one.
TEST(FlagSet, Interspersed) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    std::string listen;
    // No case passes -v=false, so verbose doubles as the expected isSet("v").
    bool listenSet, verbose;
  } cases[] = {
      {{"a", "-v", "b"}, {"a", "b"}, "127.0.0.1:9080", false, true},
      {{"-listen", "-", "-", "x"}, {"-", "x"}, "-", true, false},
      {{"a", "--", "-v", "--"}, {"a", "-v", "--"}, "127.0.0.1:9080", false, false},
      {{"-listen=127.0.0.1:9080", "a"}, {"a"}, "127.0.0.1:9080", true, false},
      {{"--"}, {}, "127.0.0.1:9080", false, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    Options o;
    // Must come before parse(), which otherwise stops at the first argument that is not an option.
    o.set.setInterspersed(true);
    std::string out;
    ASSERT_EQ(o.set.parse(c.args, out), Outcome::Ok) << out;
    EXPECT_EQ(o.set.args(), c.rest);
    EXPECT_EQ(o.listen, c.listen);
    EXPECT_EQ(o.set.isSet("listen"), c.listenSet);
    EXPECT_EQ(o.verbose, c.verbose);
    EXPECT_EQ(o.set.isSet("v"), c.verbose);
    EXPECT_FALSE(o.set.isSet("device-config"));
  }
  // Without the setting the first argument that is not an option ends them.
  Options o;
  std::string out;
  ASSERT_EQ(o.set.parse({"a", "-v"}, out), Outcome::Ok);
  EXPECT_FALSE(o.set.isSet("v"));
}

// A program that words refusals itself reads them from problem().
TEST(FlagSet, Problem) {
  using Kind = FlagSet::Problem::Kind;
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    // argument is the refused one as typed, not the first of the list; name has lost its dashes
    // and value. value is filled for a bad boolean alone: --nope=1 leaves it empty.
    std::string argument, name, value;
  } cases[] = {
      {{"-v", "---x"}, Kind::BadSyntax, "---x", "", ""},
      {{"--nope=1"}, Kind::Undefined, "--nope=1", "nope", ""},
      {{"-listen"}, Kind::MissingValue, "-listen", "listen", ""},
      {{"--v=maybe"}, Kind::BadBoolean, "--v=maybe", "v", "maybe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    Options o;
    std::string out;
    ASSERT_EQ(o.set.parse(c.args, out), Outcome::Error);
    const FlagSet::Problem& p = o.set.problem();
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.argument, c.argument);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.value, c.value);
    EXPECT_EQ(out, FlagSet::describe(p) + "\n" + kUsage);
  }
}

TEST(FlagSet, UsageQuotesDefaultsAndIndentsLines) {
  std::string a, b;
  bool on = false;
  // With an empty name the heading is "Usage:" instead of "Usage of hub:".
  FlagSet set("");
  // The default must come out escaped within its quotes, and the second line of the help text must
  // get the same indent as the first.
  set.stringVar(a, "text", "say \"hi\"\t\\", "first line\nsecond line");
  // An option without help text still gets its indented line, here an empty one.
  set.stringVar(b, "abc", "", "");
  set.boolVar(on, "enabled", true, "on by default");
  EXPECT_EQ(set.usage(),
            "Usage:\n"
            "  -abc string\n"
            "    \t\n"
            "  -enabled\n"
            "    \ton by default (default true)\n"
            "  -text string\n"
            "    \tfirst line\n"
            "    \tsecond line (default \"say \\\"hi\\\"\\t\\\\\")\n");
}

TEST(FlagSetDeathTest, ParseOrExit) {
  // The statement runs in a child process, and the pattern is matched against its standard error:
  // help goes there too, yet exits with 0, while a refusal exits with 2.
  EXPECT_EXIT(
      {
        Options o;
        o.set.parseOrExit({"-help"});
      },
      ::testing::ExitedWithCode(0), "^Usage of hub:\n");
  EXPECT_EXIT(
      {
        Options o;
        o.set.parseOrExit({"-bogus"});
      },
      ::testing::ExitedWithCode(2), "^flag provided but not defined: -bogus\nUsage of hub:\n");
  // Run in the test process itself: with good arguments parseOrExit must return, leaving the
  // results in the variables and args().
  Options o;
  o.set.parseOrExit({"-listen", ":1", "rest"});
  EXPECT_EQ(o.listen, ":1");
  EXPECT_EQ(o.set.args(), std::vector<std::string>{"rest"});
}

}  // namespace
}  // namespace qx::flag
