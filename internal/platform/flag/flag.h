// Command-line options in the single-dash style: "-name value",
// "-name=value", and the same with two dashes. Parsing stops at the first
// argument that is not an option and after "--"; what is left is args().
// "-h" and "-help", unless defined, ask for the usage summary.
//
// parse() only reports; parseOrExit() does what a program's start-up wants:
// usage on standard error and exit 0 for help, the message and usage and
// exit 2 for a bad option.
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

  // The arguments after the options.
  const std::vector<std::string>& args() const { return rest_; }
  // "Usage of <name>:" and every option in name order: "  -name type", then
  // "    \t" and its usage text, and " (default ...)" unless the default is
  // empty or false.
  std::string usage() const;

 private:
  struct Option {
    std::string name, usage, defaultValue;
    std::string* text = nullptr;  // exactly one of text and boolean is set
    bool* boolean = nullptr;
  };
  Option* find(std::string_view name);
  void add(Option option);
  // Parses one option at args[i]; advances i. Returns false at the end of the
  // options; sets error (or help) on failure.
  bool parseOne(const std::vector<std::string>& args, std::size_t& i, std::string& error, bool& help);

  std::string name_;
  std::vector<Option> options_;
  std::vector<std::string> rest_;
};

}  // namespace qx::flag
