#include "internal/registry/fleet_summary.h"

#include <map>
#include <unordered_map>

#include "internal/registry/codes.h"
#include "internal/registry/miner_states.h"
#include "internal/registry/nanos.h"
#include "internal/registry/scope_sql.h"

namespace qx::registry {
namespace {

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

// Adds a device's miner counts to its site by the device's status: a
// revoked device's miners count nowhere, and the statuses are unknown
// unless the device is online.
void addMiners(const DeviceFacts& d, const MinerCounts& n) {
  if (d.status == DeviceStatus::Revoked) return;
  d.site->installedMiners += n.kept;
  if (d.status != DeviceStatus::Online) {
    d.site->miners[indexOf(MinerStatus::Unknown)] += n.kept;
    return;
  }
  const std::pair<MinerStatus, int64_t> parts[] = {{MinerStatus::Down, n.down},
                                                   {MinerStatus::SerialConflict, n.serialConflict},
                                                   {MinerStatus::Hot, n.hot},
                                                   {MinerStatus::Degraded, n.degraded},
                                                   {MinerStatus::Ok, n.ok()}};
  for (const auto& [status, count] : parts) d.site->miners[indexOf(status)] += count;
}

// Devices beyond this many without counts for the reader's thresholds are
// counted from one read of every miner rather than a read per device.
constexpr size_t kCountOneByOne = 64;

}  // namespace

Error readFleetSummary(Conn& c, const Time& now, const StatusOptions& o, FleetSummary& out,
                       const Scope& scope) {
  const std::string scopeSites = scopeSitesParam(scope);
  out = FleetSummary();
  std::map<std::string, FleetTotals> sites;
  std::map<std::string, Efficiency> efficiency;
  // The devices whose counts were made with other thresholds, with their
  // newest sample.
  std::vector<std::pair<std::string, std::pair<DeviceFacts, Time>>> uncounted;
  {
    static const std::string kSQL =
        "SELECT d.id, d.site_id, d.site_name, d.revoked_ns IS NOT NULL, f.last_sample_ns, "
        "f.hashrate_th, f.power_w, " +
        std::string(kCountColumns) +
        " FROM devices d LEFT JOIN device_fleet f ON f.device_id = d.id WHERE " +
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
      // A device without a sample has no miners.
      if (!last || status == DeviceStatus::Revoked) continue;
      const DeviceFacts facts{&site, status};
      MinerCounts n;
      // Only an online device's counts by condition are shown.
      if (countedWith(st, 7, o, status != DeviceStatus::Online, n)) {
        addMiners(facts, n);
      } else {
        uncounted.push_back({std::string(st.text(0)), {facts, *last}});
      }
    }
    if (s == Stmt::Step::Failed) return Error(codes::kUnavailable);
  }
  if (uncounted.size() > kCountOneByOne) {
    std::unordered_map<std::string, std::vector<MinerState>> all;
    if (Error err = readAllMiners(c, all)) return err;
    for (const auto& [id, device] : uncounted) {
      addMiners(device.first, countMiners(all[id], device.second, o));
    }
  } else {
    std::vector<MinerState> miners;
    for (const auto& [id, device] : uncounted) {
      if (Error err = readDeviceMiners(c, id, miners)) return err;
      addMiners(device.first, countMiners(miners, device.second, o));
    }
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
