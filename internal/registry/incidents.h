// Incidents: a device offline, or a miner down, hot, degraded or in serial
// conflict (status.h), once the condition has held for a confirmation
// period, from when it was first seen until it ends.
//
// Every registry process with fleet data on reviews the fleet every few
// seconds (Store::reviewIncidents), each review one transaction: conditions
// seen for the first time are recorded with the instant (incident_conditions),
// those held for the confirmation period open an incident, and ended ones
// resolve theirs. One reading that trips a threshold and is gone by the next
// review opens nothing. The database keeps one open incident per subject and
// kind (a unique partial index) whichever process sees it first.
//
// The miners of a stale or offline device are unknown: their conditions and
// incidents are left as they are until the device is back (the device has
// its own incident once offline). A revoked device's incidents resolve.
// Devices that never sent a sample open nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/platform/core/time.h"
#include "internal/registry/conn.h"
#include "internal/registry/operators.h"
#include "internal/registry/status.h"

namespace qx::registry {

// The kinds, as stored: "offline" (a device), "down", "hot", "degraded",
// "serial_conflict" (a miner).
inline constexpr std::string_view kIncidentKinds[] = {"offline", "down", "hot", "degraded",
                                                      "serial_conflict"};

struct IncidentOptions {
  StatusOptions status;
  // How long a condition must hold before its incident opens.
  std::chrono::nanoseconds confirm = std::chrono::minutes(2);
  // Whether each incident opened or resolved also gets its notification in
  // the outbox (outbox.h), in the review's transaction.
  bool notify = false;
};

struct Incident {
  int64_t id = 0;
  std::string deviceID;
  std::string deviceName;  // as the device has it now
  std::string minerKey;    // empty for the device itself
  std::string kind;
  std::string siteID;
  Time opened;
  std::optional<Time> resolved;  // absent while open
};

// Which incidents Store::incidents lists, newest first.
struct IncidentQuery {
  bool openOnly = false;
  std::string siteID;    // empty: every site
  std::string kind;      // empty: every kind
  std::string deviceID;  // empty: every device
  Scope scope;           // the devices whose incidents the caller may see
  int limit = 1000;
};

// What one review did.
struct IncidentReview {
  int64_t opened = 0, resolved = 0;
};

// For the store. One review at now inside c's open transaction.
[[nodiscard]] Error reviewIncidents(Conn& c, const Time& now, const IncidentOptions& o,
                                    IncidentReview& out);

}  // namespace qx::registry
