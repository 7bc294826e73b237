// Status of devices and miners at a given instant, from the fleet data
// (fleet.h): how long since a device's newest sample, and what its miners
// said in it. The rules are here, apart from the store, so that the store,
// the incident step and the command line agree on them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/platform/core/time.h"
#include "internal/registry/conn.h"
#include "internal/registry/fleet.h"

namespace qx::registry {

// The thresholds that turn readings into status.
struct StatusOptions {
  // A device with no sample for longer than this is stale...
  std::chrono::nanoseconds staleAfter = std::chrono::minutes(3);
  // ...and for longer than this offline.
  std::chrono::nanoseconds offlineAfter = std::chrono::minutes(15);
  // A miner at or above this temperature (degrees C) is hot.
  double hotAt = 85;
  // A miner whose hash rate is below this fraction of its own moving
  // average is degraded.
  double degradedBelow = 0.8;
};

enum class DeviceStatus { Online, Stale, Offline, Revoked };
enum class MinerStatus { Ok, Down, Hot, Degraded, SerialConflict, Unknown };

inline constexpr DeviceStatus kDeviceStatuses[] = {DeviceStatus::Online, DeviceStatus::Stale,
                                                   DeviceStatus::Offline, DeviceStatus::Revoked};
inline constexpr MinerStatus kMinerStatuses[] = {
    MinerStatus::Ok,       MinerStatus::Down,           MinerStatus::Hot,
    MinerStatus::Degraded, MinerStatus::SerialConflict, MinerStatus::Unknown};

// "online", "stale", "offline", "revoked".
std::string_view statusName(DeviceStatus s);
// "ok", "down", "hot", "degraded", "serial_conflict", "unknown".
std::string_view statusName(MinerStatus s);

// A device's status at now; lastSample is absent before its first sample
// (such a device is offline).
DeviceStatus deviceStatus(bool revoked, const std::optional<Time>& lastSample, const Time& now,
                          const StatusOptions& o);

// The conditions a miner of an online device is in; a miner may be in more
// than one (hot and degraded), and each has an incident of its own.
struct MinerConditions {
  bool down = false, hot = false, degraded = false, serialConflict = false;
  bool any() const { return down || hot || degraded || serialConflict; }
};
// The miner's conditions, given its device's newest sample (placed time): a
// miner missing from that sample is down.
MinerConditions minerConditions(const MinerState& m, const Time& deviceLastSample,
                                const StatusOptions& o);
// The one status shown for a miner of a device with status d: unknown unless
// the device is online; else the first condition of down, serial_conflict,
// hot, degraded; else ok.
MinerStatus minerStatus(DeviceStatus d, const MinerConditions& c);

// Whether a miner row is still part of its device: a miner missing from the
// device's samples for longer than offlineAfter (removed, or known by a new
// key since) is gone, not down.
bool minerGone(const MinerState& m, const Time& deviceLastSample, const StatusOptions& o);

// A device and its miners at an instant, as Store::fleetStatus gives them.
struct MinerStatusRow {
  MinerState state;
  MinerConditions conditions;
  MinerStatus status = MinerStatus::Unknown;
};
struct DeviceStatusRow {
  std::string id, name, siteID, siteName;
  DeviceStatus status = DeviceStatus::Offline;
  std::optional<Time> lastSeen;  // placed time of its newest sample
  // Totals of its newest sample; absent when unknown or not online.
  std::optional<double> hashrateTH, powerW;
  std::vector<MinerStatusRow> miners;  // gone miners left out, by key
};

// For the store. Every device with its status and its miners' at now, by
// id, read on c (in the caller's transaction, if any). An Error is a failed
// statement (see Conn::message()).
[[nodiscard]] Error readFleetStatus(Conn& c, const Time& now, const StatusOptions& o,
                                    std::vector<DeviceStatusRow>& out);

}  // namespace qx::registry
