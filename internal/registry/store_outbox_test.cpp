// The incident outbox (outbox.h) and the fleet figures (fleet_figures.h) on
// each engine: notifications written with their incidents, claims shared by
// stores on one database, the backlog bound.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/registry/testing/store_suite.h"

namespace qx::registry {
namespace {

using namespace std::chrono_literals;

// The body with its delivery id replaced by "ID".
std::string withoutDelivery(const OutboxNotice& n) {
  std::string body = n.body;
  const size_t at = body.find(n.deliveryID);
  if (at != std::string::npos) body.replace(at, n.deliveryID.size(), "ID");
  return body;
}

TEST_P(OutboxTest, NotificationsAreWrittenWithTheirIncidentsOnlyWhenAsked) {
  CodeOptions co;
  co.siteID = "north";
  co.siteName = "North \"Hall\"";
  protocol::Device d;
  ASSERT_TRUE(store_->enroll(enrollment(code(co), "dev"), d).ok());
  enrolledAt("quiet", "south");
  clock_ = kNow * 1000000000;
  send("dev", sampleOf(1, kNow, {miner("a", 100, 3000, 95)}));
  send("quiet", sampleOf(1, kNow, {miner("b", 100)}));

  // Without notify the incident opens and nothing waits.
  EXPECT_EQ(review(kNow, false).opened, 1);
  EXPECT_TRUE(claim(*store_).empty());

  // With it, the resolution of that one and the offline device's opening
  // each get one, in the order written.
  send("dev", sampleOf(2, kNow + 60, {miner("a", 100)}));
  EXPECT_EQ(review(kNow + 60, true).resolved, 1);
  EXPECT_EQ(review(kNow + 60 + 901, true).opened, 2);  // both devices offline
  const std::vector<OutboxNotice> got = claim(*store_);
  ASSERT_EQ(got.size(), 3u);
  std::set<std::string> ids;
  for (const OutboxNotice& n : got) {
    EXPECT_EQ(n.deliveryID.size(), 32u);
    EXPECT_EQ(n.deliveryID.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(n.attempts, 0);
    ids.insert(n.deliveryID);
  }
  EXPECT_EQ(ids.size(), 3u) << "delivery ids repeat";
  EXPECT_EQ(withoutDelivery(got[0]),
            R"({"delivery_id":"ID","event":"resolved","incident":{"id":1,"kind":"hot",)"
            R"("started_at":"2023-11-14T22:13:20Z","resolved_at":"2023-11-14T22:14:20Z",)"
            R"("device":{"id":"dev","name":"router dev","site_id":"north",)"
            R"("site_name":"North \"Hall\""},"miner":"serial:a"}})");
  EXPECT_NE(got[1].body.find(R"("event":"opened","incident":{"id":)"), std::string::npos)
      << got[1].body;
  EXPECT_NE(got[1].body.find(R"("kind":"offline",)"), std::string::npos) << got[1].body;
  EXPECT_NE(got[1].body.find(R"("resolved_at":null,)"), std::string::npos) << got[1].body;
  EXPECT_NE(got[1].body.find(R"(},"miner":null}})"), std::string::npos) << got[1].body;
}

TEST_P(OutboxTest, ClaimsAreExclusiveUntilTheirLeaseEnds) {
  hotDevices(3);
  std::unique_ptr<Store> other = secondStore();
  ASSERT_TRUE(other);
  const auto mine = claim(*store_, 2);
  ASSERT_EQ(mine.size(), 2u);
  const auto theirs = claim(*other);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_GT(theirs[0].id, mine[1].id);
  EXPECT_TRUE(claim(*other).empty());

  // A failed attempt frees the row when its wait is over, counted.
  ASSERT_TRUE(store_->failedNotice(mine[0].id, 10s, true).ok());
  EXPECT_TRUE(claim(*other).empty());
  advance(10s);
  auto again = claim(*other);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].deliveryID, mine[0].deliveryID);
  EXPECT_EQ(again[0].body, mine[0].body);
  EXPECT_EQ(again[0].attempts, 1);

  // A sender that died: its claim comes free when the lease ends.
  advance(1min);
  again = claim(*other);
  ASSERT_EQ(again.size(), 3u);  // every lease ran out
  EXPECT_EQ(again[1].id, mine[1].id);
  EXPECT_EQ(again[1].attempts, 0);

  for (const OutboxNotice& n : again) ASSERT_TRUE(other->deliveredNotice(n.id).ok());
  advance(2min);
  EXPECT_TRUE(claim(*store_).empty());
  EXPECT_EQ(figures(kNow).outboxBacklog, 0);
}

// Senders of two processes claiming at once: each notification goes to
// exactly one of them.
TEST_P(OutboxTest, RacingSendersClaimEachNotificationOnce) {
  hotDevices(40);
  std::unique_ptr<Store> other = secondStore();
  ASSERT_TRUE(other);
  std::mutex mu;
  std::map<int64_t, int> claimed;
  std::atomic<int> failed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      for (int n = 0; n < 10; ++n) {
        std::vector<OutboxNotice> got;
        if ((i % 2 ? *other : *store_).claimNotices(1min, 3, got)) ++failed;
        std::lock_guard lock(mu);
        for (const OutboxNotice& g : got) ++claimed[g.id];
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(claimed.size(), 40u);
  for (const auto& [id, times] : claimed) EXPECT_EQ(times, 1) << id;
}

TEST_P(OutboxTest, TheBacklogKeepsTheNewest) {
  hotDevices(5);
  int64_t dropped = -1;
  ASSERT_TRUE(store_->trimNotices(5, dropped).ok());
  EXPECT_EQ(dropped, 0);
  ASSERT_TRUE(store_->trimNotices(2, dropped).ok());
  EXPECT_EQ(dropped, 3);
  EXPECT_EQ(figures(kNow).outboxBacklog, 2);
  const auto left = claim(*store_);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_NE(left[0].body.find(R"("device":{"id":"hot-3")"), std::string::npos) << left[0].body;
  EXPECT_NE(left[1].body.find(R"("device":{"id":"hot-4")"), std::string::npos) << left[1].body;
}

TEST_P(OutboxTest, FleetFiguresCountTheFleet) {
  enrolledAt("busy", "north");
  enrolledAt("silent", "north");  // never sends: offline
  enrolledAt("gone", "south");
  enrolledAt("away", "south");  // last heard 10 min ago: stale, its miner unknown
  send("away", sampleOf(1, kNow - 600, {miner("y", 80, 2000, 70)}));
  send("busy", sampleOf(1, kNow,
                        {miner("ok", 100, 3000, 70), miner("hot", 90, 3200, 95),
                         miner("off", 0, 0, 70, false)}));
  send("gone", sampleOf(1, kNow, {miner("x", 50, 1000, 70)}));
  ASSERT_TRUE(store_->revoke("gone").ok());
  EXPECT_EQ(review(kNow, false).opened, 2);  // hot and down

  const FleetFigures f = figures(kNow + 1);
  const std::map<DeviceStatus, int64_t> devices = {{DeviceStatus::Online, 1},
                                                   {DeviceStatus::Stale, 1},
                                                   {DeviceStatus::Offline, 1},
                                                   {DeviceStatus::Revoked, 1}};
  for (DeviceStatus s : kDeviceStatuses) {
    const auto it = devices.find(s);
    EXPECT_EQ(f.fleet.devices[static_cast<size_t>(s)], it == devices.end() ? 0 : it->second)
        << statusName(s);
  }
  const std::map<MinerStatus, int64_t> miners = {{MinerStatus::Ok, 1},
                                                 {MinerStatus::Hot, 1},
                                                 {MinerStatus::Down, 1},
                                                 {MinerStatus::Unknown, 1}};
  // A revoked device's miners are no longer installed: counted nowhere.
  for (MinerStatus s : kMinerStatuses) {
    const auto it = miners.find(s);
    EXPECT_EQ(f.fleet.miners[static_cast<size_t>(s)], it == miners.end() ? 0 : it->second)
        << statusName(s);
  }
  const std::map<std::string_view, int64_t> open = {{"hot", 1}, {"down", 1}};
  for (size_t i = 0; i < std::size(kIncidentKinds); ++i) {
    const auto it = open.find(kIncidentKinds[i]);
    EXPECT_EQ(f.fleet.openIncidents[i], it == open.end() ? 0 : it->second) << kIncidentKinds[i];
  }
  EXPECT_DOUBLE_EQ(f.fleet.hashrateTH, 190);
  EXPECT_DOUBLE_EQ(f.fleet.powerW, 6200);
  EXPECT_EQ(f.outboxBacklog, 0);
}

}  // namespace
}  // namespace qx::registry
