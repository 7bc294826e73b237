/*
 * Fills the figures from two reads on one connection, the summary and then the outbox backlog,
 * stopping at the first error.
 */
#include "internal/registry/fleet_figures.h"

#include "internal/registry/outbox.h"

namespace qx::registry {

Error readFleetFigures(Conn& c, const Time& now, const StatusOptions& o, FleetFigures& out) {
  out = FleetFigures();
  FleetSummary summary;
  if (Error err = readFleetSummary(c, now, o, summary)) return err;
  out.fleet = std::move(summary.fleet);
  return noticeBacklog(c, out.outboxBacklog);
}

}  // namespace qx::registry
