// Command-line options in the single-dash style: "-name value",
// "-name=value", and the same with two dashes; a value may begin with a
// dash. Parsing stops at the first argument that is not an option (or, with
// setInterspersed(true), collects it and goes on) and after "--"; the
// arguments that are not options are args(). "-h" and "-help", unless
// defined, ask for the usage summary. Every program of the project reads its
// command line with this one parser.
//
// parse() only reports; parseOrExit() does what a program's start-up wants:
// usage on standard error and exit 0 for help, the message and usage and
// exit 2 for a bad option. A program with its own wording of refusals words
// problem() itself. The value of a duration option is read by duration.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qx::flag {

class FlagSet {
 public:
  // name is the program's invocation name, shown in "Usage of <name>:".
  explicit FlagSet(std::string name);

  // Registers an option and sets target to value at once. An option with a
  // value shows `type` in the usage; a boolean one needs no value ("-v",
  // "-v=false"). Names must be unique.
  void stringVar(std::string& target, std::string name, std::string value, std::string usage);
  void boolVar(bool& target, std::string name, bool value, std::string usage);

  // Arguments that are not options may stand between and after the options
  // (a subcommand's positional arguments); parsing then stops only at "--".
  void setInterspersed(bool on) { interspersed_ = on; }

  enum class Outcome {
    Ok,     // options set; args() holds the rest
    Help,   // -h or -help: out holds the usage
    Error,  // out holds the message, a newline, and the usage
  };
  // Parses args (without the program name). Call once.
  Outcome parse(const std::vector<std::string>& args, std::string& out);
  // parse(), then for Help writes out to standard error and exits 0, for
  // Error writes it and exits 2.
  void parseOrExit(const std::vector<std::string>& args);

  // Why parse() answered Error.
  struct Problem {
    enum class Kind {
      BadSyntax,     // "---x", "-=x"
      Undefined,     // no option of that name
      MissingValue,  // the last argument is an option that needs a value
      BadBoolean,    // "-v=maybe"
    };
    Kind kind = Kind::BadSyntax;
    std::string argument;  // the argument as given
    std::string name;      // the option's name, without dashes and value
    std::string value;     // for BadBoolean
  };
  const Problem& problem() const { return problem_; }
  // The problem as parse() words it: "bad flag syntax: ---x", "flag provided
  // but not defined: -x", "flag needs an argument: -x", "invalid boolean
  // value \"maybe\" for -v: parse error".
  static std::string describe(const Problem& p);

  // The arguments that are not options.
  const std::vector<std::string>& args() const { return rest_; }
  // Whether the command line gave the option (its target may still hold the
  // default).
  bool isSet(std::string_view name) const;
  // "Usage of <name>:" and every option in name order: "  -name type", then
  // "    \t" and its usage text, and " (default ...)" unless the default is
  // empty or false.
  std::string usage() const;

 private:
  struct Option {
    std::string name, usage, defaultValue;
    std::string* text = nullptr;  // exactly one of text and boolean is set
    bool* boolean = nullptr;
    bool set = false;  // given by the last parse()
  };
  Option* find(std::string_view name);
  void add(Option option);
  enum class Step { Option, NotOption, End, Help, Fail };
  // Parses the argument at args[i] if it is an option (and its value);
  // advances i past what it used. Fail leaves the reason in problem_.
  Step parseOne(const std::vector<std::string>& args, std::size_t& i);
  Step fail(Problem::Kind kind, std::string argument, std::string_view name,
            std::string_view value = {});

  std::string name_;
  std::vector<Option> options_;
  std::vector<std::string> rest_;
  Problem problem_;
  bool interspersed_ = false;
};

}  // namespace qx::flag
