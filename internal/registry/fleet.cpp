#include "internal/registry/fleet.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "internal/registry/nanos.h"

namespace qx::registry {
namespace {

// A reading that counts: finite and within kMaxReading.
std::optional<double> usable(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v) || std::fabs(*v) > kMaxReading) return std::nullopt;
  return v;
}

// min, max, sum and count of what was added.
struct Acc {
  std::optional<double> min, max;
  double sum = 0;
  int64_t n = 0;

  void add(const std::optional<double>& v) {
    if (!v) return;
    min = min ? std::min(*min, *v) : *v;
    max = max ? std::max(*max, *v) : *v;
    sum += *v;
    ++n;
  }
  // What a device adds to its site's low, total and high.
  double low() const { return min.value_or(0); }
  double mean() const { return n > 0 ? sum / static_cast<double>(n) : 0; }
  double high() const { return max.value_or(0); }
};

// Reads columns first.. as min, max, sum, count.
Acc readAcc(const Stmt& st, int first, bool withCount) {
  Acc a;
  a.min = st.optReal(first);
  a.max = st.optReal(first + 1);
  a.sum = st.isNull(first + 2) ? 0 : st.real(first + 2);
  if (withCount) a.n = st.int64(first + 3);
  return a;
}

std::optional<double> optIf(bool present, double v) {
  if (!present) return std::nullopt;
  return v;
}

// One device's bucket.
struct DeviceBucket {
  int64_t samples = 0;
  Acc hashrate, power, temp, available;
};

// One site's bucket.
struct SiteBucket {
  int64_t samples = 0, devices = 0;
  std::array<double, 3> hashrate{}, power{}, available{};  // low, total, high
  Acc temp;
};

Error readDeviceBucket(Conn& c, std::string_view deviceID, int64_t step, int64_t bucket,
                       DeviceBucket& out) {
  Stmt st = c.query(
      "SELECT samples, hashrate_min, hashrate_max, hashrate_sum, hashrate_n, power_min, "
      "power_max, power_sum, power_n, temp_min, temp_max, temp_sum, temp_n, available_min, "
      "available_max, available_sum FROM device_rollups "
      "WHERE device_id = ?1 AND step_s = ?2 AND bucket_ns = ?3");
  st.bind(1, deviceID).bind(2, step).bind(3, bucket);
  const Stmt::Step s = st.step();
  if (s == Stmt::Step::Failed) return Error(codes::kUnavailable);
  out = DeviceBucket();
  if (s == Stmt::Step::Row) {
    out.samples = st.int64(0);
    out.hashrate = readAcc(st, 1, true);
    out.power = readAcc(st, 5, true);
    out.temp = readAcc(st, 9, true);
    out.available = readAcc(st, 13, false);
    out.available.n = out.samples;
  }
  return Error();
}

Error writeDeviceBucket(Conn& c, std::string_view deviceID, int64_t step, int64_t bucket,
                        const DeviceBucket& b) {
  Stmt st = c.query(
      "INSERT INTO device_rollups (device_id, step_s, bucket_ns, samples, hashrate_min, "
      "hashrate_max, hashrate_sum, hashrate_n, power_min, power_max, power_sum, power_n, "
      "temp_min, temp_max, temp_sum, temp_n, available_min, available_max, available_sum) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
      "?19) ON CONFLICT (device_id, step_s, bucket_ns) DO UPDATE SET samples = excluded.samples, "
      "hashrate_min = excluded.hashrate_min, hashrate_max = excluded.hashrate_max, "
      "hashrate_sum = excluded.hashrate_sum, hashrate_n = excluded.hashrate_n, "
      "power_min = excluded.power_min, power_max = excluded.power_max, "
      "power_sum = excluded.power_sum, power_n = excluded.power_n, "
      "temp_min = excluded.temp_min, temp_max = excluded.temp_max, "
      "temp_sum = excluded.temp_sum, temp_n = excluded.temp_n, "
      "available_min = excluded.available_min, available_max = excluded.available_max, "
      "available_sum = excluded.available_sum");
  st.bind(1, deviceID).bind(2, step).bind(3, bucket).bind(4, b.samples);
  int i = 5;
  for (const Acc* a : {&b.hashrate, &b.power, &b.temp}) {
    st.bindReal(i, a->min).bindReal(i + 1, a->max).bindReal(i + 2, optIf(a->n > 0, a->sum));
    st.bind(i + 3, a->n);
    i += 4;
  }
  st.bindReal(17, b.available.min).bindReal(18, b.available.max);
  st.bindReal(19, optIf(b.available.n > 0, b.available.sum));
  return st.run();
}

Error readSiteBucket(Conn& c, std::string_view siteID, int64_t step, int64_t bucket,
                     SiteBucket& out) {
  Stmt st = c.query(
      "SELECT samples, devices, hashrate_low, hashrate_total, hashrate_high, power_low, "
      "power_total, power_high, available_low, available_total, available_high, temp_min, "
      "temp_max, temp_sum, temp_n FROM site_rollups "
      "WHERE site_id = ?1 AND step_s = ?2 AND bucket_ns = ?3");
  st.bind(1, siteID).bind(2, step).bind(3, bucket);
  const Stmt::Step s = st.step();
  if (s == Stmt::Step::Failed) return Error(codes::kUnavailable);
  out = SiteBucket();
  if (s == Stmt::Step::Row) {
    out.samples = st.int64(0);
    out.devices = st.int64(1);
    int col = 2;
    for (auto* v : {&out.hashrate, &out.power, &out.available}) {
      for (double& x : *v) x = st.real(col++);
    }
    out.temp = readAcc(st, 11, true);
  }
  return Error();
}

Error writeSiteBucket(Conn& c, std::string_view siteID, int64_t step, int64_t bucket,
                      const SiteBucket& b) {
  Stmt st = c.query(
      "INSERT INTO site_rollups (site_id, step_s, bucket_ns, samples, devices, hashrate_low, "
      "hashrate_total, hashrate_high, power_low, power_total, power_high, available_low, "
      "available_total, available_high, temp_min, temp_max, temp_sum, temp_n) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) "
      "ON CONFLICT (site_id, step_s, bucket_ns) DO UPDATE SET samples = excluded.samples, "
      "devices = excluded.devices, hashrate_low = excluded.hashrate_low, "
      "hashrate_total = excluded.hashrate_total, hashrate_high = excluded.hashrate_high, "
      "power_low = excluded.power_low, power_total = excluded.power_total, "
      "power_high = excluded.power_high, available_low = excluded.available_low, "
      "available_total = excluded.available_total, available_high = excluded.available_high, "
      "temp_min = excluded.temp_min, temp_max = excluded.temp_max, "
      "temp_sum = excluded.temp_sum, temp_n = excluded.temp_n");
  st.bind(1, siteID).bind(2, step).bind(3, bucket).bind(4, b.samples).bind(5, b.devices);
  int i = 6;
  for (const auto* v : {&b.hashrate, &b.power, &b.available}) {
    for (double x : *v) st.bindReal(i++, x);
  }
  st.bindReal(15, b.temp.min).bindReal(16, b.temp.max);
  st.bindReal(17, optIf(b.temp.n > 0, b.temp.sum)).bind(18, b.temp.n);
  return st.run();
}

// Adds the sample to its device's bucket and its site's.
Error addToRollups(Conn& c, std::string_view deviceID, std::string_view siteID, int64_t step,
                   const SampleFigures& f, int64_t placedNs) {
  const int64_t stepNs = step * kNanosPerSecond;
  int64_t bucket = placedNs / stepNs * stepNs;
  if (placedNs < 0 && placedNs % stepNs != 0) bucket -= stepNs;
  DeviceBucket before, after;
  if (Error err = readDeviceBucket(c, deviceID, step, bucket, before)) return err;
  after = before;
  ++after.samples;
  after.hashrate.add(f.hashrateTH);
  after.power.add(f.powerW);
  after.temp.add(f.tempMax);
  after.available.add(static_cast<double>(f.available));
  if (Error err = writeDeviceBucket(c, deviceID, step, bucket, after)) return err;

  SiteBucket site;
  if (Error err = readSiteBucket(c, siteID, step, bucket, site)) return err;
  ++site.samples;
  if (before.samples == 0) ++site.devices;
  const std::pair<std::array<double, 3>*, std::pair<const Acc*, const Acc*>> totals[] = {
      {&site.hashrate, {&before.hashrate, &after.hashrate}},
      {&site.power, {&before.power, &after.power}},
      {&site.available, {&before.available, &after.available}}};
  for (const auto& [v, accs] : totals) {
    const auto& [old, now] = accs;
    (*v)[0] += now->low() - old->low();
    (*v)[1] += now->mean() - old->mean();
    (*v)[2] += now->high() - old->high();
  }
  site.temp.add(f.tempMax);
  return writeSiteBucket(c, siteID, step, bucket, site);
}

// What the miners table holds of a miner before the sample.
struct KnownMiner {
  int64_t readingNs = 0, firstSeenNs = 0;
  std::optional<double> average;
};

// The columns of one miner row, and the statement that writes n of them.
constexpr int kMinerColumns = 20;
constexpr std::array<int, 4> kMinerChunks = {64, 16, 4, 1};

const std::string& minerUpsert(size_t chunk) {
  static const std::array<std::string, kMinerChunks.size()> sql = [] {
    std::array<std::string, kMinerChunks.size()> out;
    for (size_t k = 0; k < kMinerChunks.size(); ++k) {
      std::string& s = out[k];
      s = "INSERT INTO miners (device_id, miner_key, miner_id, address, model, firmware, serial, "
          "mac, serial_conflict, available, error, hashrate_th, power_w, temperature, uptime_s, "
          "sample_id, reading_ns, first_seen_ns, last_seen_ns, hashrate_avg) VALUES ";
      for (int r = 0; r < kMinerChunks[k]; ++r) {
        s += r == 0 ? "(" : ", (";
        for (int col = 1; col <= kMinerColumns; ++col) {
          if (col > 1) s += ", ";
          s += "?" + std::to_string(r * kMinerColumns + col);
        }
        s += ")";
      }
      s += " ON CONFLICT (device_id, miner_key) DO UPDATE SET miner_id = excluded.miner_id, "
           "address = excluded.address, model = excluded.model, firmware = excluded.firmware, "
           "serial = excluded.serial, mac = excluded.mac, "
           "serial_conflict = excluded.serial_conflict, available = excluded.available, "
           "error = excluded.error, hashrate_th = excluded.hashrate_th, "
           "power_w = excluded.power_w, temperature = excluded.temperature, "
           "uptime_s = excluded.uptime_s, sample_id = excluded.sample_id, "
           "reading_ns = excluded.reading_ns, first_seen_ns = excluded.first_seen_ns, "
           "last_seen_ns = excluded.last_seen_ns, hashrate_avg = excluded.hashrate_avg";
    }
    return out;
  }();
  return sql[chunk];
}

// One miner's new row.
struct MinerRow {
  const protocol::Metric* m = nullptr;
  std::string key;
  std::optional<double> hashrate, average;
  int64_t firstSeenNs = 0;
};

Error writeMiners(Conn& c, std::string_view deviceID, int64_t sampleID, int64_t placedNs,
                  const std::vector<MinerRow>& rows) {
  size_t at = 0;
  for (size_t k = 0; k < kMinerChunks.size(); ++k) {
    const auto n = static_cast<size_t>(kMinerChunks[k]);
    while (rows.size() - at >= n) {
      Stmt st = c.query(minerUpsert(k));
      for (size_t r = 0; r < n; ++r) {
        const MinerRow& row = rows[at + r];
        const protocol::Metric& m = *row.m;
        const int b = static_cast<int>(r) * kMinerColumns;
        std::optional<double> uptime;
        if (m.UptimeSeconds)
          uptime = static_cast<double>(std::min<uint64_t>(*m.UptimeSeconds, 1ull << 53));
        st.bind(b + 1, deviceID).bind(b + 2, row.key).bind(b + 3, m.ID).bind(b + 4, m.Address);
        st.bind(b + 5, m.Model).bind(b + 6, m.Firmware).bind(b + 7, m.Serial).bind(b + 8, m.MAC);
        st.bind(b + 9, int64_t{m.SerialConflict}).bind(b + 10, int64_t{m.Available});
        st.bind(b + 11, m.Error).bindReal(b + 12, row.hashrate);
        st.bindReal(b + 13, usable(m.PowerWatts)).bindReal(b + 14, usable(m.Temperature));
        st.bindReal(b + 15, uptime).bind(b + 16, sampleID).bind(b + 17, placedNs);
        st.bind(b + 18, row.firstSeenNs).bind(b + 19, placedNs).bindReal(b + 20, row.average);
      }
      if (Error err = st.run()) return err;
      at += n;
    }
  }
  return Error();
}

Error deriveMiners(Conn& c, std::string_view deviceID, int64_t sampleID, int64_t placedNs,
                   const std::vector<protocol::Metric>& miners) {
  if (miners.empty()) return Error();
  std::unordered_map<std::string, KnownMiner> known;
  {
    Stmt st = c.query(
        "SELECT miner_key, reading_ns, first_seen_ns, hashrate_avg FROM miners "
        "WHERE device_id = ?1");
    st.bind(1, deviceID);
    Stmt::Step s;
    while ((s = st.step()) == Stmt::Step::Row) {
      known.emplace(std::string(st.text(0)), KnownMiner{st.int64(1), st.int64(2), st.optReal(3)});
    }
    if (s == Stmt::Step::Failed) return Error(codes::kUnavailable);
  }
  const double span = static_cast<double>(kHashrateAverageSpan.count());
  std::unordered_map<std::string, int> seen;
  std::vector<MinerRow> rows;
  rows.reserve(miners.size());
  for (size_t i = 0; i < miners.size(); ++i) {
    MinerRow row;
    row.m = &miners[i];
    row.key = minerKey(miners[i], i);
    // Two miners of one sample that look alike (the same MAC, say) stay two.
    if (const int n = ++seen[row.key]; n > 1) row.key += "/" + std::to_string(n);
    row.hashrate = usable(miners[i].HashrateTH);
    row.firstSeenNs = placedNs;
    row.average = row.hashrate;
    if (auto it = known.find(row.key); it != known.end()) {
      const KnownMiner& k = it->second;
      if (k.readingNs > placedNs) {
        // A late sample: the newer reading stays; only the first sighting
        // may move back.
        Stmt st = c.query(
            "UPDATE miners SET first_seen_ns = ?3 "
            "WHERE device_id = ?1 AND miner_key = ?2 AND first_seen_ns > ?3");
        st.bind(1, deviceID).bind(2, row.key).bind(3, placedNs);
        if (Error err = st.run()) return err;
        continue;
      }
      row.firstSeenNs = std::min(k.firstSeenNs, placedNs);
      if (!row.hashrate) {
        row.average = k.average;
      } else if (k.average) {
        const double dt = static_cast<double>(placedNs - k.readingNs);
        row.average = *k.average + (*row.hashrate - *k.average) * (dt / (span + dt));
      }
    }
    rows.push_back(std::move(row));
  }
  return writeMiners(c, deviceID, sampleID, placedNs, rows);
}

}  // namespace

int64_t placeSample(const Time& at, int64_t receivedNs, bool& skewed) {
  int64_t atNs = 0;
  skewed = true;
  if (!toNanos(at, atNs)) return receivedNs;
  if (atNs < receivedNs - kMaxSampleAge.count() || atNs > receivedNs + kMaxSampleAhead.count()) {
    return receivedNs;
  }
  skewed = false;
  return atNs;
}

std::string minerKey(const protocol::Metric& m, size_t position) {
  if (!m.Serial.empty() && !m.SerialConflict) return "serial:" + m.Serial;
  if (!m.MAC.empty()) return "mac:" + m.MAC;
  if (!m.ID.empty()) return "id:" + m.ID;
  if (!m.Address.empty()) return "address:" + m.Address;
  return "position:" + std::to_string(position);
}

SampleFigures figuresOf(const protocol::Telemetry& t, int64_t receivedNs) {
  SampleFigures f;
  f.placed = fromNanos(placeSample(t.At, receivedNs, f.skewed));
  if (!t.Miners) return f;
  Acc hashrate, power, temp;
  for (const protocol::Metric& m : *t.Miners) {
    ++f.miners;
    if (m.Available) ++f.available;
    if (!m.Error.empty()) ++f.errors;
    hashrate.add(usable(m.HashrateTH));
    power.add(usable(m.PowerWatts));
    temp.add(usable(m.Temperature));
  }
  f.hashrateTH = optIf(hashrate.n > 0, hashrate.sum);
  f.powerW = optIf(power.n > 0, power.sum);
  f.tempMax = temp.max;
  f.tempMean = optIf(temp.n > 0, temp.mean());
  return f;
}

Error deriveSample(Conn& c, int64_t sampleID, std::string_view deviceID, std::string_view siteID,
                   const protocol::Telemetry& t, int64_t receivedNs) {
  const SampleFigures f = figuresOf(t, receivedNs);
  int64_t placedNs = 0;
  (void)toNanos(f.placed, placedNs);  // placeSample gave a representable instant
  {
    // The guard on placed_ns makes a sample count once, whoever derives it.
    Stmt st = c.query(
        "UPDATE samples SET placed_ns = ?2, skewed = ?3, miners = ?4, available = ?5, "
        "errors = ?6, hashrate_th = ?7, power_w = ?8, temp_max = ?9, temp_mean = ?10 "
        "WHERE id = ?1 AND placed_ns IS NULL");
    st.bind(1, sampleID).bind(2, placedNs).bind(3, int64_t{f.skewed}).bind(4, f.miners);
    st.bind(5, f.available).bind(6, f.errors).bindReal(7, f.hashrateTH).bindReal(8, f.powerW);
    st.bindReal(9, f.tempMax).bindReal(10, f.tempMean);
    if (Error err = st.run()) return err;
    if (c.changes() != 1) return Error();
  }
  {
    Stmt st = c.query(
        "INSERT INTO device_fleet (device_id, last_sample_id, last_sample_ns, last_received_ns, "
        "skewed_samples) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (device_id) DO UPDATE SET "
        "last_sample_id = CASE WHEN excluded.last_sample_ns >= device_fleet.last_sample_ns "
        "THEN excluded.last_sample_id ELSE device_fleet.last_sample_id END, "
        "last_sample_ns = CASE WHEN excluded.last_sample_ns >= device_fleet.last_sample_ns "
        "THEN excluded.last_sample_ns ELSE device_fleet.last_sample_ns END, "
        "last_received_ns = CASE WHEN excluded.last_received_ns > device_fleet.last_received_ns "
        "THEN excluded.last_received_ns ELSE device_fleet.last_received_ns END, "
        "skewed_samples = device_fleet.skewed_samples + excluded.skewed_samples");
    st.bind(1, deviceID).bind(2, sampleID).bind(3, placedNs).bind(4, receivedNs);
    st.bind(5, int64_t{f.skewed});
    if (Error err = st.run()) return err;
  }
  if (t.Miners) {
    if (Error err = deriveMiners(c, deviceID, sampleID, placedNs, *t.Miners)) return err;
  }
  for (const int64_t step : {kMinuteStep, kHourStep}) {
    if (Error err = addToRollups(c, deviceID, siteID, step, f, placedNs)) return err;
  }
  return Error();
}

Error writeRollup(Conn& c, const RollupImport& r) {
  int64_t atNs = 0;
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
      if (!*stat || p.samples <= 0) continue;
      acc->min = (*stat)->min;
      acc->max = (*stat)->max;
      acc->n = p.samples;
      acc->sum = (*stat)->mean * static_cast<double>(p.samples);
    }
    return writeDeviceBucket(c, r.id, r.stepSeconds, atNs, b);
  }
  SiteBucket b;
  b.samples = p.samples;
  b.devices = p.devices;
  const std::pair<std::array<double, 3>*, const std::optional<Stat>*> parts[] = {
      {&b.hashrate, &p.hashrateTH}, {&b.power, &p.powerW}, {&b.available, &p.available}};
  for (const auto& [v, stat] : parts) {
    if (*stat) *v = {(*stat)->min, (*stat)->mean, (*stat)->max};
  }
  if (p.temperature && p.samples > 0) {
    b.temp.min = p.temperature->min;
    b.temp.max = p.temperature->max;
    b.temp.n = p.samples;
    b.temp.sum = p.temperature->mean * static_cast<double>(p.samples);
  }
  return writeSiteBucket(c, r.id, r.stepSeconds, atNs, b);
}

}  // namespace qx::registry
