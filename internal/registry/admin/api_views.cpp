/*
 * Converts the rows and summaries of the registry store into the records the administration API
 * answers with. Each function copies values out of a const reference and reads no clock or other
 * shared state, so a caller that needs a timestamp passes it in. Statuses and roles become their
 * text names on the way, and the larger answers are built from the smaller conversions.
 */
#include "internal/registry/admin/api_views.h"

namespace qx::registry::admin {
namespace {

// Pairs by position: counts[i] belongs to names[i]. The length comes from names alone, so counts
// must have at least as many entries.
template <class Names, class Counts>
std::map<std::string, int64_t> byName(const Names& names, const Counts& counts) {
  std::map<std::string, int64_t> out;
  for (size_t i = 0; i < std::size(names); ++i) out[std::string(names[i])] = counts[i];
  return out;
}

TotalsView totalsView(const FleetTotals& t) {
  TotalsView v;
  v.siteID = t.siteID;
  v.siteName = t.siteName;
  // The index is the position in kDeviceStatuses, not the enum's value, so t.devices must be in
  // that array's order. Zero counts are stored too.
  for (size_t i = 0; i < std::size(kDeviceStatuses); ++i) {
    v.devices[std::string(statusName(kDeviceStatuses[i]))] = t.devices[i];
  }
  for (size_t i = 0; i < std::size(kMinerStatuses); ++i) {
    v.miners[std::string(statusName(kMinerStatuses[i]))] = t.miners[i];
  }
  v.openIncidents = byName(kIncidentKinds, t.openIncidents);
  v.installedMiners = t.installedMiners;
  v.hashrateTH = t.hashrateTH;
  v.powerW = t.powerW;
  v.efficiencyJTH = t.efficiencyJTH;
  return v;
}

}  // namespace

FleetView fleetView(const FleetSummary& s, const Time& at) {
  FleetView v;
  v.at = at;
  v.fleet = totalsView(s.fleet);
  // Empty strings here make the Omit::Empty fields disappear from the fleet's own totals.
  v.fleet.siteID.clear();
  v.fleet.siteName.clear();
  for (const FleetTotals& site : s.sites) v.sites.push_back(totalsView(site));
  return v;
}

DeviceView deviceView(const DeviceRow& r) {
  return DeviceView{r.id,          r.name,       r.siteID,
                    r.siteName,    r.address,    std::string(statusName(r.status)),
                    r.lastSeen,    r.hashrateTH, r.powerW,
                    r.temperature, r.miners,     r.minersDown};
}

DeviceDetailView deviceDetailView(const DeviceDetail& d, const Time& at) {
  DeviceDetailView v;
  v.at = at;
  v.device = deviceView(d.device);
  for (const MinerStatusRow& m : d.miners) {
    const MinerState& s = m.state;
    // Filled by position. The status comes from the row m, the rest from its state s.
    v.miners.push_back(MinerView{s.key, s.id, s.address, s.model, s.firmware, s.serial, s.mac,
                                 std::string(statusName(m.status)), s.error, s.hashrateTH,
                                 s.hashrateAverage, s.temperature, s.powerW, s.uptimeSeconds,
                                 s.firstSeen, s.lastSeen});
  }
  return v;
}

SeriesView seriesView(const Series& s) {
  SeriesView v;
  v.rollupSeconds = s.rollupSeconds;
  v.bucketSeconds = s.bucketSeconds;
  for (const SeriesPoint& p : s.points) {
    v.points.push_back(PointView{p.at, p.value.min, p.value.mean, p.value.max, p.samples});
  }
  return v;
}

IncidentView incidentView(const Incident& i) {
  return IncidentView{i.id,       i.kind,   i.deviceID, i.deviceName,
                      i.minerKey, i.siteID, i.opened,   i.resolved};
}

CodeView codeView(const CodeInfo& c) {
  return CodeView{c.name,           c.siteID,  c.siteName, c.enterpriseID,
                  c.enterpriseName, c.created, c.expires};
}

AuditView auditView(const AuditEvent& e) {
  return AuditView{e.id, e.at, e.actor, e.source, e.action, e.target, json::Raw{e.detail}};
}

OperatorView operatorView(const Operator& o) {
  OperatorView v;
  v.name = o.name;
  v.role = roleName(o.role);
  v.sites = o.scope.sites;
  // An empty scope string leaves the optional unset instead of sending "".
  if (!o.scope.enterprise.empty()) v.enterprise = o.scope.enterprise;
  v.created = o.created;
  v.passwordSet = o.passwordSet;
  v.tokens = o.tokens;
  return v;
}

}  // namespace qx::registry::admin
