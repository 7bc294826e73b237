// The fleet at a glance, overall and per site: devices and miners by status
// (status.h, at the instant the caller passes), the fleet's hash rate and
// power from each online device's newest sample, and open incidents by
// kind. Reads one row per device with its miners' counts by status
// (miner_states.h; the miners themselves only for devices counted with
// other thresholds), and the open incidents as counts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/platform/core/time.h"
#include "internal/registry/conn.h"
#include "internal/registry/incidents.h"
#include "internal/registry/operators.h"
#include "internal/registry/status.h"

namespace qx::registry {

struct FleetTotals {
  std::string siteID, siteName;  // empty for the whole fleet
  // Indexed like kDeviceStatuses, kMinerStatuses and kIncidentKinds.
  std::array<int64_t, std::size(kDeviceStatuses)> devices{};
  std::array<int64_t, std::size(kMinerStatuses)> miners{};
  std::array<int64_t, std::size(kIncidentKinds)> openIncidents{};
  // The miners of unrevoked devices that are not gone (status.h); the sum
  // of miners, whose statuses are unknown unless their device is online. A
  // revoked device's miners are no longer installed and counted nowhere.
  int64_t installedMiners = 0;
  // Totals of the online devices' newest samples.
  double hashrateTH = 0, powerW = 0;
  // Joules per terahash: power over hash rate of the online devices that
  // report both; absent when they report no hash rate.
  std::optional<double> efficiencyJTH;
};

struct FleetSummary {
  FleetTotals fleet;
  std::vector<FleetTotals> sites;  // every site with a device, by id
};

// For the store. The summary at now, read on c, of the devices in scope
// alone: a site shared with devices outside the scope shows only the
// scope's devices, and its incidents only theirs.
[[nodiscard]] Error readFleetSummary(Conn& c, const Time& now, const StatusOptions& o,
                                     FleetSummary& out, const Scope& scope = {});

}  // namespace qx::registry
