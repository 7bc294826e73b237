#include "cmd/quorix-registry/args.h"

#include <limits>

namespace qx::registry {

std::string Args::get(std::string_view name, std::string_view def) const {
  auto it = values.find(name);
  return it == values.end() ? std::string(def) : it->second;
}

Error parseArgs(const std::vector<std::string>& args, const std::vector<OptionSpec>& specs, Args& out) {
  out = Args();
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") {
      out.positional.insert(out.positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      out.positional.emplace_back(a);
      continue;
    }
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    std::string_view name = a, value;
    const size_t eq = a.find('=');
    const bool hasValue = eq != std::string_view::npos;
    if (hasValue) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    if (name == "h" || name == "help") {
      out.help = true;
      continue;
    }
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& s : specs) {
      if (s.name == name) spec = &s;
    }
    if (spec == nullptr || name.empty()) {
      return Error("flag provided but not defined: -" + std::string(name));
    }
    if (spec->boolean) {
      if (!hasValue) value = "true";
      if (value != "true" && value != "false") {
        return Error("invalid boolean value \"" + std::string(value) + "\" for -" + std::string(name));
      }
    } else if (!hasValue) {
      if (i + 1 >= args.size()) return Error("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    out.values[std::string(name)] = std::string(value);
  }
  return Error();
}

bool parseDuration(std::string_view text, int64_t& out) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t total = 0;
  if (text.empty()) return false;
  while (!text.empty()) {
    int64_t n = 0;
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      if (n > (kMax - 9) / 10) return false;
      n = n * 10 + (text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits == text.size()) return false;
    int64_t unit = 0;
    switch (text[digits]) {
      case 'h': unit = int64_t{3600} * 1000000000; break;
      case 'm': unit = int64_t{60} * 1000000000; break;
      case 's': unit = 1000000000; break;
      default: return false;
    }
    if (n > (kMax - total) / unit) return false;
    total += n * unit;
    text.remove_prefix(digits + 1);
  }
  if (total <= 0) return false;
  out = total;
  return true;
}

}  // namespace qx::registry
