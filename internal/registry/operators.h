// The people who administer the fleet: operators with a role, optionally
// limited to some sites or to one enterprise, their passwords (as Argon2id
// hashes, see internal/platform/password) and their API tokens (as SHA-256
// digests). The store keeps them (Store::addOperator and the rest); this
// header names what they are and the rules their fields follow.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/platform/core/time.h"

namespace qx::registry {

enum class Role { Admin, Viewer };

// "admin", "viewer".
std::string_view roleName(Role r);
[[nodiscard]] bool parseRole(std::string_view text, Role& out);

// The devices an operator sees and changes: every one when neither sites
// nor enterprise is set; else those at the sites, or of the enterprise.
struct Scope {
  std::vector<std::string> sites;  // sorted, no repeats
  std::string enterprise;
  bool everything() const { return sites.empty() && enterprise.empty(); }
};

struct Operator {
  std::string name;
  Role role = Role::Viewer;
  Scope scope;
  Time created;
  Time passwordSet;
  int64_t tokens = 0;  // unexpired API tokens
};

// A name is 1 to 64 of the letters, digits and . _ @ - (an e-mail address
// fits); the rest of the system shows it in logs and pages as it is.
[[nodiscard]] Error checkOperatorName(std::string_view name);
// Sites and an enterprise are identifiers as enrollment codes carry them:
// non-empty, at most 128 bytes, no control character and no comma (a list
// of sites is written with commas). Not both.
[[nodiscard]] Error checkScope(const Scope& s);

// An API token as shown once: "qxt_" and 43 base64url characters (256
// random bits). Its first 12 hex digits of digest name it in the audit.
inline constexpr std::string_view kTokenPrefix = "qxt_";

}  // namespace qx::registry
