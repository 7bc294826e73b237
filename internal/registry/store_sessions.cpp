// The store's operator sessions (Store::createSession and the rest). A
// session lives in the database, not in one process's memory, so that
// several registry processes on one PostgreSQL database answer the same
// cookie alike, and a logout or a password change anywhere ends it
// everywhere.
#include <array>
#include <limits>

#include "internal/platform/base64/base64.h"
#include "internal/platform/crypto/random.h"
#include "internal/registry/nanos.h"
#include "internal/registry/operator_rows.h"
#include "internal/registry/store.h"
#include "internal/registry/store_impl.h"

namespace qx::registry {
namespace {

// Internal: endSession found nothing to end; never leaves the store.
constexpr std::string_view kNoSession = "no such session";

std::string operatorTarget(std::string_view name) { return "operator:" + std::string(name); }

// Adds a to b, or fails when the sum would pass the largest time.
bool addNanos(int64_t a, int64_t b, int64_t& out) {
  if (b < 0 || b > std::numeric_limits<int64_t>::max() - a) return false;
  out = a + b;
  return true;
}

}  // namespace

Error Store::createSession(std::string_view name, const SessionLimits& limits, const Actor& by,
                           std::string& id, AuditEvent* recorded) {
  if (!storable(name)) return Error("no operator " + std::string(name));
  if (limits.idle.count() <= 0 || limits.lifetime.count() <= 0) {
    return Error("a session's idle time and lifetime must be positive");
  }
  std::array<uint8_t, 32> raw;
  if (Error err = crypto::randomBytes(raw)) return err;
  std::string made = base64::encodeURL(raw);
  const std::string digest = digestOf(made);
  Error err = audited(by, recorded, [&](Conn& c, int64_t nowNs, AuditEvent& row) -> Error {
    int64_t expiresNs = 0;
    if (!addNanos(nowNs, limits.lifetime.count(), expiresNs)) {
      return Error("a session must end before the year 2262");
    }
    if (Error err = knownOperator(c, name)) return err;
    Stmt st = c.query(
        "INSERT INTO operator_sessions (digest, operator, created_ns, used_ns, idle_ns, "
        "expires_ns) VALUES (?1, ?2, ?3, ?3, ?4, ?5)");
    st.bindBlob(1, digest).bind(2, name).bind(3, nowNs).bind(4, limits.idle.count());
    st.bind(5, expiresNs);
    if (st.run()) return storage(c);
    row.action = "operator.login";
    row.target = operatorTarget(name);
    return Error();
  });
  if (err) return err;
  id = std::move(made);
  return Error();
}

Error Store::sessionOperator(std::string_view id, Operator& out, bool& found) {
  found = false;
  int64_t nowNs = 0;
  if (!toNanos(now(), nowNs)) return Error(codes::kUnavailable);
  const std::string digest = digestOf(id);
  const int64_t touchNs = std::chrono::nanoseconds(kSessionTouchEvery).count();
  return run([&](Conn& c) -> Error {
    std::vector<Operator> one;
    static const std::string kSQL = operatorQuery(
        "JOIN operator_sessions s ON s.operator = o.name WHERE s.digest = ?2 AND "
        "s.expires_ns > ?1 AND s.used_ns + s.idle_ns > ?1");
    {
      Stmt st = c.query(kSQL);
      st.bind(1, nowNs).bindBlob(2, digest);
      std::string ignored;
      if (readOperators(c, st, one, &ignored)) return storage(c);
    }
    if (one.empty()) return Error();
    // Concurrent requests may both write; either time will do.
    Stmt st = c.query(
        "UPDATE operator_sessions SET used_ns = ?1 WHERE digest = ?2 AND used_ns <= ?1 - ?3");
    st.bind(1, nowNs).bindBlob(2, digest).bind(3, touchNs);
    if (st.run()) return storage(c);
    found = true;
    out = std::move(one.front());
    return Error();
  });
}

Error Store::endSession(std::string_view id, const Actor& by, bool& found, AuditEvent* recorded) {
  found = false;
  const std::string digest = digestOf(id);
  Error err = audited(by, recorded, [&](Conn& c, int64_t nowNs, AuditEvent& row) -> Error {
    Stmt st = c.query(
        "DELETE FROM operator_sessions WHERE digest = ?1 AND expires_ns > ?2 AND "
        "used_ns + idle_ns > ?2 RETURNING operator");
    st.bindBlob(1, digest).bind(2, nowNs);
    const Stmt::Step s = st.step();
    if (s == Stmt::Step::Failed) return storage(c);
    // Nothing to record: the transaction is undone by this answer.
    if (s == Stmt::Step::Done) return Error(std::string(kNoSession));
    row.action = "operator.logout";
    row.target = operatorTarget(st.text(0));
    return Error();
  });
  if (err.text() == kNoSession) return Error();
  if (!err) found = true;
  return err;
}

Error Store::recordAudit(const Actor& by, std::string_view action, std::string_view target,
                         AuditEvent* recorded) {
  if (!storable(action) || !storable(target)) return Error("audit texts must be UTF-8 without NUL");
  return audited(by, recorded, [&](Conn&, int64_t, AuditEvent& row) -> Error {
    row.action = action;
    row.target = target;
    return Error();
  });
}

}  // namespace qx::registry
