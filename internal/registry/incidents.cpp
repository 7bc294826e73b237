/*
 * Turns the fleet's present status into incidents, one review per call. The conditions that hold
 * now are gathered into a map, then compared with two tables: incident_conditions, which remembers
 * when a condition was first seen, and incidents, whose rows without resolved_ns are open. Ended
 * conditions are deleted and their incidents resolved first; then held ones are recorded and, once
 * old enough, opened. The ids of changed incidents gather on the way and get their notices last.
 * All of it needs the caller's transaction, since a failure returns midway with earlier statements
 * already run.
 */
#include "internal/registry/incidents.h"

#include <map>
#include <set>
#include <tuple>

#include "internal/registry/codes.h"
#include "internal/registry/nanos.h"
#include "internal/registry/outbox.h"

namespace qx::registry {
namespace {

// An incident's subject and kind.
using Key = std::tuple<std::string, std::string, std::string>;  // device, miner, kind

// The conditions that hold at the review, with the site of each; the
// devices whose miners are not reviewed (stale or offline).
void conditionsNow(const std::vector<DeviceStatusRow>& devices, std::map<Key, std::string>& out,
                   std::set<std::string>& frozen) {
  for (const DeviceStatusRow& d : devices) {
    // A revoked device is neither held nor frozen, so its remembered conditions are deleted and
    // its open incidents resolve below.
    if (d.status == DeviceStatus::Revoked) continue;
    if (d.status != DeviceStatus::Online) {
      frozen.insert(d.id);
      if (d.status == DeviceStatus::Offline && d.lastSeen) {
        // The empty miner key stands for the device itself. Such a key counts as reviewed even
        // when the device is frozen, so an offline incident resolves once the device is merely
        // stale or online again.
        out.emplace(Key{d.id, "", "offline"}, d.siteID);
      }
      continue;
    }
    for (const MinerStatusRow& m : d.miners) {
      for (auto [held, kind] : {std::pair{m.conditions.down, "down"},
                                {m.conditions.hot, "hot"},
                                {m.conditions.degraded, "degraded"},
                                {m.conditions.serialConflict, "serial_conflict"}}) {
        if (held) out.emplace(Key{d.id, m.state.key, kind}, d.siteID);
      }
    }
  }
}

}  // namespace

Error reviewIncidents(Conn& c, const Time& now, const IncidentOptions& o, IncidentReview& out) {
  out = IncidentReview();
  int64_t nowNs = 0;
  if (!toNanos(now, nowNs)) return c.fail("review time out of range");
  std::vector<DeviceStatusRow> devices;
  if (Error err = readFleetStatus(c, now, o.status, devices)) return err;
  std::map<Key, std::string> held;
  std::set<std::string> frozen;
  conditionsNow(devices, held, frozen);
  const auto reviewed = [&](const Key& k) {
    return std::get<1>(k).empty() || !frozen.contains(std::get<0>(k));
  };

  // The conditions seen before, with when.
  std::map<Key, int64_t> since;
  {
    Stmt st = c.query("SELECT device_id, miner_key, kind, since_ns FROM incident_conditions");
    Stmt::Step s;
    while ((s = st.step()) == Stmt::Step::Row) {
      since.emplace(Key{std::string(st.text(0)), std::string(st.text(1)), std::string(st.text(2))},
                    st.int64(3));
    }
    if (s == Stmt::Step::Failed) return Error(codes::kUnavailable);
  }
  for (const auto& [k, at] : since) {
    // Forgetting the start means that a condition which comes back must be held for the whole
    // period again.
    if (held.contains(k) || !reviewed(k)) continue;
    Stmt del = c.query(
        "DELETE FROM incident_conditions WHERE device_id = ?1 AND miner_key = ?2 AND kind = ?3");
    del.bind(1, std::get<0>(k)).bind(2, std::get<1>(k)).bind(3, std::get<2>(k));
    if (Error err = del.run()) return err;
  }

  // Open incidents.
  std::set<Key> open;
  {
    Stmt st = c.query("SELECT device_id, miner_key, kind FROM incidents WHERE resolved_ns IS NULL");
    Stmt::Step s;
    while ((s = st.step()) == Stmt::Step::Row) {
      open.insert(Key{std::string(st.text(0)), std::string(st.text(1)), std::string(st.text(2))});
    }
    if (s == Stmt::Step::Failed) return Error(codes::kUnavailable);
  }
  // The incidents opened or resolved here, for their notifications.
  std::vector<int64_t> changed;
  // Each statement's rows are read to the end before the next one runs.
  const auto returned = [&](Stmt& st, int64_t& count) {
    // RETURNING gives a row only for what this statement changed, so an incident that another
    // process opened or resolved first is neither counted nor announced here.
    Stmt::Step s;
    while ((s = st.step()) == Stmt::Step::Row) {
      changed.push_back(st.int64(0));
      ++count;
    }
    return s == Stmt::Step::Failed ? Error(codes::kUnavailable) : Error();
  };
  for (const Key& k : open) {
    if (held.contains(k) || !reviewed(k)) continue;
    Stmt st = c.query(
        "UPDATE incidents SET resolved_ns = ?4 WHERE device_id = ?1 AND miner_key = ?2 "
        "AND kind = ?3 AND resolved_ns IS NULL RETURNING id");
    st.bind(1, std::get<0>(k)).bind(2, std::get<1>(k)).bind(3, std::get<2>(k)).bind(4, nowNs);
    if (Error err = returned(st, out.resolved)) return err;
  }

  for (const auto& [k, site] : held) {
    int64_t first = nowNs;
    if (auto found = since.find(k); found != since.end()) {
      first = found->second;
    } else {
      Stmt st = c.query(
          "INSERT INTO incident_conditions (device_id, miner_key, kind, since_ns) "
          "VALUES (?1, ?2, ?3, ?4) ON CONFLICT DO NOTHING");
      st.bind(1, std::get<0>(k)).bind(2, std::get<1>(k)).bind(3, std::get<2>(k)).bind(4, nowNs);
      if (Error err = st.run()) return err;
    }
    // With a period of 120 s and a condition first seen at 0 s, a review at 119 s passes over it
    // and one at 120 s opens it, with opened_ns set to the 0 s instant rather than the review's.
    if (open.contains(k) || nowNs - first < o.confirm.count()) continue;
    // The index decides between processes; the loser inserts nothing.
    Stmt st = c.query(
        "INSERT INTO incidents (device_id, miner_key, kind, site_id, opened_ns) "
        "VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT (device_id, miner_key, kind) WHERE resolved_ns IS NULL DO NOTHING "
        "RETURNING id");
    st.bind(1, std::get<0>(k))
        .bind(2, std::get<1>(k))
        .bind(3, std::get<2>(k))
        .bind(4, site)
        .bind(5, first);
    if (Error err = returned(st, out.opened)) return err;
  }
  if (o.notify) {
    for (int64_t id : changed) {
      if (Error err = addIncidentNotice(c, id)) return err;
    }
  }
  return Error();
}

}  // namespace qx::registry
