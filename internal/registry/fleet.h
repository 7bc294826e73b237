// Fleet data: what each telemetry sample says about the fleet, kept in
// tables beside the samples (schema version 4) so that status, charts and
// searches never read the samples' JSON:
//   - the sample's own figures (miners reported, available, with an error,
//     total hash rate and power, hottest and mean temperature) and the
//     instant it counts at;
//   - per miner its latest reading, first and last seen, and the moving
//     average of its hash rate;
//   - per device its newest sample and how many samples came with a clock
//     that was off;
//   - rollups per device, per site and for the fleet, per minute and per
//     hour.
// deriveSample() writes all of it inside the transaction that stores the
// sample (or later, for samples stored without it); ARCHITECTURE.md ("Fleet
// data") says how to read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/connectprotocol/protocol/records.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/time.h"
#include "internal/registry/conn.h"

namespace qx::registry {

struct StatusOptions;  // status.h

// A sample counts at its own time when that lies within this span around
// the moment the registry received it, and at the receive time otherwise
// (the device's clock is then counted as off). Late samples, held back by
// an outage, keep their own time for up to a day.
inline constexpr std::chrono::nanoseconds kMaxSampleAge = std::chrono::hours(24);
inline constexpr std::chrono::nanoseconds kMaxSampleAhead = std::chrono::minutes(5);

// The time constant of a miner's moving average of hash rate: a reading
// weighs dt / (kHashrateAverageSpan + dt), dt being the time since the
// reading before, so a day of readings makes the average whatever the
// sampling rate.
inline constexpr std::chrono::nanoseconds kHashrateAverageSpan = std::chrono::hours(24);

// Rollup resolutions, in seconds.
inline constexpr int64_t kMinuteStep = 60;
inline constexpr int64_t kHourStep = 3600;

// Readings beyond this magnitude (or not finite) are taken as unreadable and
// left out, as if absent: no miner reports them, and sums of them stay
// finite on both engines.
inline constexpr double kMaxReading = 1e12;

// The instant a sample counts at, from its own time and the receive time
// (Unix nanoseconds); skewed tells whether the receive time was used.
int64_t placeSample(const Time& at, int64_t receivedNs, bool& skewed);

// How a miner is known within its device, in this order: its serial, unless
// another miner claims the same one (SerialConflict); else its MAC; else
// the device's id for it; else its address; else its position in the
// sample. The kind is part of the key ("serial:...", "mac:...", "id:...",
// "address:...", "position:N"), so a miner that gains a serial later starts
// a new row instead of taking over another's.
std::string minerKey(const protocol::Metric& m, size_t position);

// The figures of one sample. Absent values are absent, never zero.
struct SampleFigures {
  Time placed;
  bool skewed = false;
  int64_t miners = 0, available = 0, errors = 0;
  std::optional<double> hashrateTH, powerW, tempMax, tempMean;
};
SampleFigures figuresOf(const protocol::Telemetry& t, int64_t receivedNs);

// min, mean and max of a value over a bucket; absent when nothing counted.
struct Stat {
  double min = 0, mean = 0, max = 0;
};

// One bucket of a series. For a device: over its samples in the bucket,
// the sample's total hash rate and power, its hottest temperature and its
// available miners. For a site: for hash rate, power and available miners,
// the totals over its devices of each device's minimum, mean and maximum
// (so mean is the site's total), and temperature over all its samples.
struct RollupPoint {
  Time at;  // the bucket's first instant
  int64_t samples = 0;
  int64_t devices = 0;  // sites only: devices with a sample in the bucket
  std::optional<Stat> hashrateTH, powerW, temperature, available;
};

enum class RollupSubject { Device, Site };

struct RollupQuery {
  RollupSubject subject = RollupSubject::Device;
  std::string id;  // the device's or the site's id
  int64_t stepSeconds = kMinuteStep;
  Time from, to;  // buckets whose first instant lies in [from, to)
};

// A miner's row: its latest reading and its history in brief.
struct MinerState {
  std::string key;
  std::string id, address, model, firmware, serial, mac, error;
  bool serialConflict = false, available = false;
  std::optional<double> hashrateTH, powerW, temperature;
  std::optional<int64_t> uptimeSeconds;
  int64_t sampleID = 0;  // the sample of the reading
  Time readingAt, firstSeen, lastSeen;
  std::optional<double> hashrateAverage;
};

// A device's row: its newest sample, by placed time.
struct DeviceFleetState {
  int64_t lastSampleID = 0;
  Time lastSample;    // placed time of that sample
  Time lastReceived;  // newest receive time of any of its samples
  int64_t skewedSamples = 0;
};

// One rollup row as written by writeRollups: a device's bucket with its
// samples' figures, or a site's.
struct RollupImport {
  RollupSubject subject = RollupSubject::Device;
  std::string id;
  int64_t stepSeconds = kMinuteStep;
  Time at;
  RollupPoint point;
};

// For the store. Records the figures f of the sample stored as sampleID
// unless it has them already; claimed tells whether it did, and so whether
// deriveSample must follow (inside the same transaction). This makes each
// sample count once, whoever derives it.
[[nodiscard]] Error claimSample(Conn& c, int64_t sampleID, const SampleFigures& f, bool& claimed);

// For the store. Derives the sample stored as sampleID with its figures f
// (figuresOf) inside c's open transaction: its miners (miner_states.h, their
// counts with the thresholds counted), its device and the rollups. An Error is a failed statement
// (see Conn::message()).
[[nodiscard]] Error deriveSample(Conn& c, int64_t sampleID, std::string_view deviceID,
                                 std::string_view siteID, const protocol::Telemetry& t,
                                 const SampleFigures& f, int64_t receivedNs,
                                 const StatusOptions& counted);

// For the store. Writes one rollup row as given, replacing the row of the
// same key, inside c's open transaction.
[[nodiscard]] Error writeRollup(Conn& c, const RollupImport& r);

// The miners table's columns that minerFromRow reads, in its order.
inline constexpr std::string_view kMinerRowColumns =
    "miner_key, miner_id, address, model, firmware, serial, mac, error, serial_conflict, "
    "available, hashrate_th, power_w, temperature, uptime_s, sample_id, reading_ns, "
    "first_seen_ns, last_seen_ns, hashrate_avg";

// For the store. Reads a miner from the current row of a query whose first
// columns are kMinerRowColumns.
void minerFromRow(const Stmt& st, MinerState& m);

}  // namespace qx::registry
