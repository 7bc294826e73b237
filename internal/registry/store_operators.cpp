// The store's operators, their passwords and their API tokens (operators.h).
#include <algorithm>
#include <array>
#include <limits>

#include "internal/platform/base64/base64.h"
#include "internal/platform/crypto/random.h"
#include "internal/platform/json/json.h"
#include "internal/registry/nanos.h"
#include "internal/registry/operator_rows.h"
#include "internal/registry/store.h"
#include "internal/registry/store_impl.h"

namespace qx::registry {
namespace {

// Forms the target of the audit rows written here, so "alice" is recorded as "operator:alice".
std::string operatorTarget(std::string_view name) { return "operator:" + std::string(name); }

// An operator's role and limit as a JSON object, for the audit.
std::string scopeDetail(const Operator& o) {
  // Sites and enterprise appear only when set: role R with sites a and b and no enterprise gives
  // {"role":"R","sites":["a","b"]}. The sites keep the order they come in, so callers pass them
  // already sorted and without duplicates.
  std::string out = "{\"role\":";
  json::appendString(out, roleName(o.role));
  if (!o.scope.sites.empty()) {
    out += ",\"sites\":[";
    for (std::size_t i = 0; i < o.scope.sites.size(); ++i) {
      if (i > 0) out += ',';
      json::appendString(out, o.scope.sites[i]);
    }
    out += ']';
  }
  if (!o.scope.enterprise.empty()) {
    out += ",\"enterprise_id\":";
    json::appendString(out, o.scope.enterprise);
  }
  out += '}';
  return out;
}

}  // namespace

// Reads the rows of an operatorQuery statement by column position, then fills in the sites with
// one query for each operator. It appends to out and adds sites to everything in it, so out must
// be empty on entry. A hash, when asked for, is overwritten by each row, which suits only queries
// that give at most one.
Error readOperators(Conn& c, Stmt& st, std::vector<Operator>& out, std::string* hash) {
  Stmt::Step s;
  while ((s = st.step()) == Stmt::Step::Row) {
    Operator& o = out.emplace_back();
    o.name = st.text(0);
    if (!parseRole(st.text(1), o.role)) return c.fail("unknown role " + std::string(st.text(1)));
    o.scope.enterprise = st.text(2);
    o.created = fromNanos(st.int64(3));
    o.passwordSet = fromNanos(st.int64(4));
    o.tokens = st.int64(5);
    if (hash != nullptr) *hash = st.text(6);
  }
  if (s == Stmt::Step::Failed) return Error(codes::kUnavailable);
  // Runs only once st has no more rows, so the two statements are not stepped in turns.
  for (Operator& o : out) {
    Stmt sites = c.query("SELECT site_id FROM operator_sites WHERE operator = ?1 ORDER BY site_id");
    sites.bind(1, o.name);
    while ((s = sites.step()) == Stmt::Step::Row) o.scope.sites.emplace_back(sites.text(0));
    if (s == Stmt::Step::Failed) return Error(codes::kUnavailable);
  }
  return Error();
}

// The order of the columns is a contract with readOperators, which reads them as 0 to 6. Callers
// bind the present time to ?1 and number their own parameters from ?2. The count takes in only
// tokens that expire later than ?1, so one expiring at that very instant is not counted. As rest
// becomes part of the SQL, it must be fixed text, with values bound.
std::string operatorQuery(std::string_view rest) {
  return "SELECT o.name, o.role, o.enterprise_id, o.created_ns, o.password_ns, "
         "(SELECT COUNT(*) FROM operator_tokens t WHERE t.operator = o.name AND "
         "t.expires_ns > ?1), o.password_hash FROM operators o " +
         std::string(rest);
}

// The texts are checked before the transaction starts. The operator, its sites and the audit row
// are then written together: an error from the body returns before audited commits.
Error Store::addOperator(const Operator& o, std::string_view passwordHash, const Actor& by,
                         AuditEvent* recorded) {
  if (Error err = checkOperatorName(o.name)) return err;
  if (Error err = checkScope(o.scope)) return err;
  for (const std::string& site : o.scope.sites) {
    if (!storable(site)) return Error("site ids must be UTF-8 without NUL");
  }
  if (!storable(o.scope.enterprise)) return Error("enterprise ids must be UTF-8 without NUL");
  if (!storable(passwordHash)) return Error("a password hash must be UTF-8 without NUL");
  // The copy holds the sites as they will be stored: {"b","a","b"} becomes {"a","b"}. Each site is
  // then inserted once, and the audit shows the same list as the table.
  Operator shown = o;
  std::vector<std::string>& sites = shown.scope.sites;
  std::sort(sites.begin(), sites.end());
  sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
  return audited(by, recorded, [&](Conn& c, int64_t nowNs, AuditEvent& row) -> Error {
    {
      // ?5 fills both times, so a new operator's password counts as set when the operator was
      // created.
      Stmt st = c.query(
          "INSERT INTO operators (name, role, enterprise_id, password_hash, created_ns, "
          "password_ns) VALUES (?1, ?2, ?3, ?4, ?5, ?5) ON CONFLICT (name) DO NOTHING");
      st.bind(1, o.name).bind(2, roleName(o.role)).bind(3, o.scope.enterprise);
      st.bind(4, passwordHash).bind(5, nowNs);
      if (st.run()) return storage(c);
      // A name already taken inserts nothing instead of failing, so zero changed rows tells a
      // duplicate from a storage error.
      if (c.changes() == 0) return Error("operator " + o.name + " exists");
    }
    for (const std::string& site : sites) {
      Stmt st = c.query("INSERT INTO operator_sites (operator, site_id) VALUES (?1, ?2)");
      st.bind(1, o.name).bind(2, site);
      if (st.run()) return storage(c);
    }
    row.action = "operator.add";
    row.target = operatorTarget(o.name);
    row.detail = scopeDetail(shown);
    return Error();
  });
}

Error Store::operators(std::vector<Operator>& out) {
  // Taken once, outside the retry loop, so that a repeated attempt counts tokens against the same
  // instant.
  int64_t nowNs = 0;
  if (!toNanos(now(), nowNs)) return Error(codes::kUnavailable);
  return run([&](Conn& c) -> Error {
    // run may call this body again, and readOperators only appends: without this, rows from a lost
    // attempt would stay in the list.
    out.clear();
    static const std::string kSQL = operatorQuery("ORDER BY o.name");
    Stmt st = c.query(kSQL);
    st.bind(1, nowNs);
    if (readOperators(c, st, out, nullptr)) return storage(c);
    return Error();
  });
}

// The new hash and the end of the operator's sessions are committed together. API tokens are left
// as they are.
Error Store::setOperatorPassword(std::string_view name, std::string_view passwordHash,
                                 const Actor& by, AuditEvent* recorded) {
  if (!storable(passwordHash)) return Error("a password hash must be UTF-8 without NUL");
  if (!storable(name)) return Error("no operator " + std::string(name));  // none can equal it
  return audited(by, recorded, [&](Conn& c, int64_t nowNs, AuditEvent& row) -> Error {
    {
      Stmt st =
          c.query("UPDATE operators SET password_hash = ?2, password_ns = ?3 WHERE name = ?1");
      st.bind(1, name).bind(2, passwordHash).bind(3, nowNs);
      if (st.run()) return storage(c);
      // A matched row counts as changed even if its values stay the same, so zero means that the
      // name is unknown.
      if (c.changes() == 0) return Error("no operator " + std::string(name));
    }
    // Whoever knew the old password may be logged in: they are logged out.
    Stmt st = c.query("DELETE FROM operator_sessions WHERE operator = ?1");
    st.bind(1, name);
    if (st.run()) return storage(c);
    row.action = "operator.passwd";
    row.target = operatorTarget(name);
    return Error();
  });
}

// Replaces the role and the whole scope rather than merging them: a site missing from scope is
// taken away, and an empty list leaves the operator with none. The password, sessions and tokens
// are not touched.
Error Store::changeOperator(std::string_view name, Role role, const Scope& scope, const Actor& by,
                            AuditEvent* recorded) {
  if (Error err = checkScope(scope)) return err;
  for (const std::string& site : scope.sites) {
    if (!storable(site)) return Error("site ids must be UTF-8 without NUL");
  }
  if (!storable(scope.enterprise)) return Error("enterprise ids must be UTF-8 without NUL");
  if (!storable(name)) return Error("no operator " + std::string(name));
  Operator shown;
  shown.name = name;
  shown.role = role;
  shown.scope = scope;
  std::vector<std::string>& sites = shown.scope.sites;
  std::sort(sites.begin(), sites.end());
  sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
  return audited(by, recorded, [&](Conn& c, int64_t, AuditEvent& row) -> Error {
    {
      Stmt st = c.query("UPDATE operators SET role = ?2, enterprise_id = ?3 WHERE name = ?1");
      st.bind(1, name).bind(2, roleName(role)).bind(3, scope.enterprise);
      if (st.run()) return storage(c);
      // Checked before the sites are written, so an unknown name never gets site rows.
      if (c.changes() == 0) return Error("no operator " + std::string(name));
    }
    {
      // The old set goes first, then the new one is inserted: with a and b stored and b and c
      // given, both old rows are deleted and b and c are written.
      Stmt st = c.query("DELETE FROM operator_sites WHERE operator = ?1");
      st.bind(1, name);
      if (st.run()) return storage(c);
    }
    for (const std::string& site : sites) {
      Stmt st = c.query("INSERT INTO operator_sites (operator, site_id) VALUES (?1, ?2)");
      st.bind(1, name).bind(2, site);
      if (st.run()) return storage(c);
    }
    row.action = "operator.change";
    row.target = operatorTarget(name);
    row.detail = scopeDetail(shown);
    return Error();
  });
}

Error Store::removeOperator(std::string_view name, const Actor& by, AuditEvent* recorded) {
  if (!storable(name)) return Error("no operator " + std::string(name));
  return audited(by, recorded, [&](Conn& c, int64_t, AuditEvent& row) -> Error {
    // Children first: SQLite enforces the cascade only with foreign keys on,
    // and this must not depend on it.
    for (std::string_view sql : {"DELETE FROM operator_tokens WHERE operator = ?1",
                                 "DELETE FROM operator_sessions WHERE operator = ?1",
                                 "DELETE FROM operator_sites WHERE operator = ?1",
                                 "DELETE FROM operators WHERE name = ?1"}) {
      Stmt st = c.query(sql);
      st.bind(1, name);
      if (st.run()) return storage(c);
    }
    // This count is that of the last statement run, so the delete from operators must stay last in
    // the list. After any other, an operator without sites, for example, would be reported as
    // unknown.
    if (c.changes() == 0) return Error("no operator " + std::string(name));
    row.action = "operator.remove";
    row.target = operatorTarget(name);
    return Error();
  });
}

// Only the token's digest is stored, so the text handed back here cannot be read from the database
// later.
Error Store::createOperatorToken(std::string_view name, std::chrono::nanoseconds ttl,
                                 const Actor& by, std::string& token, Time& expires,
                                 AuditEvent* recorded) {
  if (!storable(name)) return Error("no operator " + std::string(name));
  std::array<uint8_t, 32> raw;
  if (Error err = crypto::randomBytes(raw)) return err;
  const std::string made = std::string(kTokenPrefix) + base64::encodeURL(raw);
  // The digest covers the prefix too, because operatorByToken hashes the whole text it is given.
  const std::string digest = digestOf(made);
  int64_t expiresNs = 0;
  Error err = audited(by, recorded, [&](Conn& c, int64_t nowNs, AuditEvent& row) -> Error {
    // Comparing with what is left above nowNs avoids the overflow that adding first could cause:
    // if nowNs is 10 below the maximum, a ttl of 10 is accepted and 11 refused. It is checked here
    // because audited supplies nowNs.
    if (ttl.count() <= 0 || ttl.count() > std::numeric_limits<int64_t>::max() - nowNs) {
      return Error("the time to live must be positive and end before the year 2262");
    }
    expiresNs = nowNs + ttl.count();
    // Asked in the same transaction as the insert, so that an unknown name gets its own message.
    if (Error err = knownOperator(c, name)) return err;
    Stmt st = c.query(
        "INSERT INTO operator_tokens (digest, operator, created_ns, expires_ns) "
        "VALUES (?1, ?2, ?3, ?4)");
    st.bindBlob(1, digest).bind(2, name).bind(3, nowNs).bind(4, expiresNs);
    if (st.run()) return storage(c);
    row.action = "operator.token.create";
    row.target = operatorTarget(name);
    row.detail = "{\"token\":";
    json::appendString(row.detail, "token:" + digestPrefix(digest));
    row.detail += ",\"expires\":";
    (void)json::appendTime(row.detail, fromNanos(expiresNs));
    row.detail += '}';
    return Error();
  });
  // The caller's token and expires are set only after the commit, so a failed call leaves both
  // unchanged.
  if (err) return err;
  token = made;
  expires = fromNanos(expiresNs);
  return Error();
}

// Checks no password itself: it hands the stored hash to the caller. An unknown name is not an
// error but found = false, with out and passwordHash left as they were.
Error Store::operatorLogin(std::string_view name, Operator& out, std::string& passwordHash,
                           bool& found) {
  found = false;
  if (!storable(name)) return Error();  // no stored name can equal it
  int64_t nowNs = 0;
  if (!toNanos(now(), nowNs)) return Error(codes::kUnavailable);
  return run([&](Conn& c) -> Error {
    std::vector<Operator> one;
    static const std::string kSQL = operatorQuery("WHERE o.name = ?2");
    Stmt st = c.query(kSQL);
    st.bind(1, nowNs).bind(2, name);
    if (readOperators(c, st, one, &passwordHash)) return storage(c);
    found = !one.empty();
    if (found) out = std::move(one.front());
    return Error();
  });
}

// Looks the token up by its digest, so its text never reaches the database and needs no storable
// check. An unknown token and an expired one look alike: no error, and found = false.
Error Store::operatorByToken(std::string_view token, Operator& out, bool& found) {
  found = false;
  int64_t nowNs = 0;
  if (!toNanos(now(), nowNs)) return Error(codes::kUnavailable);
  const std::string digest = digestOf(token);
  return run([&](Conn& c) -> Error {
    std::vector<Operator> one;
    // ?1 serves both the token's own expiry and the count of live tokens, so the two agree on
    // which have expired.
    static const std::string kSQL = operatorQuery(
        "JOIN operator_tokens k ON k.operator = o.name WHERE k.digest = ?2 AND k.expires_ns > ?1");
    Stmt st = c.query(kSQL);
    st.bind(1, nowNs).bindBlob(2, digest);
    std::string ignored;
    if (readOperators(c, st, one, &ignored)) return storage(c);
    found = !one.empty();
    if (found) out = std::move(one.front());
    return Error();
  });
}

// Works on the caller's connection, and so inside its transaction. A row means the operator
// exists, while Done without a row means it does not; Failed is kept apart as a storage error.
Error Store::knownOperator(Conn& c, std::string_view name) {
  Stmt st = c.query("SELECT 1 FROM operators WHERE name = ?1");
  st.bind(1, name);
  const Stmt::Step s = st.step();
  if (s == Stmt::Step::Failed) return storage(c);
  if (s == Stmt::Step::Done) return Error("no operator " + std::string(name));
  return Error();
}

}  // namespace qx::registry
