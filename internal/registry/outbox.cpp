/*
 * Queues incident notices as table rows: a notice is stored with its finished JSON body, claimed
 * for a lease, then deleted once delivered or released with a new due time. A row can be claimed
 * when both due_ns and claimed_until_ns have been reached, so one whose holder never reports back
 * returns when its lease ends. The functions work on the caller's Conn and begin no transaction
 * themselves.
 */
#include "internal/registry/outbox.h"

#include <algorithm>
#include <array>

#include "internal/platform/crypto/random.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/json/json.h"
#include "internal/platform/json/writer.h"
#include "internal/registry/nanos.h"

namespace qx::registry {
namespace {

void member(std::string& out, std::string_view key, std::string_view value) {
  json::appendString(out, key);
  out += ':';
  json::appendString(out, value);
}

void timeMember(std::string& out, std::string_view key, std::optional<int64_t> ns) {
  json::appendString(out, key);
  out += ':';
  if (!ns || !json::appendTime(out, fromNanos(*ns).utc())) out += "null";
}

}  // namespace

// The LEFT JOIN keeps an incident whose device row is absent; its name and site name then become
// empty strings.
Error addIncidentNotice(Conn& c, int64_t incidentID) {
  Stmt st = c.query(
      "SELECT i.kind, i.device_id, i.miner_key, i.opened_ns, i.resolved_ns, "
      "COALESCE(d.name, ''), i.site_id, COALESCE(d.site_name, '') "
      "FROM incidents i LEFT JOIN devices d ON d.id = i.device_id WHERE i.id = ?1");
  st.bind(1, incidentID);
  const Stmt::Step s = st.step();
  if (s == Stmt::Step::Failed) return Error(codes::kUnavailable);
  if (s != Stmt::Step::Row) return c.fail("incident " + std::to_string(incidentID) + " is gone");
  std::array<uint8_t, 16> random{};
  if (Error err = crypto::randomBytes(random)) return c.fail(err.text());
  // The 16 random bytes become 32 hex digits, stored in both the body and the row, so repeated
  // sends of a notice carry the same id.
  std::string delivery;
  crypto::appendHex(delivery, random);
  const std::optional<int64_t> resolved =
      st.isNull(4) ? std::nullopt : std::optional<int64_t>(st.int64(4));

  std::string body = "{";
  member(body, "delivery_id", delivery);
  body += ',';
  member(body, "event", resolved ? "resolved" : "opened");
  body += ",\"incident\":{\"id\":";
  json::appendInt(body, incidentID);
  body += ',';
  member(body, "kind", st.text(0));
  body += ',';
  timeMember(body, "started_at", st.int64(3));
  body += ',';
  timeMember(body, "resolved_at", resolved);
  body += ",\"device\":{";
  member(body, "id", st.text(1));
  body += ',';
  member(body, "name", st.text(5));
  body += ',';
  member(body, "site_id", st.text(6));
  body += ',';
  member(body, "site_name", st.text(7));
  body += "},\"miner\":";
  if (st.text(2).empty()) {
    body += "null";
  } else {
    json::appendString(body, st.text(2));
  }
  body += "}}";
  // The notice is dated by the event it reports: opened at 100 and resolved at 400 gives
  // created_ns 400, while an open incident gives 100. The due_ns of 0 makes it due at once.
  const int64_t at = resolved.value_or(st.int64(3));

  Stmt add = c.query(
      "INSERT INTO incident_outbox (delivery_id, body, created_ns, due_ns) VALUES (?1, ?2, ?3, 0)");
  add.bind(1, delivery).bind(2, body).bind(3, at);
  return add.run();
}

Error claimNotices(Conn& c, bool postgres, int64_t nowNs, int64_t leaseNs, int max,
                   std::vector<OutboxNotice>& out) {
  out.clear();
  // Rows claimed by a concurrent transaction are passed over on
  // PostgreSQL rather than waited for; SQLite has one writer at a time.
  Stmt st = postgres
                ? c.query(
                      "UPDATE incident_outbox SET claimed_until_ns = ?2 WHERE id IN "
                      "(SELECT id FROM incident_outbox WHERE due_ns <= ?1 "
                      "AND claimed_until_ns <= ?1 ORDER BY id LIMIT ?3 FOR UPDATE SKIP LOCKED) "
                      "RETURNING id, delivery_id, body, attempts")
                : c.query(
                      "UPDATE incident_outbox SET claimed_until_ns = ?2 WHERE id IN "
                      "(SELECT id FROM incident_outbox WHERE due_ns <= ?1 "
                      "AND claimed_until_ns <= ?1 ORDER BY id LIMIT ?3) "
                      "RETURNING id, delivery_id, body, attempts");
  // With nowNs 1000 and leaseNs 500 the claim runs to 1500: a call at 1200 passes the row over,
  // one at 1500 may take it again.
  st.bind(1, nowNs).bind(2, nowNs + leaseNs).bind(3, int64_t{max});
  Stmt::Step s;
  while ((s = st.step()) == Stmt::Step::Row) {
    out.push_back(
        OutboxNotice{st.int64(0), std::string(st.text(1)), std::string(st.text(2)), st.int64(3)});
  }
  if (s == Stmt::Step::Failed) return Error(codes::kUnavailable);
  // RETURNING promises no order, whatever the subquery's ORDER BY, so the oldest ids are put first
  // here.
  std::sort(out.begin(), out.end(),
            [](const OutboxNotice& a, const OutboxNotice& b) { return a.id < b.id; });
  return Error();
}

Error deliveredNotice(Conn& c, int64_t id) {
  Stmt st = c.query("DELETE FROM incident_outbox WHERE id = ?1");
  st.bind(1, id);
  return st.run();
}

// Clearing the claim leaves dueNs alone to decide when the row can be taken again. With retry
// false the attempts count stays as it was.
Error failedNotice(Conn& c, int64_t id, int64_t dueNs, bool retry) {
  Stmt st = c.query(
      "UPDATE incident_outbox SET claimed_until_ns = 0, due_ns = ?2, attempts = attempts + ?3 "
      "WHERE id = ?1");
  st.bind(1, id).bind(2, dueNs).bind(3, int64_t{retry ? 1 : 0});
  return st.run();
}

// Keeps the newest max rows, claimed or not. For ids 1 to 5 and max 3, OFFSET 3 from the top lands
// on 2, so 1 and 2 go. With max rows or fewer the subquery is NULL and nothing matches.
Error trimNotices(Conn& c, int64_t max, int64_t& dropped) {
  dropped = 0;
  Stmt st = c.query(
      "DELETE FROM incident_outbox WHERE id <= "
      "(SELECT id FROM incident_outbox ORDER BY id DESC LIMIT 1 OFFSET ?1)");
  st.bind(1, max);
  if (Error err = st.run()) return err;
  dropped = c.changes();
  return Error();
}

// Counts every row, including those claimed or not yet due.
Error noticeBacklog(Conn& c, int64_t& out) {
  Stmt st = c.query("SELECT COUNT(*) FROM incident_outbox");
  if (st.step() != Stmt::Step::Row) return Error(codes::kUnavailable);
  out = st.int64(0);
  return Error();
}

}  // namespace qx::registry
