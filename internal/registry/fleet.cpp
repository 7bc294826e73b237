/*
 * Turns a telemetry sample into figures, places it in time, and keeps the per-device, per-site and
 * fleet sums for a minute and an hour bucket up to date. figuresOf comes first, claimSample then
 * marks the sample as counted, and deriveSample updates the miners' states, the device's fleet row
 * and the rollups. Device buckets are read, extended and written back whole, while site and fleet
 * rows only receive the change, so a sample must pass through deriveSample once. writeRollup
 * stores ready-made points instead: it replaces a row, and for a site it rebuilds the fleet's row
 * from all sites. No transaction is opened here, so undoing a partial failure is up to the caller.
 */
#include "internal/registry/fleet.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "internal/registry/miner_states.h"
#include "internal/registry/nanos.h"

namespace qx::registry {
namespace {

// A reading that counts: finite and within kMaxReading.
std::optional<double> usable(const std::optional<double>& v) {
  // One NaN or infinity would spoil each sum it entered, and sums are stored and extended, so such
  // a reading is treated as absent.
  if (!v || !std::isfinite(*v) || std::fabs(*v) > kMaxReading) return std::nullopt;
  return v;
}

// min, max, sum and count of what was added.
struct Acc {
  // Absent until the first value arrives, so a bucket without readings is stored as NULL and not
  // as an extreme of 0.
  std::optional<double> min, max;
  double sum = 0;
  int64_t n = 0;

  void add(const std::optional<double>& v) {
    // An absent reading leaves n alone too, so the mean is taken over the readings present and not
    // over all samples.
    if (!v) return;
    min = min ? std::min(*min, *v) : *v;
    max = max ? std::max(*max, *v) : *v;
    sum += *v;
    ++n;
  }
  // What a device adds to its site's low, total and high.
  double low() const { return min.value_or(0); }
  // An empty Acc counts as 0, so a device's first reading in a bucket changes its site's total by
  // its full value.
  double mean() const { return n > 0 ? sum / static_cast<double>(n) : 0; }
  double high() const { return max.value_or(0); }
};

// Reads columns first.. as min, max, sum, count.
Acc readAcc(const Stmt& st, int first, bool withCount) {
  Acc a;
  a.min = st.optReal(first);
  a.max = st.optReal(first + 1);
  // bindDeviceBucket writes NULL for a sum without readings; it comes back as 0, ready to be added
  // to.
  a.sum = st.isNull(first + 2) ? 0 : st.real(first + 2);
  // Without a count column n stays 0, and the caller has to set it before mean() or another add.
  if (withCount) a.n = st.int64(first + 3);
  return a;
}

// Keeps "nothing was measured" apart from a measured 0 when a sum is reported or bound.
std::optional<double> optIf(bool present, double v) {
  if (!present) return std::nullopt;
  return v;
}

// One device's bucket.
struct DeviceBucket {
  // Counts samples even when they carry no readings, unlike the n of an Acc. Zero means the bucket
  // has no row yet, which addToRollups uses to count the device.
  int64_t samples = 0;
  Acc hashrate, power, temp, available;
};

// One site's bucket.
struct SiteBucket {
  int64_t samples = 0, devices = 0;
  // Sums over the devices of their minimum, mean and maximum. In addToRollups these hold a change,
  // which may be negative; in writeRollup they hold the row's full values.
  std::array<double, 3> hashrate{}, power{}, available{};  // low, total, high
  Acc temp;
};

// The buckets of one sample: its minute and its hour.
constexpr size_t kSteps = 2;
// stepIndex and the buckets arrays rely on this order, the minute at 0 and the hour at 1.
constexpr std::array<int64_t, kSteps> kStepList = {kMinuteStep, kHourStep};

// "INSERT ... VALUES (?1, ...), (...) tail" with rows of columns parameters.
std::string valuesSQL(std::string_view head, int columns, int rows, std::string_view tail) {
  std::string s(head);
  s += " VALUES ";
  for (int r = 0; r < rows; ++r) {
    s += r == 0 ? "(" : ", (";
    for (int col = 1; col <= columns; ++col) {
      if (col > 1) s += ", ";
      // Numbering runs on across rows: with 19 columns the second row starts at ?20 (1 * 19 + 1),
      // which is the offset the bind functions compute.
      s += "?" + std::to_string(r * columns + col);
    }
    s += ")";
  }
  s += ' ';
  s += tail;
  return s;
}

// These counts must equal the columns named in the INSERT texts, and the bind functions use fixed
// offsets within them; a new column means changing all three together.
constexpr int kDeviceBucketColumns = 19;
constexpr int kSiteBucketColumns = 18;

// The statements that write one row, or one per step.
const std::string& deviceUpsert(size_t rows) {
  // Built once, on first use, for one row and for two. rows must be 1 to kSteps, since it indexes
  // the array unchecked.
  static const std::array<std::string, kSteps> kSQL = [] {
    std::array<std::string, kSteps> out;
    for (size_t n = 1; n <= kSteps; ++n) {
      // The conflict clause replaces the stored values, so the caller must bind the whole bucket,
      // earlier samples included, and not just what is new.
      out[n - 1] = valuesSQL(
          "INSERT INTO device_rollups (device_id, step_s, bucket_ns, samples, hashrate_min, "
          "hashrate_max, hashrate_sum, hashrate_n, power_min, power_max, power_sum, power_n, "
          "temp_min, temp_max, temp_sum, temp_n, available_min, available_max, available_sum)",
          kDeviceBucketColumns, static_cast<int>(n),
          "ON CONFLICT (device_id, step_s, bucket_ns) DO UPDATE SET samples = excluded.samples, "
          "hashrate_min = excluded.hashrate_min, hashrate_max = excluded.hashrate_max, "
          "hashrate_sum = excluded.hashrate_sum, hashrate_n = excluded.hashrate_n, "
          "power_min = excluded.power_min, power_max = excluded.power_max, "
          "power_sum = excluded.power_sum, power_n = excluded.power_n, "
          "temp_min = excluded.temp_min, temp_max = excluded.temp_max, "
          "temp_sum = excluded.temp_sum, temp_n = excluded.temp_n, "
          "available_min = excluded.available_min, available_max = excluded.available_max, "
          "available_sum = excluded.available_sum");
    }
    return out;
  }();
  return kSQL[rows - 1];
}

// A fleet row is a site row without the leading site_id, which lets bindBucketBody serve both.
constexpr int kFleetBucketColumns = kSiteBucketColumns - 1;
constexpr std::string_view kSiteInsert =
    "INSERT INTO site_rollups (site_id, step_s, bucket_ns, samples, devices, hashrate_low, "
    "hashrate_total, hashrate_high, power_low, power_total, power_high, available_low, "
    "available_total, available_high, temp_min, temp_max, temp_sum, temp_n)";

// Writes one site row as given.
const std::string& siteUpsert() {
  // Replaces the row, for imports; siteAdd is the statement that adds to one.
  static const std::string kSQL = valuesSQL(
      kSiteInsert, kSiteBucketColumns, 1,
      "ON CONFLICT (site_id, step_s, bucket_ns) DO UPDATE SET samples = excluded.samples, "
      "devices = excluded.devices, hashrate_low = excluded.hashrate_low, "
      "hashrate_total = excluded.hashrate_total, hashrate_high = excluded.hashrate_high, "
      "power_low = excluded.power_low, power_total = excluded.power_total, "
      "power_high = excluded.power_high, available_low = excluded.available_low, "
      "available_total = excluded.available_total, available_high = excluded.available_high, "
      "temp_min = excluded.temp_min, temp_max = excluded.temp_max, "
      "temp_sum = excluded.temp_sum, temp_n = excluded.temp_n");
  return kSQL;
}

// What adds one row per step to table's rows: counts and totals add up,
// temperature extremes widen.
std::string addSQL(const std::string& table, std::string_view insert, int columns,
                   std::string_view key) {
  std::string set = "samples = " + table + ".samples + excluded.samples";
  // Plain addition works for these because bindBucketBody binds a number for each of them, 0 when
  // nothing was measured. With a NULL on either side the sum would become NULL.
  for (const char* col :
       {"devices", "hashrate_low", "hashrate_total", "hashrate_high", "power_low", "power_total",
        "power_high", "available_low", "available_total", "available_high", "temp_n"}) {
    set += std::string(", ") + col + " = " + table + "." + col + " + excluded." + col;
  }
  // Temperatures can be NULL on both sides. Comparing with a NULL is not true in SQL, so a sample
  // without temperature falls to ELSE and keeps the stored extreme, while a NULL stored value
  // takes the new one. Stored 40 and new 35 give a minimum of 35.
  set += ", temp_min = CASE WHEN " + table + ".temp_min IS NULL OR excluded.temp_min < " + table +
         ".temp_min THEN excluded.temp_min ELSE " + table + ".temp_min END" +
         ", temp_max = CASE WHEN " + table + ".temp_max IS NULL OR excluded.temp_max > " + table +
         ".temp_max THEN excluded.temp_max ELSE " + table + ".temp_max END" +
         ", temp_sum = CASE WHEN excluded.temp_sum IS NULL THEN " + table + ".temp_sum WHEN " +
         table + ".temp_sum IS NULL THEN excluded.temp_sum ELSE " + table + ".temp_sum + " +
         "excluded.temp_sum END";
  return valuesSQL(insert, columns, static_cast<int>(kSteps),
                   "ON CONFLICT (" + std::string(key) + ") DO UPDATE SET " + set);
}

const std::string& siteAdd() {
  static const std::string kSQL =
      addSQL("site_rollups", kSiteInsert, kSiteBucketColumns, "site_id, step_s, bucket_ns");
  return kSQL;
}

// The fleet's rows take what the sample adds to its site's.
const std::string& fleetAdd() {
  static const std::string kSQL =
      addSQL("fleet_rollups",
             "INSERT INTO fleet_rollups (step_s, bucket_ns, samples, devices, hashrate_low, "
             "hashrate_total, hashrate_high, power_low, power_total, power_high, available_low, "
             "available_total, available_high, temp_min, temp_max, temp_sum, temp_n)",
             kFleetBucketColumns, "step_s, bucket_ns");
  return kSQL;
}

// Sets the fleet's row of a step and bucket to the sum of its sites', after
// a site's row was written as given.
constexpr std::string_view kFleetFromSites =
    "INSERT INTO fleet_rollups (step_s, bucket_ns, samples, devices, hashrate_low, "
    "hashrate_total, hashrate_high, power_low, power_total, power_high, available_low, "
    "available_total, available_high, temp_min, temp_max, temp_sum, temp_n) "
    "SELECT step_s, bucket_ns, SUM(samples), SUM(devices), SUM(hashrate_low), "
    "SUM(hashrate_total), SUM(hashrate_high), SUM(power_low), SUM(power_total), SUM(power_high), "
    "SUM(available_low), SUM(available_total), SUM(available_high), MIN(temp_min), "
    "MAX(temp_max), SUM(temp_sum), SUM(temp_n) FROM site_rollups "
    "WHERE step_s = ?1 AND bucket_ns = ?2 GROUP BY step_s, bucket_ns "
    "ON CONFLICT (step_s, bucket_ns) DO UPDATE SET samples = excluded.samples, "
    "devices = excluded.devices, hashrate_low = excluded.hashrate_low, "
    "hashrate_total = excluded.hashrate_total, hashrate_high = excluded.hashrate_high, "
    "power_low = excluded.power_low, power_total = excluded.power_total, "
    "power_high = excluded.power_high, available_low = excluded.available_low, "
    "available_total = excluded.available_total, available_high = excluded.available_high, "
    "temp_min = excluded.temp_min, temp_max = excluded.temp_max, "
    "temp_sum = excluded.temp_sum, temp_n = excluded.temp_n";

// Binds a device's bucket as row r of a deviceUpsert statement.
void bindDeviceBucket(Stmt& st, int r, std::string_view deviceID, int64_t step, int64_t bucket,
                      const DeviceBucket& b) {
  // Parameters count from 1, so row r's first is o + 1: row 1 has o = 19 and its device id at ?20.
  const int o = r * kDeviceBucketColumns;
  st.bind(o + 1, deviceID).bind(o + 2, step).bind(o + 3, bucket).bind(o + 4, b.samples);
  int i = o + 5;
  // The order must match the INSERT's columns: hashrate takes o + 5 to o + 8, power o + 9 to o +
  // 12, temperature o + 13 to o + 16.
  for (const Acc* a : {&b.hashrate, &b.power, &b.temp}) {
    st.bindReal(i, a->min).bindReal(i + 1, a->max).bindReal(i + 2, optIf(a->n > 0, a->sum));
    st.bind(i + 3, a->n);
    i += 4;
  }
  // The available count has no n column: each sample reports it, so samples serves as its count
  // when the row is read back.
  st.bindReal(o + 17, b.available.min).bindReal(o + 18, b.available.max);
  st.bindReal(o + 19, optIf(b.available.n > 0, b.available.sum));
}

// Binds a site's bucket from its step on, from parameter o + 1.
void bindBucketBody(Stmt& st, int o, int64_t step, int64_t bucket, const SiteBucket& b) {
  // The nine figures below fill o + 5 to o + 13, which is why temperature starts at o + 14.
  st.bind(o + 1, step).bind(o + 2, bucket).bind(o + 3, b.samples).bind(o + 4, b.devices);
  int i = o + 5;
  for (const auto* v : {&b.hashrate, &b.power, &b.available}) {
    for (double x : *v) st.bindReal(i++, x);
  }
  st.bindReal(o + 14, b.temp.min).bindReal(o + 15, b.temp.max);
  st.bindReal(o + 16, optIf(b.temp.n > 0, b.temp.sum)).bind(o + 17, b.temp.n);
}

void bindSiteBucket(Stmt& st, int r, std::string_view siteID, int64_t step, int64_t bucket,
                    const SiteBucket& b) {
  const int o = r * kSiteBucketColumns;
  // The site id takes the row's first parameter, so the body starts one later than it does in a
  // fleet row.
  st.bind(o + 1, siteID);
  bindBucketBody(st, o + 1, step, bucket, b);
}

// The index of step in kStepList.
size_t stepIndex(int64_t step) { return step == kMinuteStep ? 0 : 1; }

// Runs sql (a read of the rows of id's buckets, the step first) and hands
// each row to row with the index of its step.
template <class F>
Error eachBucket(Conn& c, std::string_view sql, std::string_view id,
                 const std::array<int64_t, kSteps>& buckets, F row) {
  // sql must use ?1 for the id, ?2 and ?3 for the first step and its bucket, ?4 and ?5 for the
  // second, and select step_s as column 0. A bucket without a row gives no call to row.
  Stmt st = c.query(sql);
  st.bind(1, id).bind(2, kStepList[0]).bind(3, buckets[0]);
  st.bind(4, kStepList[1]).bind(5, buckets[1]);
  Stmt::Step s;
  while ((s = st.step()) == Stmt::Step::Row) row(st, stepIndex(st.int64(0)));
  // Rows handed over before a failure stay with the caller, so the result must be dropped on an
  // error.
  return s == Stmt::Step::Failed ? Error(codes::kUnavailable) : Error();
}

// Reads the device's buckets of the sample, one per step (empty when new).
Error readDeviceBuckets(Conn& c, std::string_view deviceID,
                        const std::array<int64_t, kSteps>& buckets,
                        std::array<DeviceBucket, kSteps>& out) {
  // Cleared first because a missing row is never visited; its samples then stay 0, the mark of a
  // new bucket.
  out = {};
  return eachBucket(
      c,
      "SELECT step_s, samples, hashrate_min, hashrate_max, hashrate_sum, hashrate_n, power_min, "
      "power_max, power_sum, power_n, temp_min, temp_max, temp_sum, temp_n, available_min, "
      "available_max, available_sum FROM device_rollups WHERE device_id = ?1 AND "
      "((step_s = ?2 AND bucket_ns = ?3) OR (step_s = ?4 AND bucket_ns = ?5))",
      deviceID, buckets, [&](const Stmt& st, size_t k) {
        DeviceBucket& b = out[k];
        b.samples = st.int64(1);
        b.hashrate = readAcc(st, 2, true);
        b.power = readAcc(st, 6, true);
        b.temp = readAcc(st, 10, true);
        b.available = readAcc(st, 14, false);
        // Restores the count that has no column, so that mean() and the next add work on the right
        // number.
        b.available.n = b.samples;
      });
}

// Adds the sample to its device's buckets and its site's, a minute and an
// hour each: two reads and two writes whatever the number of steps.
Error addToRollups(Conn& c, std::string_view deviceID, std::string_view siteID,
                   const SampleFigures& f, int64_t placedNs) {
  std::array<int64_t, kSteps> buckets{};
  for (size_t k = 0; k < kSteps; ++k) {
    const int64_t stepNs = kStepList[k] * kNanosPerSecond;
    // Rounds down to the start of the step: with a step of 60 seconds, second 90 falls in the
    // bucket starting at 60.
    buckets[k] = placedNs / stepNs * stepNs;
    // Integer division rounds towards zero, so an instant before the epoch would land in the
    // bucket after it. Second -30 first gives 0 and is moved back to -60; an exact multiple stays
    // where it is.
    if (placedNs < 0 && placedNs % stepNs != 0) buckets[k] -= stepNs;
  }
  std::array<DeviceBucket, kSteps> before, after;
  // What the sample adds to its site's buckets: the change of its device's
  // minimum, mean and maximum, so the site's row is never read here.
  std::array<SiteBucket, kSteps> site{};
  // Must come before the device row is overwritten below, as the site's change is worked out from
  // the old bucket.
  if (Error err = readDeviceBuckets(c, deviceID, buckets, before)) return err;
  after = before;
  for (size_t k = 0; k < kSteps; ++k) {
    DeviceBucket& a = after[k];
    ++a.samples;
    a.hashrate.add(f.hashrateTH);
    a.power.add(f.powerW);
    a.temp.add(f.tempMax);
    a.available.add(static_cast<double>(f.available));
    SiteBucket& s = site[k];
    ++s.samples;
    // A device counts once per bucket, on its first sample there; the minute and the hour are
    // judged apart.
    if (before[k].samples == 0) ++s.devices;
    // A device at 100 that now reports 110 goes from low, mean and high of 100, 100, 100 to 100,
    // 105, 110, so its site gains 0, 5 and 10. A reading of 90 instead would change them by -10,
    // -5 and 0.
    const std::pair<std::array<double, 3>*, std::pair<const Acc*, const Acc*>> totals[] = {
        {&s.hashrate, {&before[k].hashrate, &a.hashrate}},
        {&s.power, {&before[k].power, &a.power}},
        {&s.available, {&before[k].available, &a.available}}};
    for (const auto& [v, accs] : totals) {
      const auto& [old, now] = accs;
      (*v)[0] += now->low() - old->low();
      (*v)[1] += now->mean() - old->mean();
      (*v)[2] += now->high() - old->high();
    }
    // Temperatures are not added up across devices: the site's extremes and sum run over the
    // samples themselves, so the sample is merged directly.
    s.temp.add(f.tempMax);
  }
  {
    // Writes the extended buckets whole, unlike the two statements after it, which add the change
    // in site.
    Stmt st = c.query(deviceUpsert(kSteps));
    for (size_t k = 0; k < kSteps; ++k) {
      bindDeviceBucket(st, static_cast<int>(k), deviceID, kStepList[k], buckets[k], after[k]);
    }
    if (Error err = st.run()) return err;
  }
  {
    Stmt st = c.query(siteAdd());
    for (size_t k = 0; k < kSteps; ++k) {
      bindSiteBucket(st, static_cast<int>(k), siteID, kStepList[k], buckets[k], site[k]);
    }
    if (Error err = st.run()) return err;
  }
  // The same change goes to the fleet, which keeps its rows the sum of the sites' without reading
  // them.
  Stmt st = c.query(fleetAdd());
  for (size_t k = 0; k < kSteps; ++k) {
    bindBucketBody(st, static_cast<int>(k) * kFleetBucketColumns, kStepList[k], buckets[k],
                   site[k]);
  }
  return st.run();
}

}  // namespace

int64_t placeSample(const Time& at, int64_t receivedNs, bool& skewed) {
  int64_t atNs = 0;
  // Holds until the sample's own instant is accepted; both early returns fall back on the time of
  // receipt and leave it true.
  skewed = true;
  if (!toNanos(at, atNs)) return receivedNs;
  // Both bounds are inclusive. Without the upper one, a clock running far ahead would hold the
  // newest place in device_fleet against later samples, as deriveSample compares placed instants.
  if (atNs < receivedNs - kMaxSampleAge.count() || atNs > receivedNs + kMaxSampleAhead.count()) {
    return receivedNs;
  }
  skewed = false;
  return atNs;
}

std::string minerKey(const protocol::Metric& m, size_t position) {
  // The first identity present wins, and the prefix keeps a serial "7" apart from an id "7". A
  // serial in conflict is passed over because it can't tell miners apart. The position is the last
  // resort, and such a key changes when the miner moves in the list.
  if (!m.Serial.empty() && !m.SerialConflict) return "serial:" + m.Serial;
  if (!m.MAC.empty()) return "mac:" + m.MAC;
  if (!m.ID.empty()) return "id:" + m.ID;
  if (!m.Address.empty()) return "address:" + m.Address;
  return "position:" + std::to_string(position);
}

SampleFigures figuresOf(const protocol::Telemetry& t, int64_t receivedNs) {
  SampleFigures f;
  f.placed = fromNanos(placeSample(t.At, receivedNs, f.skewed));
  // Without a miner list the counts stay 0 and the figures absent, but the sample is still placed
  // in time.
  if (!t.Miners) return f;
  Acc hashrate, power, temp;
  for (const protocol::Metric& m : *t.Miners) {
    // Counts the miner whatever its readings are worth; an unusable one is only left out of the
    // sums below.
    ++f.miners;
    if (m.Available) ++f.available;
    if (!m.Error.empty()) ++f.errors;
    hashrate.add(usable(m.HashrateTH));
    power.add(usable(m.PowerWatts));
    temp.add(usable(m.Temperature));
  }
  // No usable reading leaves the figure absent rather than 0. Hashrate and power add up over the
  // miners; for temperature, miners at 60 and 80 give a maximum of 80 and a mean of 70, and a
  // third without a reading changes neither.
  f.hashrateTH = optIf(hashrate.n > 0, hashrate.sum);
  f.powerW = optIf(power.n > 0, power.sum);
  f.tempMax = temp.max;
  f.tempMean = optIf(temp.n > 0, temp.mean());
  return f;
}

Error claimSample(Conn& c, int64_t sampleID, const SampleFigures& f, bool& claimed) {
  int64_t placedNs = 0;
  (void)toNanos(f.placed, placedNs);  // placeSample gave a representable instant
  // The guard on placed_ns makes a sample count once, whoever derives it.
  Stmt st = c.query(
      "UPDATE samples SET placed_ns = ?2, skewed = ?3, miners = ?4, available = ?5, "
      "errors = ?6, hashrate_th = ?7, power_w = ?8, temp_max = ?9, temp_mean = ?10 "
      "WHERE id = ?1 AND placed_ns IS NULL");
  st.bind(1, sampleID).bind(2, placedNs).bind(3, int64_t{f.skewed}).bind(4, f.miners);
  st.bind(5, f.available).bind(6, f.errors).bindReal(7, f.hashrateTH).bindReal(8, f.powerW);
  st.bindReal(9, f.tempMax).bindReal(10, f.tempMean);
  if (Error err = st.run()) return err;
  // Has to be read before another statement runs on c. It is false when the sample was already
  // placed or the id matches no row; then deriveSample must not follow, or the sample would be
  // added to the rollups twice.
  claimed = c.changes() == 1;
  return Error();
}

Error deriveSample(Conn& c, int64_t sampleID, std::string_view deviceID, std::string_view siteID,
                   const protocol::Telemetry& t, const SampleFigures& f, int64_t receivedNs,
                   const StatusOptions& counted) {
  int64_t placedNs = 0;
  (void)toNanos(f.placed, placedNs);
  // A null pointer stands for a sample without a miner list, kept distinct from a list that is
  // empty.
  const std::vector<protocol::Metric>* miners = t.Miners ? &*t.Miners : nullptr;
  MinerCounts n;
  // Runs first because the device's row below stores the counts it returns in n.
  if (Error err = deriveMinerStates(c, deviceID, sampleID, placedNs, miners, counted, n)) {
    return err;
  }
  {
    // The newest sample's columns follow it; the counts are as of the
    // newest sample whichever this one is.
    static const std::string kSQL = [] {
      std::string s =
          "INSERT INTO device_fleet (device_id, last_sample_id, last_sample_ns, "
          "last_received_ns, skewed_samples, hashrate_th, power_w, temp_max, counted_offline_ns, "
          "counted_hot_at, counted_degraded_below, miners_kept, miners_down, miners_conflict, "
          "miners_hot, miners_degraded) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
          "?12, ?13, ?14, ?15, ?16) ON CONFLICT (device_id) DO UPDATE SET ";
      // These follow the sample with the latest placed instant: one placed at 100 that arrives
      // after one at 200 changes none of them, and on a tie the one being derived wins. The
      // right-hand sides see the row as it was before the update, so the order of the columns
      // doesn't matter.
      for (const char* col :
           {"last_sample_id", "hashrate_th", "power_w", "temp_max", "last_sample_ns"}) {
        s += std::string(col) +
             " = CASE WHEN excluded.last_sample_ns >= device_fleet.last_sample_ns "
             "THEN excluded." +
             col + " ELSE device_fleet." + col + " END, ";
      }
      // Replaced even by a late sample, counts and thresholds together, so a reader can tell which
      // options the counts were made with.
      for (const char* col :
           {"counted_offline_ns", "counted_hot_at", "counted_degraded_below", "miners_kept",
            "miners_down", "miners_conflict", "miners_hot", "miners_degraded"}) {
        s += std::string(col) + " = excluded." + col + ", ";
      }
      // Receipt time only moves forward, whatever order samples are derived in, and the skewed
      // count grows by 0 or 1.
      return s +
             "last_received_ns = CASE WHEN excluded.last_received_ns > "
             "device_fleet.last_received_ns THEN excluded.last_received_ns ELSE "
             "device_fleet.last_received_ns END, "
             "skewed_samples = device_fleet.skewed_samples + excluded.skewed_samples";
    }();
    Stmt st = c.query(kSQL);
    st.bind(1, deviceID).bind(2, sampleID).bind(3, placedNs).bind(4, receivedNs);
    st.bind(5, int64_t{f.skewed}).bindReal(6, f.hashrateTH).bindReal(7, f.powerW);
    st.bindReal(8, f.tempMax).bind(9, static_cast<int64_t>(counted.offlineAfter.count()));
    st.bindReal(10, counted.hotAt).bindReal(11, counted.degradedBelow).bind(12, n.kept);
    st.bind(13, n.down).bind(14, n.serialConflict).bind(15, n.hot).bind(16, n.degraded);
    if (Error err = st.run()) return err;
  }
  return addToRollups(c, deviceID, siteID, f, placedNs);
}

Error writeRollup(Conn& c, const RollupImport& r) {
  int64_t atNs = 0;
  // The instant is used as the bucket's start without rounding, so it has to lie on a step
  // boundary to meet the rows addToRollups writes.
  if (!toNanos(r.at, atNs)) return c.fail("rollup instant out of range");
  const RollupPoint& p = r.point;
  if (r.subject == RollupSubject::Device) {
    DeviceBucket b;
    b.samples = p.samples;
    const std::pair<Acc*, const std::optional<Stat>*> parts[] = {{&b.hashrate, &p.hashrateTH},
                                                                 {&b.power, &p.powerW},
                                                                 {&b.temp, &p.temperature},
                                                                 {&b.available, &p.available}};
    for (const auto& [acc, stat] : parts) {
      // Leaves the Acc empty, which is stored as NULL; a point without samples has no mean to
      // weigh.
      if (!*stat || p.samples <= 0) continue;
      acc->min = (*stat)->min;
      acc->max = (*stat)->max;
      acc->n = p.samples;
      // A point carries a mean but no sum, so the sum is rebuilt: a mean of 95 over 12 samples is
      // stored as 1140. Later samples can then be added and mean() still gives 95 until they are.
      acc->sum = (*stat)->mean * static_cast<double>(p.samples);
    }
    Stmt st = c.query(deviceUpsert(1));
    bindDeviceBucket(st, 0, r.id, r.stepSeconds, atNs, b);
    // A device's import stops here and leaves its site's and the fleet's rows untouched.
    return st.run();
  }
  SiteBucket b;
  b.samples = p.samples;
  b.devices = p.devices;
  const std::pair<std::array<double, 3>*, const std::optional<Stat>*> parts[] = {
      {&b.hashrate, &p.hashrateTH}, {&b.power, &p.powerW}, {&b.available, &p.available}};
  for (const auto& [v, stat] : parts) {
    // A site's stat already holds totals over its devices, so it goes in as low, total and high
    // without weighting; an absent one leaves zeros, as those columns are added up and not left
    // NULL.
    if (*stat) *v = {(*stat)->min, (*stat)->mean, (*stat)->max};
  }
  if (p.temperature && p.samples > 0) {
    b.temp.min = p.temperature->min;
    b.temp.max = p.temperature->max;
    b.temp.n = p.samples;
    b.temp.sum = p.temperature->mean * static_cast<double>(p.samples);
  }
  {
    Stmt st = c.query(siteUpsert());
    bindSiteBucket(st, 0, r.id, r.stepSeconds, atNs, b);
    if (Error err = st.run()) return err;
  }
  // The site's row was replaced, not added to, so there is no change to pass on. Summing all sites
  // again, once the site's row is written, lets the same import run twice with the same result.
  Stmt st = c.query(kFleetFromSites);
  st.bind(1, r.stepSeconds).bind(2, atNs);
  return st.run();
}

void minerFromRow(const Stmt& st, MinerState& m) {
  // The query must select its columns in exactly this order, from the key at 0 to the average
  // hashrate at 18.
  for (auto [col, field] : {std::pair{0, &m.key},
                            {1, &m.id},
                            {2, &m.address},
                            {3, &m.model},
                            {4, &m.firmware},
                            {5, &m.serial},
                            {6, &m.mac},
                            {7, &m.error}}) {
    *field = st.text(col);
  }
  m.serialConflict = st.int64(8) != 0;
  m.available = st.int64(9) != 0;
  m.hashrateTH = st.optReal(10);
  m.powerW = st.optReal(11);
  m.temperature = st.optReal(12);
  // A NULL leaves the field as the caller passed it, so m should be a fresh MinerState for each
  // row.
  if (!st.isNull(13)) m.uptimeSeconds = st.int64(13);
  m.sampleID = st.int64(14);
  m.readingAt = fromNanos(st.int64(15));
  m.firstSeen = fromNanos(st.int64(16));
  m.lastSeen = fromNanos(st.int64(17));
  m.hashrateAverage = st.optReal(18);
}

}  // namespace qx::registry
