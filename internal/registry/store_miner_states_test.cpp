// A device's miners kept at one small row per sample (miner_states.h) on
// each engine: whatever way the miners came (steady samples, miners that
// leave and come back, a database from before the row, a row that cannot be
// read, thresholds other than those the store counts with), the readers see
// what the per-sample rules say.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/registry/testing/store_suite.h"

namespace qx::registry {
namespace {

using namespace std::chrono_literals;

TEST_P(MinerStatesTest, SteadySamplesShowTheNewestReadingAndTheExactAverage) {
  enrolledAt("dev", "site");
  // Twelve samples half a minute apart, all within one fold of the miners
  // table, with hash rates that move every time.
  std::map<std::string, double> average;
  int64_t sec = kNow - 360;
  for (uint64_t seq = 1; seq <= 12; ++seq, sec += 30) {
    const double a = 100 + static_cast<double>(seq % 5), b = 90 - static_cast<double>(seq);
    send("dev",
         sampleOf(seq, sec, {miner("A", a, 3000, 60 + static_cast<double>(seq)), miner("B", b)}));
    for (const auto& [key, h] : {std::pair{"serial:A", a}, {"serial:B", b}}) {
      average[key] = seq == 1 ? h : movedBy(average[key], h, 30);
      const MinerState m = minerNamed("dev", key);
      SCOPED_TRACE(std::string(key) + " after sample " + std::to_string(seq));
      EXPECT_EQ(m.hashrateTH, h);
      EXPECT_EQ(m.lastSeen, at(sec));
      EXPECT_EQ(m.readingAt, at(sec));
      EXPECT_EQ(m.firstSeen, at(kNow - 360));
      ASSERT_TRUE(m.hashrateAverage);
      EXPECT_NEAR(*m.hashrateAverage, average[key], 1e-9);
    }
  }
  EXPECT_EQ(minerNamed("dev", "serial:A").temperature, 72);
  // B falls to a tenth of its normal: degraded, in every view.
  send("dev", sampleOf(13, sec, {miner("A", 100), miner("B", 7)}));
  std::vector<DeviceStatusRow> rows;
  ASSERT_TRUE(store_->fleetStatus(at(sec), {}, rows).ok());
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].miners.size(), 2u);
  EXPECT_EQ(rows[0].miners[1].status, MinerStatus::Degraded);
  expectViewsAgree(sec, {});
}

TEST_P(MinerStatesTest, AMinerThatLeavesIsDownThenGoneAndComesBackWithItsAverage) {
  enrolledAt("dev", "site");
  send("dev", sampleOf(1, kNow - 3600, {miner("A", 100), miner("B", 80)}));
  send("dev", sampleOf(2, kNow - 3570, {miner("A", 100), miner("B", 80)}));
  send("dev", sampleOf(3, kNow - 3540, {miner("A", 100)}));
  // B keeps what it said when last seen, and is down while the device is
  // online.
  MinerState b = minerNamed("dev", "serial:B");
  EXPECT_EQ(b.lastSeen, at(kNow - 3570));
  EXPECT_EQ(b.hashrateTH, 80);
  ASSERT_TRUE(b.hashrateAverage);
  EXPECT_DOUBLE_EQ(*b.hashrateAverage, 80);
  expectViewsAgree(kNow - 3540, {});
  FleetSummary s;
  ASSERT_TRUE(store_->fleetSummary(at(kNow - 3540), {}, s).ok());
  EXPECT_EQ(tally(s.fleet),
            (std::map<std::string, int64_t>{{"ok", 1}, {"down", 1}, {"installed", 2}}));
  // Fifteen minutes on without it, B is gone from every view but the list
  // of the device's miners.
  send("dev", sampleOf(4, kNow - 2500, {miner("A", 100)}));
  ASSERT_TRUE(store_->fleetSummary(at(kNow - 2500), {}, s).ok());
  EXPECT_EQ(tally(s.fleet), (std::map<std::string, int64_t>{{"ok", 1}, {"installed", 1}}));
  expectViewsAgree(kNow - 2500, {});
  EXPECT_EQ(minerNamed("dev", "serial:B").lastSeen, at(kNow - 3570));
  // Back an hour later with half its hash rate: its average goes on from
  // where it was.
  send("dev", sampleOf(5, kNow - 1470, {miner("A", 100), miner("B", 40)}));
  b = minerNamed("dev", "serial:B");
  ASSERT_TRUE(b.hashrateAverage);
  EXPECT_NEAR(*b.hashrateAverage, movedBy(80, 40, 2100), 1e-9);
  EXPECT_EQ(b.firstSeen, at(kNow - 3600));
  EXPECT_EQ(b.lastSeen, at(kNow - 1470));
  // A steady sample after it: B's average moves from there.
  send("dev", sampleOf(6, kNow - 1440, {miner("A", 100), miner("B", 40)}));
  EXPECT_NEAR(*minerNamed("dev", "serial:B").hashrateAverage,
              movedBy(movedBy(80, 40, 2100), 40, 30), 1e-9);
  expectViewsAgree(kNow - 1440, {});
}

TEST_P(MinerStatesTest, ReadersWithOtherThresholdsThanTheStoresCountTheMinersThemselves) {
  counted_.hotAt = 75;
  counted_.degradedBelow = 0.9;
  reopen({});
  enrolledAt("d1", "north");
  enrolledAt("d2", "south");
  protocol::Metric conflicted = miner("C", 100);
  conflicted.SerialConflict = true;
  conflicted.MAC = "02:00:00:00:00:01";
  send("d1", sampleOf(1, kNow - 7200, {miner("A", 100), miner("B", 100), conflicted}));
  send("d1", sampleOf(2, kNow, {miner("A", 85, 3000, 80), miner("B", 50, 3000, 90), conflicted}));
  send("d2", sampleOf(1, kNow - 60, {miner("D", 100), miner("E", 100)}));
  send("d2", sampleOf(2, kNow - 30, {miner("D", 100, 3000, 78)}));
  StatusOptions strict;
  strict.hotAt = 60;
  strict.degradedBelow = 0.95;
  StatusOptions brief;
  brief.offlineAfter = 20s;
  for (const StatusOptions& o : {counted_, StatusOptions(), strict, brief}) {
    expectViewsAgree(kNow, o);
  }
  // With the store's own thresholds: A hot (80 >= 75) before degraded
  // (85 < 0.9 x its average), B hot, C in conflict, D hot, E down.
  FleetSummary s;
  ASSERT_TRUE(store_->fleetSummary(at(kNow), counted_, s).ok());
  EXPECT_EQ(tally(s.fleet),
            (std::map<std::string, int64_t>{
                {"hot", 3}, {"serial_conflict", 1}, {"down", 1}, {"installed", 5}}));
  // ...and with the default ones (hot at 85, degraded below 0.8): A and D
  // ok.
  ASSERT_TRUE(store_->fleetSummary(at(kNow), {}, s).ok());
  EXPECT_EQ(tally(s.fleet),
            (std::map<std::string, int64_t>{
                {"ok", 2}, {"hot", 1}, {"serial_conflict", 1}, {"down", 1}, {"installed", 5}}));
}

TEST_P(MinerStatesTest, ADatabaseFromBeforeTheRowMigratesAndCarriesOn) {
  enrolledAt("dev", "site");
  // Samples whose miners change leave the miners table as the per-sample
  // rules did: then the database is taken back to how an older registry
  // left it.
  send("dev", sampleOf(1, kNow - 3660, {miner("A", 100), miner("B", 80)}));
  send("dev", sampleOf(2, kNow - 3600, {miner("A", 50, 2000, 90)}));
  store_.reset();
  {
    std::unique_ptr<Conn> c = rawConnection();
    ASSERT_TRUE(c);
    std::string sql =
        "DROP TABLE device_miners; DROP TABLE fleet_rollups; "
        "ALTER TABLE device_fleet DROP COLUMN hashrate_th; "
        "ALTER TABLE device_fleet DROP COLUMN power_w; "
        "ALTER TABLE device_fleet DROP COLUMN temp_max; ";
    for (const char* col :
         {"counted_offline_ns", "counted_hot_at", "counted_degraded_below", "miners_kept",
          "miners_down", "miners_conflict", "miners_hot", "miners_degraded"}) {
      sql += std::string("ALTER TABLE device_fleet DROP COLUMN ") + col + "; ";
    }
    sql += GetParam() == Engine::SQLite ? "PRAGMA user_version = 8"
                                        : "UPDATE registry_schema SET version = 8 WHERE id = 1";
    ASSERT_TRUE(c->script(sql).ok()) << c->message();
  }
  reopen({});
  // The migrated database answers as before: the newest sample's figures
  // on the page, the miners counted from the table, the fleet's chart from
  // the sites' rollups.
  DevicePageQuery q;
  q.now = at(kNow - 3600);
  DevicePage p;
  ASSERT_TRUE(store_->devicePage(q, p).ok());
  ASSERT_EQ(p.rows.size(), 1u);
  EXPECT_EQ(p.rows[0].hashrateTH, 50);
  EXPECT_EQ(p.rows[0].temperature, 90);
  EXPECT_EQ(p.rows[0].miners, 2);
  EXPECT_EQ(p.rows[0].minersDown, 1);
  FleetSummary s;
  ASSERT_TRUE(store_->fleetSummary(at(kNow - 3600), {}, s).ok());
  EXPECT_EQ(tally(s.fleet),
            (std::map<std::string, int64_t>{{"hot", 1}, {"down", 1}, {"installed", 2}}));
  SeriesQuery sq;
  sq.subject = SeriesSubject::Fleet;
  sq.from = at(kNow - 4 * 3600);
  sq.to = at(kNow);
  sq.now = at(kNow);
  Series fleet;
  ASSERT_TRUE(store_->series(sq, fleet).ok());
  sq.subject = SeriesSubject::Site;
  sq.id = "site";
  Series site;
  ASSERT_TRUE(store_->series(sq, site).ok());
  ASSERT_EQ(fleet.points.size(), 2u);
  ASSERT_EQ(fleet.points.size(), site.points.size());
  for (size_t i = 0; i < fleet.points.size(); ++i) {
    EXPECT_EQ(fleet.points[i].at, site.points[i].at);
    EXPECT_DOUBLE_EQ(fleet.points[i].value.mean, site.points[i].value.mean);
  }
  // The next sample goes on from the table: A's average, B down.
  send("dev", sampleOf(3, kNow, {miner("A", 50)}));
  const MinerState a = minerNamed("dev", "serial:A");
  ASSERT_TRUE(a.hashrateAverage);
  EXPECT_NEAR(*a.hashrateAverage, movedBy(movedBy(100, 50, 60), 50, 3600), 1e-9);
  EXPECT_EQ(a.firstSeen, at(kNow - 3660));
  expectViewsAgree(kNow, {});
  // B, unseen for an hour, is gone; A, at half its normal, degraded.
  ASSERT_TRUE(store_->fleetSummary(at(kNow), {}, s).ok());
  EXPECT_EQ(tally(s.fleet), (std::map<std::string, int64_t>{{"degraded", 1}, {"installed", 1}}));
}

TEST_P(MinerStatesTest, ARowThatCannotBeReadIsMadeAgainFromTheMinersTable) {
  enrolledAt("dev", "site");
  send("dev", sampleOf(1, kNow - 120, {miner("A", 100), miner("B", 80)}));
  send("dev", sampleOf(2, kNow - 90, {miner("A", 60), miner("B", 80)}));
  {
    std::unique_ptr<Conn> c = rawConnection();
    ASSERT_TRUE(c);
    Stmt st = c->query("UPDATE device_miners SET averages = ?1");
    st.bindBlob(1, "not an average");
    ASSERT_TRUE(st.run().ok()) << c->message();
  }
  // Readers take the newest sample with the table's averages, as the first
  // sample left them...
  MinerState a = minerNamed("dev", "serial:A");
  EXPECT_EQ(a.hashrateTH, 60);
  EXPECT_EQ(a.hashrateAverage, 100);
  expectViewsAgree(kNow - 90, {});
  // ...and the next sample goes on from there.
  send("dev", sampleOf(3, kNow - 60, {miner("A", 60), miner("B", 80)}));
  a = minerNamed("dev", "serial:A");
  EXPECT_EQ(a.hashrateTH, 60);
  ASSERT_TRUE(a.hashrateAverage);
  EXPECT_NEAR(*a.hashrateAverage, movedBy(100, 60, 60), 1e-9);
  expectViewsAgree(kNow - 60, {});
}

}  // namespace
}  // namespace qx::registry
