#include "internal/registry/fleet_summary.h"

#include <map>
#include <unordered_map>

#include "internal/registry/codes.h"
#include "internal/registry/nanos.h"
#include "internal/registry/scope_sql.h"

namespace qx::registry {
namespace {

// The order of MinerStatus in the counts query's status column.
constexpr MinerStatus kByCode[] = {MinerStatus::Ok, MinerStatus::Down, MinerStatus::SerialConflict,
                                   MinerStatus::Hot, MinerStatus::Degraded};

size_t indexOf(DeviceStatus s) {
  for (size_t i = 0; i < std::size(kDeviceStatuses); ++i) {
    if (kDeviceStatuses[i] == s) return i;
  }
  return 0;
}

size_t indexOf(MinerStatus s) {
  for (size_t i = 0; i < std::size(kMinerStatuses); ++i) {
    if (kMinerStatuses[i] == s) return i;
  }
  return 0;
}

// What the summary adds up per device.
struct DeviceFacts {
  FleetTotals* site = nullptr;
  DeviceStatus status = DeviceStatus::Offline;
};

// Efficiency counts only devices that report both figures.
struct Efficiency {
  double hashrate = 0, power = 0;
};

void addTo(FleetTotals& t, const FleetTotals& part) {
  for (size_t i = 0; i < t.devices.size(); ++i) t.devices[i] += part.devices[i];
  for (size_t i = 0; i < t.miners.size(); ++i) t.miners[i] += part.miners[i];
  for (size_t i = 0; i < t.openIncidents.size(); ++i) t.openIncidents[i] += part.openIncidents[i];
  t.installedMiners += part.installedMiners;
  t.hashrateTH += part.hashrateTH;
  t.powerW += part.powerW;
}

void setEfficiency(FleetTotals& t, const Efficiency& e) {
  if (e.hashrate > 0) t.efficiencyJTH = e.power / e.hashrate;
}

}  // namespace

Error readFleetSummary(Conn& c, const Time& now, const StatusOptions& o, FleetSummary& out,
                       const Scope& scope) {
  const std::string scopeSites = scopeSitesParam(scope);
  out = FleetSummary();
  std::map<std::string, FleetTotals> sites;
  std::map<std::string, Efficiency> efficiency;
  std::unordered_map<std::string, DeviceFacts> devices;
  {
    static const std::string kSQL =
        "SELECT d.id, d.site_id, d.site_name, d.revoked_ns IS NOT NULL, f.last_sample_ns, "
        "s.hashrate_th, s.power_w FROM devices d "
        "LEFT JOIN device_fleet f ON f.device_id = d.id "
        "LEFT JOIN samples s ON s.id = f.last_sample_id WHERE " +
        scopeCondition("d.site_id", "d.enterprise_id", 1, 2);
    Stmt st = c.query(kSQL);
    st.bind(1, scopeSites).bind(2, scope.enterprise);
    Stmt::Step s;
    while ((s = st.step()) == Stmt::Step::Row) {
      FleetTotals& site = sites[std::string(st.text(1))];
      if (site.siteID.empty()) {
        site.siteID = st.text(1);
        site.siteName = st.text(2);
      }
      std::optional<Time> last;
      if (!st.isNull(4)) last = fromNanos(st.int64(4));
      const DeviceStatus status = deviceStatus(st.int64(3) != 0, last, now, o);
      ++site.devices[indexOf(status)];
      if (status == DeviceStatus::Online) {
        const std::optional<double> hashrate = st.optReal(5), power = st.optReal(6);
        site.hashrateTH += hashrate.value_or(0);
        site.powerW += power.value_or(0);
        if (hashrate && power) {
          Efficiency& e = efficiency[site.siteID];
          e.hashrate += *hashrate;
          e.power += *power;
        }
      }
      devices[std::string(st.text(0))] = DeviceFacts{&site, status};
    }
    if (s == Stmt::Step::Failed) return Error(codes::kUnavailable);
  }
  {
    // Per device, its miners that are not gone by the first condition they
    // are in, in minerStatus's order (see status.h for the rules): one row
    // per device with a count per status, which the engine adds up in the
    // miners' own order (no sort of the whole table by status).
    Stmt st = c.query(
        "SELECT device_id, COUNT(*), SUM(CASE WHEN code = 1 THEN 1 ELSE 0 END), "
        "SUM(CASE WHEN code = 2 THEN 1 ELSE 0 END), SUM(CASE WHEN code = 3 THEN 1 ELSE 0 END), "
        "SUM(CASE WHEN code = 4 THEN 1 ELSE 0 END) FROM (SELECT m.device_id, CASE "
        "WHEN m.available = 0 OR m.error <> '' OR m.last_seen_ns < f.last_sample_ns THEN 1 "
        "WHEN m.serial_conflict <> 0 THEN 2 "
        "WHEN m.temperature IS NOT NULL AND m.temperature >= ?2 THEN 3 "
        "WHEN m.hashrate_th IS NOT NULL AND m.hashrate_avg IS NOT NULL AND m.hashrate_avg > 0 "
        "AND m.hashrate_th < ?3 * m.hashrate_avg THEN 4 ELSE 0 END AS code "
        "FROM miners m JOIN device_fleet f ON f.device_id = m.device_id "
        "WHERE m.last_seen_ns >= f.last_sample_ns - ?1) AS kept GROUP BY device_id");
    st.bind(1, static_cast<int64_t>(o.offlineAfter.count()))
        .bindReal(2, o.hotAt)
        .bindReal(3, o.degradedBelow);
    Stmt::Step s;
    while ((s = st.step()) == Stmt::Step::Row) {
      const auto found = devices.find(std::string(st.text(0)));
      if (found == devices.end()) continue;
      const DeviceFacts& d = found->second;
      if (d.status == DeviceStatus::Revoked) continue;
      const int64_t all = st.int64(1);
      d.site->installedMiners += all;
      if (d.status != DeviceStatus::Online) {
        d.site->miners[indexOf(MinerStatus::Unknown)] += all;
        continue;
      }
      int64_t troubled = 0;
      for (size_t code = 1; code < std::size(kByCode); ++code) {
        const int64_t n = st.int64(static_cast<int>(code) + 1);
        d.site->miners[indexOf(kByCode[code])] += n;
        troubled += n;
      }
      d.site->miners[indexOf(MinerStatus::Ok)] += all - troubled;
    }
    if (s == Stmt::Step::Failed) return Error(codes::kUnavailable);
  }
  {
    // By the devices' own site and enterprise, so that an enterprise sees
    // only its devices' incidents at a site it shares.
    static const std::string kSQL =
        "SELECT i.site_id, i.kind, COUNT(*) FROM incidents i JOIN devices d ON d.id = i.device_id "
        "WHERE i.resolved_ns IS NULL AND " +
        scopeCondition("d.site_id", "d.enterprise_id", 1, 2) + " GROUP BY i.site_id, i.kind";
    Stmt st = c.query(kSQL);
    st.bind(1, scopeSites).bind(2, scope.enterprise);
    Stmt::Step s;
    while ((s = st.step()) == Stmt::Step::Row) {
      const auto site = sites.find(std::string(st.text(0)));
      if (site == sites.end()) continue;
      for (size_t i = 0; i < std::size(kIncidentKinds); ++i) {
        if (kIncidentKinds[i] == st.text(1)) site->second.openIncidents[i] += st.int64(2);
      }
    }
    if (s == Stmt::Step::Failed) return Error(codes::kUnavailable);
  }
  Efficiency all;
  for (auto& [id, site] : sites) {
    const Efficiency& e = efficiency[id];
    setEfficiency(site, e);
    all.hashrate += e.hashrate;
    all.power += e.power;
    addTo(out.fleet, site);
    out.sites.push_back(std::move(site));
  }
  setEfficiency(out.fleet, all);
  return Error();
}

}  // namespace qx::registry
