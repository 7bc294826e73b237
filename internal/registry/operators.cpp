/*
 * Converts roles to words and back, and tests operator names and scopes against their limits,
 * keeping no state. Both checks stop at the first broken rule and return its text, or an empty
 * Error when all hold.
 */
#include "internal/registry/operators.h"

namespace qx::registry {

std::string_view roleName(Role r) { return r == Role::Admin ? "admin" : "viewer"; }

// Matching is exact, so "Admin" fails; on false, out keeps its old value.
bool parseRole(std::string_view text, Role& out) {
  if (text == "admin") {
    out = Role::Admin;
  } else if (text == "viewer") {
    out = Role::Viewer;
  } else {
    return false;
  }
  return true;
}

Error checkOperatorName(std::string_view name) {
  constexpr std::size_t kMax = 64;
  if (name.empty() || name.size() > kMax) return Error("an operator name has 1 to 64 characters");
  for (const char ch : name) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' || ch == '@' || ch == '-';
    if (!ok) return Error("an operator name has only letters, digits and . _ @ -");
  }
  return Error();
}

Error checkScope(const Scope& s) {
  if (!s.sites.empty() && !s.enterprise.empty()) {
    return Error("an operator is limited to sites or to an enterprise, not both");
  }
  auto identifier = [](std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (const char ch : id) {
      // Without the cast, a platform with signed char would see UTF-8 bytes such as 0xC3 as
      // negative, hence below 0x20, and refuse them as control characters.
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f || ch == ',') return false;
    }
    return true;
  };
  for (const std::string& site : s.sites) {
    if (!identifier(site))
      return Error("a site id has 1 to 128 bytes, no control character or comma");
  }
  if (!s.enterprise.empty() && !identifier(s.enterprise)) {
    return Error("an enterprise id has 1 to 128 bytes, no control character or comma");
  }
  return Error();
}

}  // namespace qx::registry
