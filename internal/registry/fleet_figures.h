// The fleet in a few numbers, as the registry's gauges show them: devices
// and miners by status, open incidents by kind, the fleet's hash rate and
// power, and the notifications waiting in the outbox. Every figure is a
// count or a total over the whole fleet, so their number never grows with
// devices or miners.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>

#include "internal/platform/core/error.h"
#include "internal/platform/core/time.h"
#include "internal/registry/conn.h"
#include "internal/registry/incidents.h"
#include "internal/registry/status.h"

namespace qx::registry {

struct FleetFigures {
  // Indexed as kDeviceStatuses, kMinerStatuses and kIncidentKinds.
  std::array<int64_t, std::size(kDeviceStatuses)> devices{};
  std::array<int64_t, std::size(kMinerStatuses)> miners{};
  std::array<int64_t, std::size(kIncidentKinds)> openIncidents{};
  // Totals of the online devices' newest samples.
  double hashrateTH = 0, powerW = 0;
  int64_t outboxBacklog = 0;
};

// Adds one device and its miners to the counts and totals.
void countDevice(const DeviceStatusRow& d, FleetFigures& f);

// For the store: the figures at now, read on c. An Error is a failed
// statement (see Conn::message()).
[[nodiscard]] Error readFleetFigures(Conn& c, const Time& now, const StatusOptions& o,
                                     FleetFigures& out);

}  // namespace qx::registry
