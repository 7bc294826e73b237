// Status of devices and miners (status.h) on each engine, computed at an
// instant the test chooses.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/registry/testing/store_suite.h"

namespace qx::registry {
namespace {

using namespace std::chrono_literals;

std::vector<DeviceStatusRow> statusAt(Store& store, int64_t sec, const StatusOptions& o = {}) {
  std::vector<DeviceStatusRow> out;
  Error err = store.fleetStatus(at(sec), o, out);
  EXPECT_TRUE(err.ok()) << err.text();
  return out;
}

// Miner statuses by serial.
std::map<std::string, std::string> minersOf(const DeviceStatusRow& d) {
  std::map<std::string, std::string> out;
  for (const MinerStatusRow& m : d.miners) out[m.state.serial] = statusName(m.status);
  return out;
}

TEST_P(FleetTest, DeviceStatusFollowsTheAgeOfItsNewestSample) {
  enrolledAt("fresh", "site");
  enrolledAt("never", "site");
  enrolledAt("gone", "site");
  send("fresh", sampleOf(1, kNow, {miner("a", 100)}));
  send("gone", sampleOf(1, kNow, {miner("b", 100)}));
  ASSERT_TRUE(store_->revoke("gone").ok());
  const struct {
    int64_t after;  // seconds after the sample
    const char* fresh;
  } cases[] = {
      {0, "online"},  {-30, "online"},  {180, "online"},    {181, "stale"},
      {900, "stale"}, {901, "offline"}, {86400, "offline"},
  };
  for (const auto& c : cases) {
    const auto rows = statusAt(*store_, kNow + c.after);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, "fresh");
    EXPECT_EQ(statusName(rows[0].status), c.fresh) << c.after;
    ASSERT_TRUE(rows[0].lastSeen);
    EXPECT_EQ(*rows[0].lastSeen, at(kNow));
    EXPECT_EQ(statusName(rows[1].status), "revoked");
    EXPECT_EQ(rows[2].id, "never");
    EXPECT_EQ(statusName(rows[2].status), "offline") << "no sample yet";
    EXPECT_FALSE(rows[2].lastSeen);
    // Totals count only while online; miners of a device that is not are
    // unknown.
    EXPECT_EQ(rows[0].hashrateTH.has_value(), rows[0].status == DeviceStatus::Online);
    for (const MinerStatusRow& m : rows[0].miners) {
      EXPECT_EQ(m.status == MinerStatus::Unknown, rows[0].status != DeviceStatus::Online);
    }
  }
  // The thresholds are options.
  StatusOptions o;
  o.staleAfter = 10s;
  o.offlineAfter = 20s;
  EXPECT_EQ(statusAt(*store_, kNow + 11, o)[0].status, DeviceStatus::Stale);
  EXPECT_EQ(statusAt(*store_, kNow + 21, o)[0].status, DeviceStatus::Offline);
}

TEST_P(FleetTest, MinerStatusOfAnOnlineDevice) {
  enrolledAt("dev", "site");
  protocol::Metric broken = miner("error", 100);
  broken.Error = "read timeout";
  protocol::Metric conflict = miner("conflict", 100, 3000, 90);
  conflict.SerialConflict = true;
  conflict.MAC = "mac-c";
  // A first sample sets each miner's moving average...
  send("dev",
       sampleOf(1, kNow - 60,
                {miner("ok", 100), miner("slow", 100), miner("edge", 100), miner("missing", 100),
                 miner("hot", 100), miner("warm", 100), miner("off", 100), broken, conflict}));
  // ...and the second one, a minute on, is what they say now.
  send("dev", sampleOf(2, kNow,
                       {miner("ok", 100), miner("slow", 79), miner("edge", 80),
                        miner("hot", 100, 3000, 85), miner("warm", 100, 3000, 84.9),
                        miner("off", 100, 3000, 70, false), broken, conflict}));
  const auto rows = statusAt(*store_, kNow + 10);
  ASSERT_EQ(rows.size(), 1u);
  const std::map<std::string, std::string> want = {
      {"ok", "ok"},        {"slow", "degraded"}, {"edge", "ok"},
      {"missing", "down"}, {"hot", "hot"},       {"warm", "ok"},
      {"off", "down"},     {"error", "down"},    {"conflict", "serial_conflict"},
  };
  EXPECT_EQ(minersOf(rows[0]), want);
  EXPECT_EQ(rows[0].hashrateTH, newestFigures("dev").hashrateTH);

  // A hot, conflicting miner has both conditions (each its own incident).
  for (const MinerStatusRow& m : rows[0].miners) {
    if (m.state.serial == "conflict") {
      EXPECT_TRUE(m.conditions.hot);
    }
  }

  // Thresholds are options.
  StatusOptions o;
  o.hotAt = 84;
  o.degradedBelow = 0.5;
  const auto relaxed = minersOf(statusAt(*store_, kNow + 10, o)[0]);
  EXPECT_EQ(relaxed.at("warm"), "hot");
  EXPECT_EQ(relaxed.at("slow"), "ok");

  // A miner missing for longer than a device is kept as offline is gone
  // (removed, or known by a new key), not down.
  advance(600s);
  send("dev", sampleOf(3, kNow + 600, {miner("ok", 100)}));
  std::map<std::string, std::string> down;
  for (const auto& [serial, status] : want) down[serial] = serial == "ok" ? "ok" : "down";
  EXPECT_EQ(minersOf(statusAt(*store_, kNow + 600)[0]), down);
  advance(400s);
  send("dev", sampleOf(4, kNow + 1000, {miner("ok", 100)}));
  EXPECT_EQ(minersOf(statusAt(*store_, kNow + 1000)[0]),
            (std::map<std::string, std::string>{{"ok", "ok"}}));
}

}  // namespace
}  // namespace qx::registry
