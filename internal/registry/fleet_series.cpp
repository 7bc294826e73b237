#include "internal/registry/fleet_series.h"

#include <algorithm>
#include <optional>

#include "internal/registry/codes.h"
#include "internal/registry/device_queries.h"
#include "internal/registry/nanos.h"
#include "internal/registry/scope_sql.h"

namespace qx::registry {
namespace {

constexpr struct {
  SeriesMetric metric;
  std::string_view name;
} kMetrics[] = {{SeriesMetric::Hashrate, "hashrate"},
                {SeriesMetric::Power, "power"},
                {SeriesMetric::Temperature, "temperature"},
                {SeriesMetric::Available, "available"}};

// Each statement gives the bucket, its samples, then per metric in the
// order of SeriesMetric four columns: min, max, sum and the count the sum
// is over. For sites and the fleet, hash rate, power and available miners
// are one total per rollup bucket (count 1) between the envelope's low and
// high.
constexpr std::string_view kDeviceSQL =
    "SELECT bucket_ns, samples, hashrate_min, hashrate_max, hashrate_sum, hashrate_n, "
    "power_min, power_max, power_sum, power_n, temp_min, temp_max, temp_sum, temp_n, "
    "available_min, available_max, available_sum, samples FROM device_rollups "
    "WHERE device_id = ?1 AND step_s = ?2 AND bucket_ns >= ?3 AND bucket_ns < ?4 "
    "ORDER BY bucket_ns";
constexpr std::string_view kSiteSQL =
    "SELECT bucket_ns, samples, hashrate_low, hashrate_high, hashrate_total, 1, "
    "power_low, power_high, power_total, 1, temp_min, temp_max, temp_sum, temp_n, "
    "available_low, available_high, available_total, 1 FROM site_rollups "
    "WHERE site_id = ?1 AND step_s = ?2 AND bucket_ns >= ?3 AND bucket_ns < ?4 "
    "ORDER BY bucket_ns";
// The fleet's binds the step, from and to as ?1, ?2 and ?3: its rows are
// its sites' summed as they were written (fleet.h).
constexpr std::string_view kFleetSQL =
    "SELECT bucket_ns, samples, hashrate_low, hashrate_high, hashrate_total, 1, "
    "power_low, power_high, power_total, 1, temp_min, temp_max, temp_sum, temp_n, "
    "available_low, available_high, available_total, 1 FROM fleet_rollups "
    "WHERE step_s = ?1 AND bucket_ns >= ?2 AND bucket_ns < ?3 ORDER BY bucket_ns";

// The limited views (see fleet_series.h), each binding ?1 the id ('' for
// the fleet), ?2 the step, ?3 from, ?4 to, then the scope as ?5 and ?6.
const std::string& scopedDeviceSQL() {
  static const std::string kSQL = std::string(kDeviceSQL.substr(0, kDeviceSQL.find(" ORDER BY"))) +
                                  " AND EXISTS (SELECT 1 FROM devices d WHERE d.id = ?1 AND " +
                                  scopeCondition("d.site_id", "d.enterprise_id", 5, 6) +
                                  ") ORDER BY bucket_ns";
  return kSQL;
}
// Limited to sites: the site rollups of those sites.
const std::string& scopedSitesSQL() {
  static const std::string kSQL =
      "SELECT bucket_ns, SUM(samples), SUM(hashrate_low), SUM(hashrate_high), "
      "SUM(hashrate_total), 1, SUM(power_low), SUM(power_high), SUM(power_total), 1, "
      "MIN(temp_min), MAX(temp_max), SUM(temp_sum), SUM(temp_n), SUM(available_low), "
      "SUM(available_high), SUM(available_total), 1 FROM site_rollups "
      "WHERE (?1 = '' OR site_id = ?1) AND step_s = ?2 AND bucket_ns >= ?3 AND bucket_ns < ?4 "
      "AND " +
      scopeCondition("site_id", "?6", 5, 6) + " GROUP BY bucket_ns ORDER BY bucket_ns";
  return kSQL;
}
// Limited to an enterprise: its devices' rollups, summed as a site's are
// (each device's minimum, mean and maximum in the bucket).
const std::string& scopedDevicesSQL() {
  static const std::string kSQL =
      "SELECT r.bucket_ns, SUM(r.samples), SUM(r.hashrate_min), SUM(r.hashrate_max), "
      "SUM(CASE WHEN r.hashrate_n > 0 THEN r.hashrate_sum / r.hashrate_n END), 1, "
      "SUM(r.power_min), SUM(r.power_max), "
      "SUM(CASE WHEN r.power_n > 0 THEN r.power_sum / r.power_n END), 1, "
      "MIN(r.temp_min), MAX(r.temp_max), SUM(r.temp_sum), SUM(r.temp_n), SUM(r.available_min), "
      "SUM(r.available_max), SUM(CASE WHEN r.samples > 0 THEN r.available_sum / r.samples END), "
      "1 FROM device_rollups r JOIN devices d ON d.id = r.device_id "
      "WHERE (?1 = '' OR d.site_id = ?1) AND r.step_s = ?2 AND r.bucket_ns >= ?3 AND "
      "r.bucket_ns < ?4 AND " +
      scopeCondition("d.site_id", "d.enterprise_id", 5, 6) +
      " GROUP BY r.bucket_ns ORDER BY r.bucket_ns";
  return kSQL;
}

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if (a % b != 0 && a < 0) --q;
  return q;
}

int64_t ceilDiv(int64_t a, int64_t b) { return -floorDiv(-a, b); }

// One output bucket being merged.
struct Merge {
  int64_t bucketNs = 0;
  int64_t samples = 0;
  std::optional<double> min, max;
  double sum = 0;
  double n = 0;

  void add(double lo, double hi, double s, double count) {
    min = min ? std::min(*min, lo) : lo;
    max = max ? std::max(*max, hi) : hi;
    sum += s;
    n += count;
  }
};

void flush(const Merge& m, Series& out) {
  if (!m.min || m.n <= 0) return;
  SeriesPoint& p = out.points.emplace_back();
  p.at = fromNanos(m.bucketNs);
  p.value = Stat{*m.min, m.sum / m.n, *m.max};
  p.samples = m.samples;
}

}  // namespace

std::string_view metricName(SeriesMetric m) {
  for (const auto& e : kMetrics) {
    if (e.metric == m) return e.name;
  }
  return "hashrate";
}

bool parseSeriesMetric(std::string_view name, SeriesMetric& out) {
  for (const auto& e : kMetrics) {
    if (e.name == name) {
      out = e.metric;
      return true;
    }
  }
  return false;
}

Error planSeries(const SeriesQuery& q, Series& out) {
  out = Series();
  int64_t fromNs = 0, toNs = 0, nowNs = 0;
  if (!toNanos(q.from, fromNs) || !toNanos(q.to, toNs) || !toNanos(q.now, nowNs)) {
    return invalidQuery("the range lies outside the years 1678 to 2261");
  }
  if (fromNs >= toNs) return invalidQuery("the range is empty: from must lie before to");
  if (toNs - fromNs > kMaxSeriesSpan.count()) {
    return invalidQuery("the range is longer than five years");
  }
  if (q.subject != SeriesSubject::Fleet && q.id.empty()) {
    return invalidQuery("the series needs the id of its site or device");
  }
  const bool minutes =
      toNs - fromNs <= kMinuteSeriesSpan.count() &&
      (q.minuteRetention.count() <= 0 || fromNs >= nowNs - q.minuteRetention.count());
  out.rollupSeconds = minutes ? kMinuteStep : kHourStep;
  const int64_t stepNs = out.rollupSeconds * kNanosPerSecond;
  // Rollup buckets that may start in the range; merging k of them in
  // epoch-aligned buckets covers them in at most ceil(n / k) + 1 buckets.
  const int64_t n = ceilDiv(toNs, stepNs) - floorDiv(fromNs, stepNs);
  const int64_t k = std::max<int64_t>(1, ceilDiv(n, kMaxSeriesPoints - 1));
  out.bucketSeconds = out.rollupSeconds * k;
  return Error();
}

Error readSeries(Conn& c, const SeriesQuery& q, Series& out) {
  if (Error err = planSeries(q, out)) return err;
  int64_t fromNs = 0, toNs = 0;
  (void)toNanos(q.from, fromNs);  // planSeries checked both
  (void)toNanos(q.to, toNs);
  const int64_t widthNs = out.bucketSeconds * kNanosPerSecond;
  std::string_view sql = q.subject == SeriesSubject::Device ? kDeviceSQL
                         : q.subject == SeriesSubject::Site ? kSiteSQL
                                                            : kFleetSQL;
  if (!q.scope.everything()) {
    sql = q.subject == SeriesSubject::Device ? scopedDeviceSQL()
          : q.scope.enterprise.empty()       ? scopedSitesSQL()
                                             : scopedDevicesSQL();
  }
  Stmt st = c.query(sql);
  if (q.subject == SeriesSubject::Fleet && q.scope.everything()) {
    st.bind(1, out.rollupSeconds).bind(2, fromNs).bind(3, toNs);
  } else {
    // Both arms are views: a "" against q.id would make a temporary copy
    // of q.id for the view to outlive.
    const std::string_view id =
        q.subject == SeriesSubject::Fleet ? std::string_view() : std::string_view(q.id);
    st.bind(1, id).bind(2, out.rollupSeconds).bind(3, fromNs).bind(4, toNs);
  }
  if (!q.scope.everything()) st.bind(5, scopeSitesParam(q.scope)).bind(6, q.scope.enterprise);
  const int col = 2 + 4 * static_cast<int>(q.metric);
  std::optional<Merge> m;
  Stmt::Step s;
  while ((s = st.step()) == Stmt::Step::Row) {
    const int64_t bucket = floorDiv(st.int64(0), widthNs) * widthNs;
    if (!m || m->bucketNs != bucket) {
      if (m) flush(*m, out);
      m = Merge{};
      m->bucketNs = bucket;
    }
    m->samples += st.int64(1);
    // Nothing counted in the rollup bucket: absent, whatever the sum says.
    if (st.isNull(col) || st.isNull(col + 1) || st.isNull(col + 2) || st.real(col + 3) <= 0) {
      continue;
    }
    m->add(st.real(col), st.real(col + 1), st.real(col + 2), st.real(col + 3));
  }
  if (s == Stmt::Step::Failed) return Error(codes::kUnavailable);
  if (m) flush(*m, out);
  return Error();
}

}  // namespace qx::registry
