/*
 * Reads a query string into a map of decoded names and values: parse cuts it at each "&" and at a
 * part's first "=", decodes both halves with decodeComponent and stops at the first fault, and get
 * and text then look up what was stored.
 */
#include "internal/registry/admin/api_query.h"

#include <algorithm>

#include "internal/platform/http/target.h"

namespace qx::registry::admin {
bool decodeComponent(std::string_view raw, std::string& out) {
  // A form's "+" is a space; "%2B" stays a plus, so the spaces are escaped
  // before the path's decoding runs.
  std::string spaced;
  spaced.reserve(raw.size());
  for (char ch : raw) {
    if (ch == '+') {
      spaced += "%20";
    } else {
      spaced += ch;
    }
  }
  out.clear();
  return http::unescapePath(spaced, out);
}

bool QueryParams::parse(std::string_view raw, const std::vector<std::string_view>& allowed,
                        std::string& problem, std::string& field) {
  // An earlier parse leaves nothing behind, but a failed one keeps the parts before the fault, so
  // read values only after true.
  values_.clear();
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    const std::string_view part = raw.substr(0, amp);
    // Without a further "&", raw must become empty: npos + 1 wraps to 0, and the same part would
    // be read again without end.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    std::string name, value;
    if (!decodeComponent(part.substr(0, eq), name)) {
      problem = "the query string holds a malformed percent escape";
      return false;
    }
    if (eq != std::string_view::npos && !decodeComponent(part.substr(eq + 1), value)) {
      field = name;
      problem = name + ": malformed percent escape";
      return false;
    }
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      field = name;
      problem = name + ": no such parameter here";
      return false;
    }
    if (values_.contains(name)) {
      field = name;
      problem = name + ": given more than once";
      return false;
    }
    values_.emplace(std::move(name), std::move(value));
  }
  return true;
}

std::optional<std::string> QueryParams::get(std::string_view name) const {
  const auto found = values_.find(name);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

std::string QueryParams::text(std::string_view name) const { return get(name).value_or(""); }

}  // namespace qx::registry::admin
