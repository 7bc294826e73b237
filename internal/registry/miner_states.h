// A device's miners at the cost of one small row per sample. The miners of
// the device's newest sample are that sample itself: its body holds their
// identities and readings, so a steady sample writes of them only what the
// body cannot say, the moving average of each one's hash rate
// (device_miners, schema version 9). The miners table takes them whole on
// a slower cadence:
//   - a sample whose miners are the same keys as the newest sample's writes
//     their averages, in the sample's order, and nothing per miner;
//   - every kMinerFoldEvery, and whenever the keys change (a miner new,
//     gone from the sample, or known by a new key), the miners table takes
//     every miner of the sample as the old per-sample rules would have left
//     it (a later reading wins; first and last seen widen; the average
//     moves by dt / (span + dt) with each newer reading), and when the keys
//     change also the miners of the sample before, as last seen then;
//   - a late sample (older than the newest) goes to the miners table as it
//     always did, and its device's counts are made again.
// Beside the device's newest sample (device_fleet) the device's miners are
// counted by their first condition (status.h) with the thresholds the store
// counts with, so that summaries and pages read one row per device.
// Readers take a miner of the newest sample from that sample and the
// averages, and every other miner from the miners table.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/connectprotocol/protocol/records.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/time.h"
#include "internal/registry/conn.h"
#include "internal/registry/fleet.h"
#include "internal/registry/status.h"

namespace qx::registry {

// How often the miners table takes all of a device's miners.
inline constexpr std::chrono::nanoseconds kMinerFoldEvery = std::chrono::minutes(10);

// The keys of a sample's miners, in its order (minerKey, with "/2", "/3"
// after a key seen before in the same sample, so that two miners that look
// alike stay two).
std::vector<std::string> minerKeys(const std::vector<protocol::Metric>& miners);

// A device's miners that are not gone, by their first condition in
// minerStatus's order (down, serial_conflict, hot, degraded; else ok), as
// of its newest sample.
struct MinerCounts {
  int64_t kept = 0, down = 0, serialConflict = 0, hot = 0, degraded = 0;
  int64_t ok() const { return kept - down - serialConflict - hot - degraded; }
};
MinerCounts countMiners(const std::vector<MinerState>& miners, const Time& deviceLastSample,
                        const StatusOptions& o);

// For deriveSample. Adds the sample's miners (none when absent) to the
// device's, folds into the miners table what is due, and counts the
// device's miners with the thresholds counted into out (as of the newer of
// the sample and the device's newest), inside c's open transaction, before
// the device's device_fleet row takes the sample and the counts.
[[nodiscard]] Error deriveMinerStates(Conn& c, std::string_view deviceID, int64_t sampleID,
                                      int64_t placedNs, const std::vector<protocol::Metric>* miners,
                                      const StatusOptions& counted, MinerCounts& out);

// The device's miners by key (every one the store knows, gone ones too).
[[nodiscard]] Error readDeviceMiners(Conn& c, std::string_view deviceID,
                                     std::vector<MinerState>& out);
// Every device's miners by key, by device id.
[[nodiscard]] Error readAllMiners(Conn& c,
                                  std::unordered_map<std::string, std::vector<MinerState>>& out);

// Whether a device_fleet row's counts (columns first.. of st: the offline
// span, the hot and degraded thresholds, then the five counts) were made
// with o's thresholds; reads them into out when so. offlineOnly compares
// only what kept and down depend on.
[[nodiscard]] bool countedWith(const Stmt& st, int first, const StatusOptions& o, bool offlineOnly,
                               MinerCounts& out);
// The device_fleet columns countedWith reads, in its order.
inline constexpr std::string_view kCountColumns =
    "f.counted_offline_ns, f.counted_hot_at, f.counted_degraded_below, f.miners_kept, "
    "f.miners_down, f.miners_conflict, f.miners_hot, f.miners_degraded";

}  // namespace qx::registry
