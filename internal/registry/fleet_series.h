// Chart series from the rollups (fleet.h): one metric of the fleet, a site
// or a device over a range, in at most kMaxSeriesPoints buckets of min, mean
// and max whatever the range.
//
// The per-minute rollups are read when the range starts within their
// retention and spans at most kMinuteSeriesSpan, the hourly ones otherwise.
// Adjacent rollup buckets merge into wider ones, a whole number of rollup
// steps wide and aligned to the Unix epoch, so that the same range always
// gives the same buckets. A bucket with no rollup row is absent, never zero.
//
// What min, mean and max mean:
//   - a device: over its samples in the bucket, the sample's total hash rate
//     and power, its hottest miner and its available miners (mean weighted
//     by samples);
//   - a site, for hash rate, power and available miners: mean is the mean of
//     the site's totals over the merged rollup buckets; min and max are the
//     lowest and highest envelope of those buckets, where a rollup bucket's
//     envelope is the sum over the site's devices of each one's minimum
//     (maximum) in it. The envelope bounds the total, it is not a total that
//     was seen;
//   - the fleet: the same over every device, its rollup buckets being the
//     sums of the sites' (sums of envelopes are the fleet's envelope);
//   - temperature, for a site and the fleet: over all their samples, the
//     mean weighted by samples.
//
// A limited caller (SeriesQuery::scope) sees its own part alone. Limited to
// sites, the fleet is the sum of those sites, and other sites and their
// devices have no points. Limited to an enterprise, a site and the fleet are
// summed from the enterprise's own devices' rollups, with the same envelope
// rules, because a site's rollups may hold other enterprises' devices; a
// device of another enterprise has no points.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/platform/core/time.h"
#include "internal/registry/conn.h"
#include "internal/registry/fleet.h"
#include "internal/registry/operators.h"

namespace qx::registry {

inline constexpr int64_t kMaxSeriesPoints = 1000;
inline constexpr std::chrono::nanoseconds kMinuteSeriesSpan = std::chrono::hours(48);
// Longer ranges are refused: the hours they read grow with the range.
inline constexpr std::chrono::nanoseconds kMaxSeriesSpan = std::chrono::hours(24 * 366 * 5);

enum class SeriesSubject { Fleet, Site, Device };
enum class SeriesMetric { Hashrate, Power, Temperature, Available };

// "hashrate", "power", "temperature", "available".
std::string_view metricName(SeriesMetric m);
[[nodiscard]] bool parseSeriesMetric(std::string_view name, SeriesMetric& out);

struct SeriesQuery {
  SeriesSubject subject = SeriesSubject::Fleet;
  std::string id;  // the site's or the device's; ignored for the fleet
  Scope scope;     // the devices the caller may see
  SeriesMetric metric = SeriesMetric::Hashrate;
  Time from, to;  // rollup buckets whose first instant lies in [from, to)
  Time now;       // the instant the retention counts back from
  // The per-minute rollups' retention (StoreOptions::minuteRollupMaxAge;
  // 0: no limit).
  std::chrono::nanoseconds minuteRetention{0};
};

struct SeriesPoint {
  Time at;  // the bucket's first instant (may lie before the range's from)
  Stat value;
  int64_t samples = 0;
};

struct Series {
  int64_t rollupSeconds = 0;        // the rollups read: kMinuteStep or kHourStep
  int64_t bucketSeconds = 0;        // the buckets' width, a multiple of that
  std::vector<SeriesPoint> points;  // oldest first
};

// The rollups and buckets q reads into out (no points yet); a range that
// is empty, reversed or longer than kMaxSeriesSpan is an invalid query.
[[nodiscard]] Error planSeries(const SeriesQuery& q, Series& out);

// For the store. The series q asks for, planned and read on c.
[[nodiscard]] Error readSeries(Conn& c, const SeriesQuery& q, Series& out);

}  // namespace qx::registry
