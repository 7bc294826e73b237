// A request's query string, read strictly: every parameter a route takes
// is named up front, and one it does not take is refused by name, so that a
// misspelt filter fails instead of silently showing everything.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::registry::admin {

class QueryParams {
 public:
  // Parses raw (after "?", percent-encoded, "+" as space) allowing only the
  // names in allowed. On failure, problem says what is wrong and field names
  // the parameter at fault.
  [[nodiscard]] bool parse(std::string_view raw, const std::vector<std::string_view>& allowed,
                           std::string& problem, std::string& field);

  // The parameter's value; absent when not given (an empty value is given).
  std::optional<std::string> get(std::string_view name) const;
  // The value, or "" when not given.
  std::string text(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// Percent-decodes a query component ("+" is a space); false on a "%" not
// followed by two hexadecimal digits.
[[nodiscard]] bool decodeComponent(std::string_view raw, std::string& out);

}  // namespace qx::registry::admin
