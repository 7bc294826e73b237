// Writes a synthetic fleet into a registry database, through the store, for
// the benchmarks and tests of what reads the fleet data:
//   - sites, and devices enrolled at them in turn;
//   - per device, its miners in two samples (two minutes ago and now) with
//     readings that drift from miner to miner and sample to sample; some
//     miners are down (unavailable, with a read error), some hot, some
//     degraded (well under their own average), a few in a serial conflict;
//   - a history of rollups per device and per site: an hour each for the
//     given days, a minute each for the last 24 hours, written in batches of
//     one transaction each before the samples add to the newest buckets.
//
//   fleet_generator -db DB [-devices 2000] [-miners 50] [-days 30] [-sites 20]
//
// DB is a SQLite path or a PostgreSQL URL or connection string, made when
// missing; a progress line goes to standard error every few seconds.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/base64/base64.h"
#include "internal/registry/store.h"

namespace {

using namespace qx;
using namespace qx::registry;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string db;
  int devices = 2000, miners = 50, days = 30, sites = 20;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* v = argv[i + 1];
    if (name == "-db") {
      o.db = v;
    } else if (name == "-devices") {
      o.devices = std::atoi(v);
    } else if (name == "-miners") {
      o.miners = std::atoi(v);
    } else if (name == "-days") {
      o.days = std::atoi(v);
    } else if (name == "-sites") {
      o.sites = std::atoi(v);
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !o.db.empty() && o.devices > 0 && o.miners > 0 && o.days >= 1 &&
         o.sites > 0;
}

// A repeatable number in [0, 1) from a few integers.
double unit(uint64_t a, uint64_t b = 0, uint64_t c = 0) {
  uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull) * 0xBF58476D1CE4E5B9ull ^
               (c + 1) * 0x94D049BB133111EBull;
  h ^= h >> 31;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return static_cast<double>(h >> 11) / static_cast<double>(uint64_t{1} << 53);
}

std::string deviceID(int d) {
  char b[32];
  std::snprintf(b, sizeof b, "dev-%05d", d);
  return b;
}

std::string siteID(int s) {
  char b[32];
  std::snprintf(b, sizeof b, "site-%02d", s);
  return b;
}

// What is wrong with miner i of device d, if anything: about 3% down, 2%
// hot, 3% degraded, 0.2% in a serial conflict.
enum class Trouble { None, Down, Hot, Degraded, Conflict };
Trouble troubleOf(int d, int i) {
  const double u = unit(static_cast<uint64_t>(d), static_cast<uint64_t>(i), 7);
  if (u < 0.03) return Trouble::Down;
  if (u < 0.05) return Trouble::Hot;
  if (u < 0.08) return Trouble::Degraded;
  if (u < 0.082) return Trouble::Conflict;
  return Trouble::None;
}

// The miner's own normal hash rate, TH/s.
double normalOf(int d, int i) {
  return 90 + 20 * unit(static_cast<uint64_t>(d), static_cast<uint64_t>(i));
}

protocol::Telemetry sampleOf(int d, int miners, uint64_t seq, Time at, bool current) {
  protocol::Telemetry t;
  t.Sequence = seq;
  t.At = at;
  t.Miners.emplace();
  for (int i = 0; i < miners; ++i) {
    protocol::Metric m;
    char buf[64];
    std::snprintf(buf, sizeof buf, "miner-%03d", i + 1);
    m.ID = buf;
    std::snprintf(buf, sizeof buf, "10.%d.%d.%d", d / 250 % 250, d % 250, i + 10);
    m.Address = buf;
    m.Model = i % 3 == 0 ? "QX-S19" : "QX-S21";
    m.Firmware = "2024.11.1";
    std::snprintf(buf, sizeof buf, "QX%05d%04d", d, i);
    m.Serial = buf;
    std::snprintf(buf, sizeof buf, "02:%02x:%02x:%02x:00:%02x", (d >> 16) & 0xff, (d >> 8) & 0xff,
                  d & 0xff, i & 0xff);
    m.MAC = buf;
    m.At = at;
    // Only the current sample shows trouble, but a serial conflict lasts
    // (the miner's key depends on it).
    Trouble trouble = troubleOf(d, i);
    if (!current && trouble != Trouble::Conflict) trouble = Trouble::None;
    const double drift =
        0.97 + 0.06 * unit(static_cast<uint64_t>(d), static_cast<uint64_t>(i), seq);
    double hashrate = normalOf(d, i) * drift;
    double temp = 60 + 10 * unit(static_cast<uint64_t>(d), static_cast<uint64_t>(i), seq + 1);
    m.SerialConflict = trouble == Trouble::Conflict;
    if (trouble == Trouble::Down) {
      m.Available = false;
      m.Error = "connection refused";
    } else {
      if (trouble == Trouble::Hot) temp = 88 + 4 * unit(static_cast<uint64_t>(d), i);
      if (trouble == Trouble::Degraded) hashrate *= 0.55;
      m.Available = true;
      m.HashrateTH = std::round(hashrate * 100) / 100;
      m.Temperature = std::round(temp * 10) / 10;
      m.PowerWatts = std::round(hashrate * 30 * 10) / 10;
      m.PowerSource = "psu";
      m.UptimeSeconds = 86400 * 3 + seq * 60;
    }
    t.Miners->push_back(std::move(m));
  }
  return t;
}

// A device's figures for a bucket starting at sec: a daily swing, its own
// level, a little noise.
RollupPoint devicePoint(int d, int miners, int64_t sec, int64_t step) {
  const double day = std::sin(static_cast<double>(sec % 86400) / 86400 * 2 * M_PI);
  const double level = 100 * miners * (0.92 + 0.06 * unit(static_cast<uint64_t>(d), 1, 2));
  const double noise = 0.99 + 0.02 * unit(static_cast<uint64_t>(d), static_cast<uint64_t>(sec), 3);
  const double hash = level * (1 + 0.02 * day) * noise;
  const double temp = 66 + 4 * day + 6 * unit(static_cast<uint64_t>(d), 4);
  const double avail = miners - std::floor(0.03 * miners * unit(static_cast<uint64_t>(d), 5));
  RollupPoint p;
  p.samples = step / 60;  // a sample a minute
  const double spread = step == kHourStep ? 0.03 : 0.005;
  p.hashrateTH = Stat{hash * (1 - spread), hash, hash * (1 + spread)};
  p.powerW = Stat{hash * 30 * (1 - spread), hash * 30, hash * 30 * (1 + spread)};
  p.temperature = Stat{temp - 2, temp, temp + 2};
  p.available = Stat{avail - (step == kHourStep ? 1 : 0), avail, avail};
  return p;
}

void progress(const char* what, int64_t done, int64_t total, Clock::time_point start) {
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::fprintf(stderr, "%s: %lld/%lld (%.0f%%) in %.0f s\n", what, static_cast<long long>(done),
               static_cast<long long>(total), total ? 100.0 * done / total : 100.0, secs);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: fleet_generator -db DB [-devices 2000] [-miners 50] [-days 30] "
                 "[-sites 20]\n");
    return 2;
  }
  StoreOptions so;
  so.path = o.db;
  so.fleet = true;
  so.busyTimeout = std::chrono::minutes(1);
  so.log = [](std::string_view m) {
    std::fprintf(stderr, "storage: %.*s\n", static_cast<int>(m.size()), m.data());
  };
  std::unique_ptr<Store> store;
  if (Error err = Store::open(std::move(so), store)) {
    std::fprintf(stderr, "open: %s\n", err.text().c_str());
    return 1;
  }
  const auto start = Clock::now();
  auto lastReport = start;
  auto report = [&](const char* what, int64_t done, int64_t total) {
    if (Clock::now() - lastReport < std::chrono::seconds(3) && done != total) return;
    lastReport = Clock::now();
    progress(what, done, total, start);
  };

  // Devices, at their sites in turn.
  const std::string pub = base64::encodeStd(std::string(32, 'p'));
  for (int d = 0; d < o.devices; ++d) {
    CodeOptions co;
    co.siteID = siteID(d % o.sites);
    co.siteName = "Site " + std::to_string(d % o.sites);
    EnrollInput in;
    Time expires;
    if (Error err = store->createCode(co, in.Code, expires)) {
      std::fprintf(stderr, "code: %s\n", err.text().c_str());
      return 1;
    }
    in.DeviceID = in.RequestID = deviceID(d);
    in.Name = "router " + std::to_string(d);
    in.PublicKey = in.AWGPublicKey = pub;
    in.Pools = {0, 1, 2};
    protocol::Device dev;
    if (Error err = store->enroll(in, dev)) {
      std::fprintf(stderr, "enroll %s: %s\n", in.DeviceID.c_str(), err.text().c_str());
      return 1;
    }
    report("devices", d + 1, o.devices);
  }

  // History, before the samples add to the newest buckets.
  const int64_t nowSec = Time::now().unixSeconds();
  const int64_t lastHour = (nowSec - 120) / kHourStep * kHourStep;
  const int64_t lastMinute = (nowSec - 120) / kMinuteStep * kMinuteStep;
  struct Span {
    int64_t step, from, to;  // buckets [from, to)
  };
  const Span spans[] = {{kHourStep, lastHour - int64_t{o.days} * 86400, lastHour},
                        {kMinuteStep, lastMinute - 86400, lastMinute}};
  int64_t total = 0, written = 0;
  for (const Span& s : spans) total += (s.to - s.from) / s.step * (o.devices + o.sites);
  constexpr size_t kBatch = 20000;
  std::vector<RollupImport> batch;
  batch.reserve(kBatch);
  auto flush = [&]() -> bool {
    if (batch.empty()) return true;
    if (Error err = store->writeRollups(batch)) {
      std::fprintf(stderr, "rollups: %s\n", err.text().c_str());
      return false;
    }
    written += static_cast<int64_t>(batch.size());
    batch.clear();
    report("rollups", written, total);
    return true;
  };
  for (const Span& s : spans) {
    for (int64_t sec = s.from; sec < s.to; sec += s.step) {
      std::vector<RollupPoint> sites(static_cast<size_t>(o.sites));
      for (int d = 0; d < o.devices; ++d) {
        RollupImport r;
        r.subject = RollupSubject::Device;
        r.id = deviceID(d);
        r.stepSeconds = s.step;
        r.at = Time::fromUnix(sec, 0);
        r.point = devicePoint(d, o.miners, sec, s.step);
        RollupPoint& site = sites[static_cast<size_t>(d % o.sites)];
        site.samples += r.point.samples;
        ++site.devices;
        for (auto [sum, part] : {std::pair{&site.hashrateTH, &r.point.hashrateTH},
                                 {&site.powerW, &r.point.powerW},
                                 {&site.available, &r.point.available}}) {
          if (!*sum) *sum = Stat{};
          (*sum)->min += (*part)->min;
          (*sum)->mean += (*part)->mean;
          (*sum)->max += (*part)->max;
        }
        const Stat& t = *r.point.temperature;
        if (!site.temperature) {
          site.temperature = t;
          site.temperature->mean = 0;
        }
        site.temperature->min = std::min(site.temperature->min, t.min);
        site.temperature->max = std::max(site.temperature->max, t.max);
        site.temperature->mean += t.mean / std::ceil(static_cast<double>(o.devices) / o.sites);
        batch.push_back(std::move(r));
        if (batch.size() >= kBatch && !flush()) return 1;
      }
      for (int si = 0; si < o.sites; ++si) {
        RollupImport r;
        r.subject = RollupSubject::Site;
        r.id = siteID(si);
        r.stepSeconds = s.step;
        r.at = Time::fromUnix(sec, 0);
        r.point = sites[static_cast<size_t>(si)];
        if (r.point.devices == 0) continue;
        batch.push_back(std::move(r));
      }
      if (batch.size() >= kBatch && !flush()) return 1;
    }
  }
  if (!flush()) return 1;

  // The miners: a sample two minutes ago, then the current one; devices on
  // a few threads at once, so that their samples share commits.
  constexpr int kThreads = 8;
  std::atomic<int> next{0}, failed{0}, done{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int d; (d = next++) < o.devices;) {
        for (const bool current : {false, true}) {
          protocol::Acknowledgement ack;
          const Time at = Time::fromUnix(nowSec - (current ? 0 : 120), 0);
          if (store->sample(deviceID(d), sampleOf(d, o.miners, current ? 2 : 1, at, current),
                            ack)) {
            ++failed;
          }
        }
        ++done;
      }
    });
  }
  while (done < o.devices && failed == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    report("samples", done, o.devices);
  }
  for (auto& t : ts) t.join();
  if (failed) {
    std::fprintf(stderr, "%d samples failed\n", failed.load());
    return 1;
  }
  progress("done: devices", o.devices, o.devices, start);
  return 0;
}
