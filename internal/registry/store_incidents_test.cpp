// Incidents (incidents.h) on each engine: confirmation, resolution, one per
// subject and kind, and stores sharing a database.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/registry/testing/store_suite.h"

namespace qx::registry {
namespace {

using namespace std::chrono_literals;

IncidentReview review(Store& store, int64_t sec, const IncidentOptions& o = {}) {
  IncidentReview r;
  Error err = store.reviewIncidents(at(sec), o, r);
  EXPECT_TRUE(err.ok()) << err.text();
  return r;
}

std::vector<Incident> listed(Store& store, bool openOnly = false, const std::string& site = "") {
  IncidentQuery q;
  q.openOnly = openOnly;
  q.siteID = site;
  std::vector<Incident> out;
  Error err = store.incidents(q, out);
  EXPECT_TRUE(err.ok()) << err.text();
  return out;
}

// A miner known by its MAC, so that its key holds whatever its serial flag.
protocol::Metric byMAC(protocol::Metric m) {
  m.Serial.clear();
  m.MAC = "mac-1";
  return m;
}

TEST_P(FleetTest, IncidentsOpenAfterConfirmationAndResolveOnce) {
  protocol::Metric conflict = miner("", 100);
  conflict.SerialConflict = true;
  const struct {
    const char* kind;
    protocol::Metric bad;
  } cases[] = {
      {"hot", miner("", 100, 3000, 90)},
      {"degraded", miner("", 50)},
      {"down", miner("", 100, 3000, 70, false)},
      {"serial_conflict", conflict},
  };
  const protocol::Metric good = byMAC(miner("", 100));
  for (const auto& c : cases) enrolledAt(c.kind, "site");
  // Every device sends at sec, good or bad.
  const auto sendAll = [&](int64_t sec, bool bad) {
    clock_ = sec * 1000000000;
    for (const auto& c : cases) {
      send(c.kind, sampleOf(static_cast<uint64_t>(sec), sec, {bad ? byMAC(c.bad) : good}));
    }
  };
  sendAll(kNow, false);
  EXPECT_EQ(review(*store_, kNow).opened, 0);

  // One bad reading, gone by the next review, opens nothing.
  sendAll(kNow + 30, true);
  EXPECT_EQ(review(*store_, kNow + 30).opened, 0);
  sendAll(kNow + 60, false);
  const IncidentReview calm = review(*store_, kNow + 60);
  EXPECT_EQ(calm.opened + calm.resolved, 0);

  // Held for the confirmation period (2 min), each opens once, dated from
  // when it was first seen.
  for (int64_t t : {90, 150}) {
    sendAll(kNow + t, true);
    EXPECT_EQ(review(*store_, kNow + t).opened, 0) << t;
  }
  sendAll(kNow + 210, true);
  EXPECT_EQ(review(*store_, kNow + 210).opened, 4);
  EXPECT_EQ(review(*store_, kNow + 215).opened, 0);
  auto open = listed(*store_, true);
  ASSERT_EQ(open.size(), 4u);
  for (const Incident& i : open) {
    EXPECT_EQ(i.kind, i.deviceID);
    EXPECT_EQ(i.minerKey, "mac:mac-1");
    EXPECT_EQ(i.siteID, "site");
    EXPECT_EQ(i.opened, at(kNow + 90));
    EXPECT_FALSE(i.resolved);
  }

  // The condition ends: each resolves once.
  sendAll(kNow + 240, false);
  EXPECT_EQ(review(*store_, kNow + 240).resolved, 4);
  const IncidentReview after = review(*store_, kNow + 245);
  EXPECT_EQ(after.opened + after.resolved, 0);
  EXPECT_TRUE(listed(*store_, true).empty());
  const auto all = listed(*store_);
  ASSERT_EQ(all.size(), 4u);
  for (const Incident& i : all) EXPECT_EQ(i.resolved, at(kNow + 240));
  EXPECT_TRUE(listed(*store_, false, "elsewhere").empty());

  // With no confirmation period a condition opens at the first review.
  IncidentOptions now;
  now.confirm = 0s;
  sendAll(kNow + 270, true);
  EXPECT_EQ(review(*store_, kNow + 270, now).opened, 4);
}

TEST_P(FleetTest, AnOfflineDeviceOpensOneIncidentNotOnePerMiner) {
  enrolledAt("dev", "site");
  enrolledAt("new", "site");  // never sends: opens nothing
  send("dev",
       sampleOf(1, kNow, {miner("a", 100), miner("b", 100), miner("off", 100, 3000, 70, false)}));
  IncidentOptions o;
  o.confirm = 0s;
  EXPECT_EQ(review(*store_, kNow, o).opened, 1);  // "off" is down

  // Offline: one incident for the device; the down miner's stays open, the
  // others open nothing while their device is unknown.
  EXPECT_EQ(review(*store_, kNow + 300, o).opened, 0);  // stale
  const IncidentReview offline = review(*store_, kNow + 901, o);
  EXPECT_EQ(offline.opened, 1);
  EXPECT_EQ(offline.resolved, 0);
  auto open = listed(*store_, true);
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].kind, "offline");
  EXPECT_EQ(open[0].deviceID, "dev");
  EXPECT_EQ(open[0].minerKey, "");
  EXPECT_EQ(open[1].kind, "down");

  // Back: the device's incident resolves; the miner still down keeps its own.
  clock_ = (kNow + 1000) * 1000000000;
  send("dev", sampleOf(2, kNow + 1000,
                       {miner("a", 100), miner("b", 100), miner("off", 100, 3000, 70, false)}));
  const IncidentReview back = review(*store_, kNow + 1000, o);
  EXPECT_EQ(back.opened, 0);
  EXPECT_EQ(back.resolved, 1);
  open = listed(*store_, true);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].kind, "down");

  // A revoked device's incidents resolve.
  ASSERT_TRUE(store_->revoke("dev").ok());
  EXPECT_EQ(review(*store_, kNow + 1010, o).resolved, 1);
  EXPECT_TRUE(listed(*store_, true).empty());
}

// Two stores on one database (two registry processes) review at once, many
// times: the condition opens one incident.
TEST_P(FleetTest, StoresRacingOpenOneIncident) {
  enrolledAt("dev", "site");
  send("dev", sampleOf(1, kNow, {miner("a", 100, 3000, 95)}));
  std::unique_ptr<Store> other = secondStore();
  ASSERT_TRUE(other);
  IncidentOptions o;
  o.confirm = 0s;
  std::atomic<int64_t> opened{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      for (int n = 0; n < 5; ++n) {
        IncidentReview r;
        if ((i % 2 ? *other : *store_).reviewIncidents(at(kNow + 1), o, r)) ++failed;
        opened += r.opened;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(listed(*store_).size(), 1u);
}

}  // namespace
}  // namespace qx::registry
