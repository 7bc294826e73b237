// Reading an exposition back, for tests: every sample line as
// "name{labels}" -> value, exactly as written.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qx::metrics {

inline std::map<std::string, double> parseExposition(std::string_view text) {
  std::map<std::string, double> values;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto sp = line.rfind(' ');
    const std::string value(line.substr(sp + 1));
    values[std::string(line.substr(0, sp))] = value == "+Inf" ? 1.0 / 0.0 : std::stod(value);
  }
  return values;
}

}  // namespace qx::metrics
