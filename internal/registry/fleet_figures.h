// The fleet in a few numbers, as the registry's gauges show them: the
// whole fleet's summary (fleet_summary.h: devices and miners by status,
// open incidents by kind, hash rate and power) and the notifications
// waiting in the outbox. Every figure is a count or a total over the whole
// fleet, so their number never grows with devices or miners.
#pragma once

#include <cstdint>

#include "internal/platform/core/error.h"
#include "internal/platform/core/time.h"
#include "internal/registry/conn.h"
#include "internal/registry/fleet_summary.h"
#include "internal/registry/status.h"

namespace qx::registry {

struct FleetFigures {
  FleetTotals fleet;  // without site
  int64_t outboxBacklog = 0;
};

// For the store: the figures at now, read on c. An Error is a failed
// statement (see Conn::message()).
[[nodiscard]] Error readFleetFigures(Conn& c, const Time& now, const StatusOptions& o,
                                     FleetFigures& out);

}  // namespace qx::registry
