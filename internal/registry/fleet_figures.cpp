#include "internal/registry/fleet_figures.h"

#include <string>
#include <vector>

#include "internal/registry/codes.h"
#include "internal/registry/outbox.h"

namespace qx::registry {

void countDevice(const DeviceStatusRow& d, FleetFigures& f) {
  ++f.devices[static_cast<size_t>(d.status)];
  for (const MinerStatusRow& m : d.miners) ++f.miners[static_cast<size_t>(m.status)];
  f.hashrateTH += d.hashrateTH.value_or(0);
  f.powerW += d.powerW.value_or(0);
}

Error readFleetFigures(Conn& c, const Time& now, const StatusOptions& o, FleetFigures& out) {
  out = FleetFigures();
  std::vector<DeviceStatusRow> devices;
  if (Error err = readFleetStatus(c, now, o, devices)) return err;
  for (const DeviceStatusRow& d : devices) countDevice(d, out);
  Stmt st = c.query("SELECT kind, COUNT(*) FROM incidents WHERE resolved_ns IS NULL GROUP BY kind");
  Stmt::Step s;
  while ((s = st.step()) == Stmt::Step::Row) {
    for (size_t i = 0; i < std::size(kIncidentKinds); ++i) {
      if (kIncidentKinds[i] == st.text(0)) out.openIncidents[i] = st.int64(1);
    }
  }
  if (s == Stmt::Step::Failed) return Error(codes::kUnavailable);
  return noticeBacklog(c, out.outboxBacklog);
}

}  // namespace qx::registry
