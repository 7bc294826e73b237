#include "cmd/quorix-registry/args.h"

#include "internal/platform/flag/flag.h"

namespace qx::registry {

std::string Args::get(std::string_view name, std::string_view def) const {
  auto it = values.find(name);
  return it == values.end() ? std::string(def) : it->second;
}

namespace {

// The registry's wording of a refusal: an argument that is no option's name
// is "not defined" (naming what follows its one or two dashes, up to "="),
// and a boolean's bad value is said without the parser's suffix.
std::string describe(const flag::FlagSet::Problem& p) {
  using Kind = flag::FlagSet::Problem::Kind;
  if (p.kind == Kind::BadSyntax) {
    std::string_view name = p.argument;
    name.remove_prefix(name.size() > 1 && name[1] == '-' ? 2 : 1);
    return "flag provided but not defined: -" + std::string(name.substr(0, name.find('=')));
  }
  if (p.kind == Kind::BadBoolean) return "invalid boolean value \"" + p.value + "\" for -" + p.name;
  return flag::FlagSet::describe(p);
}

}  // namespace

Error parseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs,
                Args& out) {
  out = Args();
  flag::FlagSet set("quorix-registry");
  set.setInterspersed(true);
  std::map<std::string_view, std::string> text;
  std::map<std::string_view, bool> boolean;
  for (const OptionSpec& s : specs) {
    if (s.boolean) {
      set.boolVar(boolean[s.name], std::string(s.name), false, "");
    } else {
      set.stringVar(text[s.name], std::string(s.name), "", "");
    }
  }
  std::string usage;
  switch (set.parse(args, usage)) {
    case flag::FlagSet::Outcome::Help:
      out.help = true;
      return Error();
    case flag::FlagSet::Outcome::Error:
      return Error(describe(set.problem()));
    case flag::FlagSet::Outcome::Ok:
      break;
  }
  for (const auto& [name, value] : text) {
    if (set.isSet(name)) out.values[std::string(name)] = value;
  }
  for (const auto& [name, value] : boolean) {
    if (set.isSet(name)) out.values[std::string(name)] = value ? "true" : "false";
  }
  out.positional = set.args();
  return Error();
}

}  // namespace qx::registry
