/*
 * Keeps a list of options that point at the caller's variables and writes parsed values straight
 * through those pointers. parse walks the arguments with an index that parseOne advances, and the
 * returned Step decides whether to go on, stop or report. A failure is stored in problem_ before
 * describe words it, so a caller can read the same facts and phrase them differently. Options must
 * be registered before parsing, and their targets must still be alive then.
 */
#include "internal/platform/flag/flag.h"

#include "internal/platform/core/quote.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace qx::flag {
namespace {

std::string quote(std::string_view s) {
  std::string out;
  appendQuoted(out, s, HighBytes::Keep);
  return out;
}

// Only the listed spellings count, so "yes" or "tRUE" is refused; out then keeps its old value.
bool parseBool(std::string_view v, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), v) != std::end(kTrue)) {
    out = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), v) != std::end(kFalse)) {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::add(Option option) {
  if (find(option.name) != nullptr) {
    // A program that defines an option twice is broken; say so at start-up.
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), option.name.c_str());
    std::abort();
  }
  options_.push_back(std::move(option));
}

void FlagSet::stringVar(std::string& target, std::string name, std::string value,
                        std::string usage) {
  // The copy has to come first, because the next line moves value into the option as its default.
  target = value;
  add(Option{std::move(name), std::move(usage), std::move(value), &target, nullptr});
}

void FlagSet::boolVar(bool& target, std::string name, bool value, std::string usage) {
  target = value;
  add(Option{std::move(name), std::move(usage), value ? "true" : "false", nullptr, &target});
}

// The result points into options_, so a later add may leave it dangling.
FlagSet::Option* FlagSet::find(std::string_view name) {
  for (auto& o : options_)
    if (o.name == name) return &o;
  return nullptr;
}

// A name that was never registered also answers false.
bool FlagSet::isSet(std::string_view name) const {
  for (const auto& o : options_)
    if (o.name == name) return o.set;
  return false;
}

// Returns Step::Fail so that parseOne can record the reason and leave in one statement.
FlagSet::Step FlagSet::fail(Problem::Kind kind, std::string argument, std::string_view name,
                            std::string_view value) {
  problem_ = Problem{kind, std::move(argument), std::string(name), std::string(value)};
  return Step::Fail;
}

FlagSet::Step FlagSet::parseOne(const std::vector<std::string>& args, std::size_t& i) {
  const std::string& s = args[i];
  // An empty argument and a lone "-" count as ordinary arguments.
  if (s.size() < 2 || s[0] != '-') return Step::NotOption;
  std::size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options and is dropped
      ++i;
      return Step::End;
    }
  }
  std::string_view name = std::string_view(s).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return fail(Problem::Kind::BadSyntax, s, {});
  }
  // From here i is at the following argument, which may become this option's value.
  ++i;
  bool hasValue = false;
  std::string_view value;
  // The first "=" splits, so "-a=b=c" gives the name a and the value "b=c". "-a=" gives an empty
  // value that still counts as given.
  if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }
  Option* o = find(name);
  if (o == nullptr) {
    // Tested only after the lookup fails, so a program can define its own "h" or "help".
    if (name == "help" || name == "h") return Step::Help;
    return fail(Problem::Kind::Undefined, s, name);
  }
  if (o->boolean != nullptr) {
    // A boolean never takes the next argument: "-v false" sets it to true and leaves "false" as an
    // ordinary argument.
    if (!hasValue) {
      *o->boolean = true;
    } else if (!parseBool(value, *o->boolean)) {
      return fail(Problem::Kind::BadBoolean, s, name, value);
    }
    o->set = true;
    return Step::Option;
  }
  // The next argument is taken whatever it looks like, so "-name -x" stores "-x", and even "--"
  // becomes a value.
  if (!hasValue && i < args.size()) {
    value = args[i++];
    hasValue = true;
  }
  if (!hasValue) return fail(Problem::Kind::MissingValue, s, name);
  *o->text = std::string(value);
  o->set = true;
  return Step::Option;
}

std::string FlagSet::describe(const Problem& p) {
  switch (p.kind) {
    case Problem::Kind::BadSyntax:
      return "bad flag syntax: " + p.argument;
    case Problem::Kind::Undefined:
      return "flag provided but not defined: -" + p.name;
    case Problem::Kind::MissingValue:
      return "flag needs an argument: -" + p.name;
    case Problem::Kind::BadBoolean:
      return "invalid boolean value " + quote(p.value) + " for -" + p.name + ": parse error";
  }
  // Reached only for a kind outside the enumeration; the switch returns for the named ones.
  return {};
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args, std::string& out) {
  rest_.clear();
  std::size_t i = 0;
  while (i < args.size()) {
    const Step step = parseOne(args, i);
    if (step == Step::Option) continue;
    if (step == Step::Help) {
      out += usage();
      return Outcome::Help;
    }
    if (step == Step::Fail) {
      out += describe(problem_);
      out += '\n';
      out += usage();
      return Outcome::Error;
    }
    // After NotOption, i still points at that argument, so the copy below the loop keeps it; after
    // End, i is already past the "--".
    if (step == Step::End || !interspersed_) break;
    rest_.push_back(args[i++]);
  }
  rest_.insert(rest_.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

void FlagSet::parseOrExit(const std::vector<std::string>& args) {
  std::string out;
  const Outcome outcome = parse(args, out);
  if (outcome == Outcome::Ok) return;
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
  std::exit(outcome == Outcome::Help ? 0 : 2);
}

std::string FlagSet::usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  std::vector<const Option*> sorted;
  // Sorting pointers leaves the options themselves in registration order.
  for (const auto& o : options_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  for (const Option* o : sorted) {
    // Two spaces, a dash and one letter make exactly 4 bytes, the bound tested below; " string"
    // takes a text option past it.
    std::string line = "  -" + o->name;
    if (o->text != nullptr) line += " string";
    // A one-letter option without a type keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (const char c : o->usage) {
      line.push_back(c);
      // Indents the further lines of a multi-line usage text like its first.
      if (c == '\n') line += "    \t";
    }
    // Shows the registered default and not the target, which options earlier on the command line
    // may already have changed.
    if (o->text != nullptr && !o->defaultValue.empty())
      line += " (default " + quote(o->defaultValue) + ")";
    if (o->boolean != nullptr && o->defaultValue == "true") line += " (default true)";
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace qx::flag
