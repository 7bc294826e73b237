// The fleet data (fleet.h) on each engine: what a stored sample adds to the
// sample's figures, the miners, the device and the rollups.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/registry/testing/store_suite.h"

namespace qx::registry {
namespace {

using namespace std::chrono_literals;

// The test clock starts at kStart: kNow seconds, 20 s into its minute and
// 800 s into its hour.
constexpr int64_t kMinute = 1699999980;
constexpr int64_t kHour = 1699999200;

TEST_P(FleetTest, SampleFiguresKeepAbsentApartFromZeroAndDropUnreadableValues) {
  enrolledAt("dev", "site");
  const struct {
    const char* name;
    std::vector<protocol::Metric> miners;
    int64_t count, available, errors;
    std::optional<double> hashrate, power, tempMax, tempMean;
  } cases[] = {
      {"no miners", {}, 0, 0, 0, {}, {}, {}, {}},
      {"all absent",
       {miner("a", std::nullopt, std::nullopt, std::nullopt, false)},
       1,
       0,
       0,
       {},
       {},
       {},
       {}},
      {"zeros", {miner("a", 0, 0, 0)}, 1, 1, 0, 0.0, 0.0, 0.0, 0.0},
      {"mixed",
       {miner("a", 100, 3000, 60), miner("b", std::nullopt, 2000, 80, false),
        miner("c", 50.5, std::nullopt, std::nullopt)},
       3,
       2,
       0,
       150.5,
       5000.0,
       80.0,
       70.0},
      {"unreadable values left out",
       {miner("a", 1e300, 3000, 65), miner("b", 10, -1e13, 75)},
       2,
       2,
       0,
       10.0,
       3000.0,
       75.0,
       70.0},
  };
  uint64_t seq = 0;
  for (const auto& c : cases) {
    send("dev", sampleOf(++seq, kNow, c.miners));
    const SampleFigures f = newestFigures("dev");
    EXPECT_EQ(f.miners, c.count) << c.name;
    EXPECT_EQ(f.available, c.available) << c.name;
    EXPECT_EQ(f.errors, c.errors) << c.name;
    EXPECT_EQ(f.hashrateTH, c.hashrate) << c.name;
    EXPECT_EQ(f.powerW, c.power) << c.name;
    EXPECT_EQ(f.tempMax, c.tempMax) << c.name;
    EXPECT_EQ(f.tempMean, c.tempMean) << c.name;
  }
  // A sample without a miner list at all, and errors counted.
  protocol::Telemetry none;
  none.Sequence = ++seq;
  none.At = at(kNow);
  send("dev", none);
  EXPECT_EQ(newestFigures("dev").miners, 0);
  protocol::Metric broken = miner("x", std::nullopt, std::nullopt, std::nullopt, false);
  broken.Error = "connection refused";
  send("dev", sampleOf(++seq, kNow, {broken, miner("y", 1)}));
  EXPECT_EQ(newestFigures("dev").errors, 1);
}

TEST_P(FleetTest, ASampleCountsAtItsOwnTimeOnlyWithinTheAcceptedSpan) {
  enrolledAt("dev", "site");
  const struct {
    const char* name;
    int64_t atSec;
    bool skewed;
  } cases[] = {
      {"now", kNow, false},
      {"a day late, just", kNow - 24 * 3600, false},
      {"more than a day late", kNow - 24 * 3600 - 1, true},
      {"five minutes ahead", kNow + 300, false},
      {"further ahead", kNow + 301, true},
      {"the epoch", 0, true},
  };
  uint64_t seq = 0;
  int64_t skewed = 0;
  for (const auto& c : cases) {
    send("dev", sampleOf(++seq, c.atSec, {miner("a", 1)}));
    const SampleFigures f = newestFigures("dev");
    EXPECT_EQ(f.skewed, c.skewed) << c.name;
    EXPECT_EQ(f.placed, at(c.skewed ? kNow : c.atSec)) << c.name;
    if (c.skewed) ++skewed;
  }
  DeviceFleetState d;
  bool found = false;
  ASSERT_TRUE(store_->deviceFleet("dev", d, found).ok());
  ASSERT_TRUE(found);
  EXPECT_EQ(d.skewedSamples, skewed);
  // The newest by placed time, not by arrival: the one five minutes ahead.
  EXPECT_EQ(d.lastSample, at(kNow + 300));
  EXPECT_EQ(d.lastSampleID, 4);
  EXPECT_EQ(d.lastReceived, at(kNow));
  // A late sample lands in its own minute and hour.
  const auto minutes = series(RollupSubject::Device, "dev", kMinuteStep);
  ASSERT_EQ(minutes.size(), 3u);
  EXPECT_EQ(minutes[0].at, at(kMinute - 24 * 3600));
  EXPECT_EQ(minutes[1].at, at(kMinute));
  EXPECT_EQ(minutes[1].samples, 4);  // now, and the three skewed ones
  EXPECT_EQ(minutes[2].at, at(kNow + 300 - 20));
  // kNow + 300 lies in kNow's hour.
  EXPECT_EQ(series(RollupSubject::Device, "dev", kHourStep).size(), 2u);
}

TEST_P(FleetTest, RollupsOfDevicesAndTheirSite) {
  enrolledAt("a", "north");
  enrolledAt("b", "north");
  enrolledAt("c", "south");
  // Device a: two samples in one minute; b: one; c at another site.
  send("a", sampleOf(1, kNow, {miner("1", 100, 3000, 60), miner("2", 100, 3000, 70)}));
  send("a",
       sampleOf(2, kNow + 30, {miner("1", 80, 2000, 90), miner("2", std::nullopt, 0, 50, false)}));
  send("b", sampleOf(1, kNow + 10, {miner("9", 40, 1000, std::nullopt)}));
  send("c", sampleOf(1, kNow, {miner("7", 1, 1, 1)}));

  const auto dev = series(RollupSubject::Device, "a", kMinuteStep);
  ASSERT_EQ(dev.size(), 1u);
  EXPECT_EQ(dev[0].at, at(kMinute));
  EXPECT_EQ(dev[0].samples, 2);
  ASSERT_TRUE(dev[0].hashrateTH && dev[0].powerW && dev[0].temperature && dev[0].available);
  EXPECT_DOUBLE_EQ(dev[0].hashrateTH->min, 80);
  EXPECT_DOUBLE_EQ(dev[0].hashrateTH->mean, 140);
  EXPECT_DOUBLE_EQ(dev[0].hashrateTH->max, 200);
  EXPECT_DOUBLE_EQ(dev[0].powerW->mean, 4000);
  EXPECT_DOUBLE_EQ(dev[0].temperature->min, 70);  // the hottest miner of each sample
  EXPECT_DOUBLE_EQ(dev[0].temperature->max, 90);
  EXPECT_DOUBLE_EQ(dev[0].available->min, 1);
  EXPECT_DOUBLE_EQ(dev[0].available->mean, 1.5);

  // b reported no temperature: its buckets have none.
  const auto b = series(RollupSubject::Device, "b", kHourStep);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_FALSE(b[0].temperature);
  EXPECT_DOUBLE_EQ(b[0].hashrateTH->mean, 40);

  // The site: totals over its devices of their minimum, mean and maximum.
  for (const int64_t step : {kMinuteStep, kHourStep}) {
    const auto site = series(RollupSubject::Site, "north", step);
    ASSERT_EQ(site.size(), 1u) << step;
    EXPECT_EQ(site[0].at, at(step == kMinuteStep ? kMinute : kHour));
    EXPECT_EQ(site[0].samples, 3);
    EXPECT_EQ(site[0].devices, 2);
    EXPECT_DOUBLE_EQ(site[0].hashrateTH->min, 80 + 40);
    EXPECT_DOUBLE_EQ(site[0].hashrateTH->mean, 140 + 40);
    EXPECT_DOUBLE_EQ(site[0].hashrateTH->max, 200 + 40);
    EXPECT_DOUBLE_EQ(site[0].available->mean, 1.5 + 1);
    EXPECT_DOUBLE_EQ(site[0].temperature->min, 70);
    EXPECT_DOUBLE_EQ(site[0].temperature->max, 90);
    EXPECT_DOUBLE_EQ(site[0].temperature->mean, 80);
  }
  const auto south = series(RollupSubject::Site, "south", kMinuteStep);
  ASSERT_EQ(south.size(), 1u);
  EXPECT_EQ(south[0].devices, 1);
  // The range is half-open, by the bucket's first instant.
  EXPECT_TRUE(series(RollupSubject::Site, "north", kMinuteStep, kMinute + 1).empty());
  EXPECT_EQ(series(RollupSubject::Site, "north", kMinuteStep, kMinute, kMinute + 1).size(), 1u);
}

TEST_P(FleetTest, ARetriedSampleCountsOnce) {
  enrolledAt("dev", "site");
  const protocol::Telemetry t = sampleOf(1, kNow + 600, {miner("a", 10)});
  send("dev", t);
  send("dev", t);                                 // the same relay again
  send("dev", sampleOf(2, 0, {miner("a", 10)}));  // skewed
  send("dev", sampleOf(2, 0, {miner("a", 10)}));
  DeviceFleetState d;
  bool found = false;
  ASSERT_TRUE(store_->deviceFleet("dev", d, found).ok());
  EXPECT_EQ(d.skewedSamples, 2);
  int64_t samples = 0;
  for (const auto& p : series(RollupSubject::Site, "site", kHourStep)) samples += p.samples;
  EXPECT_EQ(samples, 4 - 2);
  std::vector<StoredSample> stored;
  ASSERT_TRUE(store_->samples("dev", 10, stored).ok());
  EXPECT_EQ(stored.size(), 2u);
}

TEST_P(FleetTest, MinersKeepTheirLatestReadingAndAMovingAverage) {
  enrolledAt("dev", "site");
  protocol::Metric conflicted = miner("SAME", 5);
  conflicted.SerialConflict = true;
  conflicted.MAC = "02:00:00:00:00:01";
  protocol::Metric bare = miner("", 1);
  bare.Address = "10.0.0.9";
  protocol::Metric twin = bare;  // the same address twice: still two miners
  send("dev", sampleOf(1, kNow - 7200, {miner("SAME", 100), conflicted, bare, twin}));
  std::vector<MinerState> all;
  ASSERT_TRUE(store_->miners("dev", all).ok());
  std::vector<std::string> keys;
  for (const auto& m : all) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"address:10.0.0.9", "address:10.0.0.9/2",
                                            "mac:02:00:00:00:00:01", "serial:SAME"}));

  // An hour later the miner makes 50: the average moves by 1 h / 25 h.
  send("dev", sampleOf(2, kNow - 3600, {miner("SAME", 50, 2500, 88)}));
  MinerState m = minerNamed("dev", "serial:SAME");
  ASSERT_TRUE(m.hashrateAverage);
  EXPECT_NEAR(*m.hashrateAverage, 100 - 50.0 / 25, 1e-9);
  EXPECT_EQ(m.hashrateTH, 50);
  EXPECT_EQ(m.temperature, 88);
  EXPECT_EQ(m.firstSeen, at(kNow - 7200));
  EXPECT_EQ(m.lastSeen, at(kNow - 3600));
  // No hash rate: the reading says so, the average stays.
  send("dev", sampleOf(3, kNow, {miner("SAME", std::nullopt, std::nullopt, 70, false)}));
  m = minerNamed("dev", "serial:SAME");
  EXPECT_FALSE(m.hashrateTH);
  EXPECT_FALSE(m.available);
  EXPECT_NEAR(*m.hashrateAverage, 98, 1e-9);
  // A late sample changes no reading, only how far back the miner goes.
  send("dev", sampleOf(4, kNow - 10800, {miner("SAME", 1)}));
  m = minerNamed("dev", "serial:SAME");
  EXPECT_EQ(m.readingAt, at(kNow));
  EXPECT_EQ(m.firstSeen, at(kNow - 10800));
  EXPECT_NEAR(*m.hashrateAverage, 98, 1e-9);
  // Miners missing from the newest sample keep their older last sighting.
  DeviceFleetState d;
  bool found = false;
  ASSERT_TRUE(store_->deviceFleet("dev", d, found).ok());
  EXPECT_EQ(d.lastSample, at(kNow));
  EXPECT_TRUE(minerNamed("dev", "mac:02:00:00:00:00:01").lastSeen.before(d.lastSample));
}

TEST_P(FleetTest, RetentionPerResolution) {
  minuteRollupMaxAge_ = 2h;
  hourRollupMaxAge_ = 10h;
  reopen({});
  enrolledAt("dev", "site");
  // Samples 1, 3 and 12 hours old: minutes keep the first, hours the first two.
  uint64_t seq = 0;
  for (const int64_t age : {3600, 3 * 3600, 12 * 3600}) {
    send("dev", sampleOf(++seq, kNow - age, {miner("a", 1)}));
  }
  advance(0s);
  PurgeCounts n;
  ASSERT_TRUE(store_->purgeRollups(n).ok());
  EXPECT_EQ(n.minuteRollups, 2 * 2);  // device and site rows
  EXPECT_EQ(n.hourRollups, 1 * 2);
  for (const auto subject : {RollupSubject::Device, RollupSubject::Site}) {
    const std::string id = subject == RollupSubject::Device ? "dev" : "site";
    const auto minutes = series(subject, id, kMinuteStep);
    ASSERT_EQ(minutes.size(), 1u);
    EXPECT_EQ(minutes[0].at, at(kMinute - 3600));
    EXPECT_EQ(series(subject, id, kHourStep).size(), 2u);
  }
  // The fleet's rows go with its sites' (a day is read by the hour).
  SeriesQuery q;
  q.from = at(kNow - 24 * 3600);
  q.to = at(kNow);
  q.now = at(kNow);
  Series fleet;
  ASSERT_TRUE(store_->series(q, fleet).ok());
  ASSERT_EQ(fleet.rollupSeconds, kHourStep);
  ASSERT_EQ(fleet.points.size(), 2u);
  EXPECT_EQ(fleet.points[0].at, at(kHour - 3 * 3600));
  EXPECT_EQ(fleet.points[1].at, at(kHour - 3600));
  // Off by default: nothing goes.
  minuteRollupMaxAge_ = hourRollupMaxAge_ = 0s;
  reopen({});
  advance(1000h);
  ASSERT_TRUE(store_->purgeRollups(n).ok());
  EXPECT_EQ(n.minuteRollups + n.hourRollups, 0);
}

// Samples stored without the fleet data, then derived by the background
// job in batches, across a restart, give what deriving on ingest gives.
TEST_P(FleetTest, StoredSamplesAreDerivedInBatchesAndTheJobResumes) {
  fleet_ = false;
  reopen({});
  enrolledAt("a", "north");
  enrolledAt("b", "north");
  std::vector<std::pair<std::string, protocol::Telemetry>> sent;
  for (uint64_t i = 1; i <= 7; ++i) {
    const auto t =
        sampleOf(i, kNow - 4000 + static_cast<int64_t>(i) * 500,
                 {miner("x", static_cast<double>(i) * 10, 100, 60 + static_cast<double>(i))});
    sent.emplace_back(i % 2 ? "a" : "b", t);
    send(sent.back().first, t);
  }
  int64_t left = 0;
  ASSERT_TRUE(store_->underived(left).ok());
  EXPECT_EQ(left, 7);
  EXPECT_TRUE(series(RollupSubject::Site, "north", kHourStep).empty());

  fleet_ = true;
  reopen({});
  int64_t derived = 0;
  ASSERT_TRUE(store_->deriveStored(3, derived).ok());
  EXPECT_EQ(derived, 3);
  ASSERT_TRUE(store_->underived(left).ok());
  EXPECT_EQ(left, 4);
  // Oldest first: a's first and b's first are derived, the rest are not.
  std::vector<StoredSample> got;
  ASSERT_TRUE(store_->samples("a", 10, got).ok());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_FALSE(got[0].figures);
  EXPECT_TRUE(got[3].figures);

  reopen({});  // the process restarts midway
  ASSERT_TRUE(store_->deriveStored(3, derived).ok());
  EXPECT_EQ(derived, 3);
  ASSERT_TRUE(store_->deriveStored(3, derived).ok());
  EXPECT_EQ(derived, 1);
  ASSERT_TRUE(store_->deriveStored(3, derived).ok());
  EXPECT_EQ(derived, 0);
  const auto backfilled = series(RollupSubject::Site, "north", kMinuteStep);
  const MinerState minerA = minerNamed("a", "serial:x");

  // The same samples derived on ingest, on a fresh database.
  freshDatabase("second.db");
  enrolledAt("a", "north");
  enrolledAt("b", "north");
  for (const auto& [device, t] : sent) send(device, t);
  const auto ingested = series(RollupSubject::Site, "north", kMinuteStep);
  ASSERT_EQ(backfilled.size(), ingested.size());
  ASSERT_EQ(ingested.size(), 7u);
  for (size_t i = 0; i < ingested.size(); ++i) {
    EXPECT_EQ(backfilled[i].at, ingested[i].at);
    EXPECT_EQ(backfilled[i].samples, ingested[i].samples);
    EXPECT_DOUBLE_EQ(backfilled[i].hashrateTH->mean, ingested[i].hashrateTH->mean);
    EXPECT_DOUBLE_EQ(backfilled[i].temperature->max, ingested[i].temperature->max);
  }
  const MinerState again = minerNamed("a", "serial:x");
  EXPECT_EQ(minerA.hashrateTH, again.hashrateTH);
  EXPECT_EQ(minerA.firstSeen, again.firstSeen);
  EXPECT_NEAR(*minerA.hashrateAverage, *again.hashrateAverage, 1e-9);
}

// Imported rows read back as they were given, replace rows of their key,
// and take samples added on top like any other bucket.
TEST_P(FleetTest, ImportedRollupsReadBackAndTakeSamples) {
  enrolledAt("dev", "site");
  RollupImport device;
  device.id = "dev";
  device.stepSeconds = kMinuteStep;
  device.at = at(kMinute);
  device.point.samples = 4;
  device.point.hashrateTH = Stat{90, 100, 110};
  device.point.powerW = Stat{2900, 3000, 3100};
  device.point.temperature = Stat{60, 65, 70};
  device.point.available = Stat{48, 49.5, 50};
  RollupImport site = device;
  site.subject = RollupSubject::Site;
  site.id = "site";
  site.point.devices = 1;
  RollupImport older = device;
  older.at = at(kMinute - 60);
  older.point.temperature.reset();
  ASSERT_TRUE(store_->writeRollups({older, device, site}).ok());
  ASSERT_TRUE(store_->writeRollups({device}).ok());  // the same key again: replaced

  for (const auto subject : {RollupSubject::Device, RollupSubject::Site}) {
    const std::string id = subject == RollupSubject::Device ? "dev" : "site";
    const auto got = series(subject, id, kMinuteStep);
    ASSERT_EQ(got.size(), subject == RollupSubject::Device ? 2u : 1u) << id;
    const RollupPoint& p = got.back();
    EXPECT_EQ(p.samples, 4) << id;
    for (const auto& [stat, want] : {std::pair{p.hashrateTH, Stat{90, 100, 110}},
                                     {p.powerW, Stat{2900, 3000, 3100}},
                                     {p.temperature, Stat{60, 65, 70}},
                                     {p.available, Stat{48, 49.5, 50}}}) {
      ASSERT_TRUE(stat) << id;
      EXPECT_DOUBLE_EQ(stat->min, want.min) << id;
      EXPECT_DOUBLE_EQ(stat->mean, want.mean) << id;
      EXPECT_DOUBLE_EQ(stat->max, want.max) << id;
    }
  }
  EXPECT_FALSE(series(RollupSubject::Device, "dev", kMinuteStep)[0].temperature);

  // A sample in the imported minute: 120 TH/s at 75 degrees on top of four.
  send("dev", sampleOf(1, kNow, {miner("a", 120, 3000, 75)}));
  const RollupPoint p = series(RollupSubject::Device, "dev", kMinuteStep).back();
  EXPECT_EQ(p.samples, 5);
  EXPECT_DOUBLE_EQ(p.hashrateTH->mean, (400 + 120) / 5.0);
  EXPECT_DOUBLE_EQ(p.hashrateTH->max, 120);
  EXPECT_DOUBLE_EQ(p.temperature->max, 75);
  const RollupPoint s = series(RollupSubject::Site, "site", kMinuteStep).back();
  EXPECT_EQ(s.samples, 5);
  EXPECT_DOUBLE_EQ(s.hashrateTH->mean, 100 + ((400 + 120) / 5.0 - 100));
  EXPECT_DOUBLE_EQ(s.hashrateTH->max, 110 + (120 - 110));
}

// The fleet's chart reads rows of its own: each one its sites' added up,
// whichever way they came (samples on time or late, imported rollups).
TEST_P(FleetTest, TheFleetsRollupsAreItsSitesAddedUp) {
  enrolledAt("a", "north");
  enrolledAt("b", "north");
  enrolledAt("c", "south");
  send("a", sampleOf(1, kNow, {miner("1", 100, 3000, 60), miner("2", 100, 3000, 70)}));
  send("a", sampleOf(2, kNow + 30, {miner("1", 80, 2000, 90)}));
  send("b", sampleOf(1, kNow + 10, {miner("9", 40, 1000, std::nullopt)}));
  send("c", sampleOf(1, kNow, {miner("7", 1, 1, 1)}));
  send("c", sampleOf(2, kNow - 600, {miner("7", 5, 1, 95)}));  // late
  RollupImport imported;
  imported.subject = RollupSubject::Site;
  imported.id = "south";
  imported.at = at(kMinute - 60);
  imported.point.samples = 2;
  imported.point.devices = 1;
  imported.point.hashrateTH = Stat{1, 2, 3};
  imported.point.powerW = Stat{10, 20, 30};
  imported.point.available = Stat{1, 1, 1};
  imported.point.temperature = Stat{40, 45, 50};
  ASSERT_TRUE(store_->writeRollups({imported}).ok());
  imported.point.hashrateTH = Stat{2, 4, 6};  // replaced
  ASSERT_TRUE(store_->writeRollups({imported}).ok());

  std::map<int64_t, std::vector<RollupPoint>> sites;  // by bucket
  for (const char* site : {"north", "south"}) {
    for (const RollupPoint& p : series(RollupSubject::Site, site, kMinuteStep)) {
      sites[p.at.unixSeconds()].push_back(p);
    }
  }
  ASSERT_EQ(sites.size(), 3u);
  for (const SeriesMetric metric : {SeriesMetric::Hashrate, SeriesMetric::Power,
                                    SeriesMetric::Temperature, SeriesMetric::Available}) {
    SeriesQuery q;
    q.metric = metric;
    q.from = at(kNow - 3600);
    q.to = at(kNow + 3600);
    q.now = at(kNow);
    Series fleet;
    ASSERT_TRUE(store_->series(q, fleet).ok());
    ASSERT_EQ(fleet.bucketSeconds, kMinuteStep);
    ASSERT_EQ(fleet.points.size(), sites.size()) << metricName(metric);
    for (const SeriesPoint& p : fleet.points) {
      SCOPED_TRACE(std::string(metricName(metric)) + " at " + std::to_string(p.at.unixSeconds()));
      Stat want{0, 0, 0};
      int64_t samples = 0;
      bool first = true;
      for (const RollupPoint& s : sites[p.at.unixSeconds()]) {
        samples += s.samples;
        const std::optional<Stat>& v = metric == SeriesMetric::Hashrate    ? s.hashrateTH
                                       : metric == SeriesMetric::Power     ? s.powerW
                                       : metric == SeriesMetric::Available ? s.available
                                                                           : s.temperature;
        if (!v) continue;
        if (metric == SeriesMetric::Temperature) {
          want.min = first ? v->min : std::min(want.min, v->min);
          want.max = first ? v->max : std::max(want.max, v->max);
        } else {
          want.min += v->min;
          want.mean += v->mean;
          want.max += v->max;
        }
        first = false;
      }
      EXPECT_EQ(p.samples, samples);
      EXPECT_NEAR(p.value.min, want.min, 1e-9);
      // A site's mean temperature weighs by readings, which the site's
      // rollups do not show.
      if (metric != SeriesMetric::Temperature) {
        EXPECT_NEAR(p.value.mean, want.mean, 1e-9);
      }
      EXPECT_NEAR(p.value.max, want.max, 1e-9);
    }
  }
}

// Two stores on one database (two registry processes) write samples of the
// devices of one site at once: every sample counts once in the site's rows.
TEST_P(FleetTest, StoresSharingADatabaseCountEverySampleOnce) {
  constexpr int kDevices = 4, kEach = 15;
  for (int d = 0; d < kDevices; ++d) enrolledAt("dev-" + std::to_string(d), "site");
  std::unique_ptr<Store> other = secondStore();
  ASSERT_TRUE(other);
  std::vector<std::thread> ts;
  std::atomic<int> failed{0};
  for (int d = 0; d < kDevices; ++d) {
    ts.emplace_back([&, d] {
      Store& s = d % 2 ? *other : *store_;
      for (int i = 1; i <= kEach; ++i) {
        protocol::Acknowledgement ack;
        if (s.sample("dev-" + std::to_string(d),
                     sampleOf(static_cast<uint64_t>(i), kNow, {miner("m", 1)}), ack)) {
          ++failed;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed.load(), 0);
  const auto site = series(RollupSubject::Site, "site", kMinuteStep);
  ASSERT_EQ(site.size(), 1u);
  EXPECT_EQ(site[0].samples, kDevices * kEach);
  EXPECT_EQ(site[0].devices, kDevices);
  EXPECT_DOUBLE_EQ(site[0].hashrateTH->mean, kDevices * 1.0);
}

}  // namespace
}  // namespace qx::registry
