/*
 * Carries out the operator commands on the store held in Run. A command that changes something
 * keeps one order: gather the input, change the store with the OS user as actor, log the audit
 * event the store filled in, and print last. A refused change therefore leaves no audit line and
 * no output, and a generated password or a token is shown only once the store has accepted it. The
 * view structs and their field lists shape what -json prints for lists, passwords and tokens.
 */
#include "cmd/quorix-registry/operator_commands.h"

#include <unistd.h>

#include <optional>
#include <sstream>

#include "cmd/quorix-registry/logging.h"
#include "cmd/quorix-registry/password_input.h"
#include "internal/platform/flag/duration.h"
#include "internal/platform/password/password.h"

namespace qx::registry::cli {
namespace {

// One element of "operator list -json".
struct OperatorView {
  std::string Name, Role;
  std::vector<std::string> Sites;
  std::string EnterpriseID;
  Time Created, PasswordSet;
  int64_t Tokens = 0;
};

// What "operator add -json" and "operator passwd -json" print; the
// password only when it was generated.
struct PasswordSetView {
  std::string Name;
  // Left empty for a password the operator typed, which drops the key from the JSON instead of
  // printing null.
  std::optional<std::string> Password;
};

// What "operator token create -json" prints.
struct TokenView {
  std::string Operator, Token;
  Time Expires;
};

}  // namespace
}  // namespace qx::registry::cli

// These specializations must stand outside the file's own namespaces and before the first
// printJSON of their types.
template <>
struct qx::json::Fields<qx::registry::cli::OperatorView> {
  using R = qx::registry::cli::OperatorView;
  // An operator without limits has neither a "sites" nor an "enterprise_id" key.
  static constexpr auto list =
      std::tuple{field("name", &R::Name),
                 field("role", &R::Role),
                 field("sites", &R::Sites, json::Omit::Empty),
                 field("enterprise_id", &R::EnterpriseID, json::Omit::Empty),
                 field("created", &R::Created),
                 field("password_set", &R::PasswordSet),
                 field("tokens", &R::Tokens)};
};

template <>
struct qx::json::Fields<qx::registry::cli::PasswordSetView> {
  using R = qx::registry::cli::PasswordSetView;
  static constexpr auto list =
      std::tuple{field("name", &R::Name), field("password", &R::Password, json::Omit::Absent)};
};

template <>
struct qx::json::Fields<qx::registry::cli::TokenView> {
  using R = qx::registry::cli::TokenView;
  static constexpr auto list = std::tuple{field("operator", &R::Operator),
                                          field("token", &R::Token), field("expires", &R::Expires)};
};

namespace qx::registry::cli {
namespace {

// The password given on standard input, or a new one when asked to make
// it; hashed either way.
Error newPassword(const Args& a, std::string& clear, std::string& hash, bool& generated) {
  // Set before anything can fail, and handed back so that printPassword knows whether the clear
  // text may be shown.
  generated = a.flag("generate-password");
  // With -generate-password standard input is not read at all.
  if (Error err = generated ? password::generate(clear) : readNewPassword(STDIN_FILENO, clear)) {
    return err;
  }
  return password::hash(clear, hash);
}

Error printPassword(const Run& r, std::string_view name, bool generated, const std::string& clear) {
  PasswordSetView v{std::string(name), std::nullopt};
  // A typed password is never repeated in the output, in JSON or in text.
  if (generated) v.Password = clear;
  if (r.a.flag("json")) return printJSON(v, r.out);
  if (generated) {
    r.out += "password  " + clear + "\n";
    r.out += "The password is shown this once; only its hash is stored.\n";
  } else {
    r.out += "password set for " + printable(name) + "\n";
  }
  return Error();
}

std::vector<std::string> splitSites(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  // getline keeps empty parts in the middle, so "a,,b" gives "a", "" and "b", but it yields
  // nothing after a last comma.
  for (std::string site; std::getline(in, site, ',');) out.push_back(site);
  // Without this "a,b," would pass as two good sites. With it the list is "a", "b" and "", and the
  // scope check sees the empty name.
  if (!list.empty() && list.back() == ',') out.emplace_back();  // refused as empty
  return out;
}

// The enterprise is looked at first, so the site list shows only when no enterprise is set; "-"
// means no limit.
std::string limitText(const Scope& s) {
  if (!s.enterprise.empty()) return "enterprise " + printable(s.enterprise);
  if (s.sites.empty()) return "-";
  std::string out = "sites ";
  for (std::size_t i = 0; i < s.sites.size(); ++i) out += (i ? "," : "") + printable(s.sites[i]);
  return out;
}

}  // namespace

Error operatorAdd(const Run& r) {
  const Args& a = r.a;
  Operator o;
  // The caller must have made sure that there is one positional argument; the same holds for the
  // other commands that take a name.
  o.name = a.positional[0];
  if (!parseRole(a.get("role"), o.role)) return Error("-role must be admin or viewer");
  if (a.has("sites")) o.scope.sites = splitSites(a.get("sites"));
  // An empty -sites value gives an empty list, which would otherwise read as an operator without
  // any limit. The same reason stands behind the refusal of an empty -enterprise.
  if (a.has("sites") && o.scope.sites.empty()) return Error("-sites names no site");
  o.scope.enterprise = a.get("enterprise");
  if (a.has("enterprise") && o.scope.enterprise.empty()) return Error("-enterprise is empty");
  // Checked before a password is asked for.
  if (Error err = checkOperatorName(o.name)) return err;
  if (Error err = checkScope(o.scope)) return err;
  std::string clear, hash;
  bool generated = false;
  if (Error err = newPassword(a, clear, hash, generated)) return err;
  AuditEvent recorded;
  // Only the hash goes to the store. recorded receives the audit row, which the log line below
  // repeats.
  if (Error err = r.store->addOperator(o, hash, commandLineActor(), &recorded)) {
    return Error(explain(err));
  }
  logAudit(r.log, recorded, {{"role", roleName(o.role)}});
  return printPassword(r, o.name, generated, clear);
}

Error operatorList(const Run& r) {
  std::vector<Operator> all;
  if (Error err = r.store->operators(all)) return Error(explain(err));
  // Comes before the test for an empty list, so that a script gets JSON even when there are no
  // operators.
  if (r.a.flag("json")) {
    std::vector<OperatorView> views;
    for (const Operator& o : all) {
      views.push_back({o.name, std::string(roleName(o.role)), o.scope.sites, o.scope.enterprise,
                       o.created.utc(), o.passwordSet.utc(), o.tokens});
    }
    return printJSON(views, r.out);
  }
  if (all.empty()) {
    r.out += "no operators\n";
    return Error();
  }
  std::vector<std::vector<std::string>> rows{
      {"NAME", "ROLE", "LIMITED TO", "CREATED", "PASSWORD SET", "TOKENS"}};
  for (const Operator& o : all) {
    // The name may hold control characters, so the table shows it through printable, while the
    // JSON above keeps it exact.
    rows.push_back({printable(o.name), std::string(roleName(o.role)), limitText(o.scope),
                    timeText(o.created.utc()), timeText(o.passwordSet.utc()),
                    std::to_string(o.tokens)});
  }
  table(rows, r.out);
  return Error();
}

Error operatorPasswd(const Run& r) {
  const std::string& name = r.a.positional[0];
  std::string clear, hash;
  bool generated = false;
  // The password is read and hashed before the store is asked, so an unknown name is reported only
  // after that.
  if (Error err = newPassword(r.a, clear, hash, generated)) return err;
  AuditEvent recorded;
  if (Error err = r.store->setOperatorPassword(name, hash, commandLineActor(), &recorded)) {
    return Error(explain(err));
  }
  logAudit(r.log, recorded);
  // Last on purpose: if the store refuses, a generated password that never took effect is not
  // shown.
  return printPassword(r, name, generated, clear);
}

Error operatorRemove(const Run& r) {
  const std::string& name = r.a.positional[0];
  AuditEvent recorded;
  if (Error err = r.store->removeOperator(name, commandLineActor(), &recorded)) {
    return Error(explain(err));
  }
  logAudit(r.log, recorded);
  if (!r.a.flag("json")) r.out += "removed " + printable(name) + "\n";
  // An empty object, so that -json output still parses although there is nothing to report.
  if (r.a.flag("json")) r.out += "{}\n";
  return Error();
}

Error operatorTokenCreate(const Run& r) {
  TokenView v;
  v.Operator = r.a.positional[0];
  // 30 days, the 720h of the usage text, which stands unless -ttl is given.
  std::chrono::nanoseconds ttl = std::chrono::hours(24 * 30);
  if (r.a.has("ttl") && !flag::parseDuration(r.a.get("ttl"), ttl)) {
    return Error("invalid -ttl \"" + r.a.get("ttl") +
                 "\": use a positive duration such as 720h or 90m");
  }
  AuditEvent recorded;
  // The store makes the token and works out its expiry; both come back through v.
  if (Error err = r.store->createOperatorToken(v.Operator, ttl, commandLineActor(), v.Token,
                                               v.Expires, &recorded)) {
    return Error(explain(err));
  }
  logAudit(r.log, recorded, {{"expires", timeText(v.Expires.utc())}});
  // Converted before the two ways of printing part, so that JSON and text both show UTC.
  v.Expires = v.Expires.utc();
  if (r.a.flag("json")) return printJSON(v, r.out);
  r.out += "token    " + v.Token + "\n";
  r.out += "expires  " + timeText(v.Expires) + "\n";
  r.out += "The token is shown this once; only its digest is stored.\n";
  return Error();
}

}  // namespace qx::registry::cli
