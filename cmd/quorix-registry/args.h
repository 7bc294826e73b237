// Command-line options of the registry's subcommands, read with the
// project's FlagSet: "-name value", "-name=value", the same with two dashes,
// boolean options without a value ("-json", or "-json=false"), and
// positional arguments anywhere; "--" ends the options.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"

namespace qx::registry {

struct OptionSpec {
  std::string_view name;
  bool boolean = false;  // takes no value
};

struct Args {
  std::map<std::string, std::string, std::less<>> values;  // as given; booleans "true"/"false"
  std::vector<std::string> positional;
  bool help = false;  // -h or -help was given

  bool has(std::string_view name) const { return values.find(name) != values.end(); }
  // The option's value, or def when it was not given.
  std::string get(std::string_view name, std::string_view def = {}) const;
  bool flag(std::string_view name) const { return get(name) == "true"; }
};

// Parses args (the words after the subcommand). Errors read like
// "flag provided but not defined: -x" or "flag needs an argument: -db"; -h
// or -help stops at once with help set.
Error parseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs,
                Args& out);

}  // namespace qx::registry
