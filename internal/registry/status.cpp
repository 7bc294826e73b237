/*
 * Derives one status per device and per miner from sample ages and readings, and builds the fleet
 * listing from the database. The rules depend on their arguments alone; readFleetStatus is the
 * part that reads a connection. It steps through the device rows first, then loads the miners in
 * one call and joins the two in memory by device id. For a miner the order is minerGone,
 * minerConditions, minerStatus, because the last one picks from the conditions worked out before
 * it.
 */
#include "internal/registry/status.h"

#include <unordered_map>

#include "internal/registry/miner_states.h"
#include "internal/registry/nanos.h"

namespace qx::registry {

std::string_view statusName(DeviceStatus s) {
  switch (s) {
    case DeviceStatus::Online:
      return "online";
    case DeviceStatus::Stale:
      return "stale";
    case DeviceStatus::Offline:
      return "offline";
    case DeviceStatus::Revoked:
      return "revoked";
  }
  return "offline";
}

std::string_view statusName(MinerStatus s) {
  switch (s) {
    case MinerStatus::Ok:
      return "ok";
    case MinerStatus::Down:
      return "down";
    case MinerStatus::Hot:
      return "hot";
    case MinerStatus::Degraded:
      return "degraded";
    case MinerStatus::SerialConflict:
      return "serial_conflict";
    case MinerStatus::Unknown:
      return "unknown";
  }
  return "unknown";
}

DeviceStatus deviceStatus(bool revoked, const std::optional<Time>& lastSample, const Time& now,
                          const StatusOptions& o) {
  // Revocation outranks age, so a revoked device that still has fresh samples shows as revoked.
  if (revoked) return DeviceStatus::Revoked;
  if (!lastSample) return DeviceStatus::Offline;
  // A sample placed ahead of the clock (within the accepted span) is fresh.
  const std::chrono::nanoseconds age = now.sub(*lastSample);
  // Both bounds are strict and the larger goes first. With the defaults, an age of exactly 3
  // minutes is online, 4 minutes is stale and 16 minutes is offline.
  if (age > o.offlineAfter) return DeviceStatus::Offline;
  if (age > o.staleAfter) return DeviceStatus::Stale;
  return DeviceStatus::Online;
}

MinerConditions minerConditions(const MinerState& m, const Time& deviceLastSample,
                                const StatusOptions& o) {
  MinerConditions c;
  // A lastSeen equal to the device's newest sample means the miner was in it; an earlier one means
  // it was missing.
  c.down = !m.available || !m.error.empty() || m.lastSeen.before(deviceLastSample);
  c.serialConflict = m.serialConflict;
  // A down miner's last readings are old news: only a miner that reports
  // now is hot or degraded.
  if (!c.down) {
    c.hot = m.temperature && *m.temperature >= o.hotAt;
    // The average must be above zero to compare against. With the default 0.8 and an average of
    // 100, a rate of 79 is degraded and 81 is not.
    c.degraded = m.hashrateTH && m.hashrateAverage && *m.hashrateAverage > 0 &&
                 *m.hashrateTH < o.degradedBelow * *m.hashrateAverage;
  }
  return c;
}

MinerStatus minerStatus(DeviceStatus d, const MinerConditions& c) {
  if (d != DeviceStatus::Online) return MinerStatus::Unknown;
  if (c.down) return MinerStatus::Down;
  if (c.serialConflict) return MinerStatus::SerialConflict;
  if (c.hot) return MinerStatus::Hot;
  if (c.degraded) return MinerStatus::Degraded;
  return MinerStatus::Ok;
}

bool minerGone(const MinerState& m, const Time& deviceLastSample, const StatusOptions& o) {
  // Measured against the device's newest sample, not the clock, so a device that falls silent
  // keeps its miners in the listing.
  return deviceLastSample.sub(m.lastSeen) > o.offlineAfter;
}

Error readFleetStatus(Conn& c, const Time& now, const StatusOptions& o,
                      std::vector<DeviceStatusRow>& out) {
  out.clear();
  Stmt st = c.query(
      "SELECT d.id, d.name, d.site_id, d.site_name, d.revoked_ns IS NOT NULL, "
      "f.last_sample_ns, f.hashrate_th, f.power_w FROM devices d "
      "LEFT JOIN device_fleet f ON f.device_id = d.id ORDER BY d.id");
  Stmt::Step s;
  while ((s = st.step()) == Stmt::Step::Row) {
    DeviceStatusRow& d = out.emplace_back();
    d.id = st.text(0);
    d.name = st.text(1);
    d.siteID = st.text(2);
    d.siteName = st.text(3);
    if (!st.isNull(5)) d.lastSeen = fromNanos(st.int64(5));
    d.status = deviceStatus(st.int64(4) != 0, d.lastSeen, now, o);
    if (d.status == DeviceStatus::Online) {
      d.hashrateTH = st.optReal(6);
      d.powerW = st.optReal(7);
    }
  }
  if (s == Stmt::Step::Failed) return Error(codes::kUnavailable);

  std::unordered_map<std::string, std::vector<MinerState>> miners;
  if (Error err = readAllMiners(c, miners)) return err;
  for (DeviceStatusRow& d : out) {
    const auto found = miners.find(d.id);
    if (found == miners.end()) continue;
    for (MinerState& m : found->second) {
      MinerStatusRow row;
      row.state = std::move(m);
      if (d.lastSeen && minerGone(row.state, *d.lastSeen, o)) continue;
      // Without a sample the conditions stay false, and the miner still shows as unknown because
      // its device is not online.
      if (d.lastSeen) row.conditions = minerConditions(row.state, *d.lastSeen, o);
      row.status = minerStatus(d.status, row.conditions);
      d.miners.push_back(std::move(row));
    }
  }
  return Error();
}

}  // namespace qx::registry
