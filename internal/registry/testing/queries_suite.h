// Fixtures of the administration views' tests (store_queries_test.cpp), run
// on each engine like the store's suite (store_suite.h).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/registry/testing/store_suite.h"

namespace qx::registry {

// A small fleet at kNow + 10 s:
//   north: a1 online, its miners m1 ok, m2 down, m3 degraded, m5 down
//          (missing from the newest sample), m4 gone (missing for longer
//          than offlineAfter); b2 online, named with LIKE's wildcards,
//          m1 hot and m6 in a serial conflict;
//   south: c3 stale with two miners, d4 never heard from, e5 revoked.
class QueriesTest : public FleetTest {
 protected:
  static constexpr int64_t kAt = kNow + 10;

  void SetUp() override {
    FleetTest::SetUp();
    enrolledNamed("a1", "north", "router a1");
    enrolledNamed("b2", "north", "Big_Router%");
    enrolledNamed("c3", "south", "router c3");
    enrolledNamed("d4", "south", "router d4");
    enrolledNamed("e5", "south", "router e5");
    send("a1", sampleOf(1, kNow - 1000, {miner("m4", 100)}));
    send("a1", sampleOf(2, kNow - 60,
                        {miner("m1", 100), miner("m2", 100), miner("m3", 100), miner("m5", 100)}));
    send("a1",
         sampleOf(3, kNow,
                  {miner("m1", 100), miner("m2", std::nullopt, std::nullopt, std::nullopt, false),
                   miner("m3", 50)}));
    protocol::Metric conflict = miner("m6", 100);
    conflict.SerialConflict = true;
    conflict.MAC = "mac-6";
    send("b2", sampleOf(1, kNow, {miner("m1", 120, 3500, 90), conflict}));
    send("c3", sampleOf(1, kNow - 600, {miner("m7", 100), miner("m8", 100)}));
    send("e5", sampleOf(1, kNow - 60, {miner("m9", 100)}));
    ASSERT_TRUE(store_->revoke("e5").ok());
  }

  void enrolledNamed(const std::string& id, const std::string& site, const std::string& name) {
    CodeOptions o;
    o.siteID = site;
    o.siteName = "Site " + site;
    EnrollInput in = enrollment(code(o), id);
    in.Name = name;
    protocol::Device d;
    Error err = store_->enroll(in, d);
    ASSERT_TRUE(err.ok()) << err.text();
    addresses_[id] = d.Address;
  }

  DevicePage page(DevicePageQuery q, Error* err = nullptr) {
    if (q.now == Time()) q.now = at(kAt);
    DevicePage out;
    Error got = store_->devicePage(q, out);
    if (err != nullptr) {
      *err = got;
    } else {
      EXPECT_TRUE(got.ok()) << got.text();
    }
    return out;
  }

  static std::vector<std::string> ids(const DevicePage& p) {
    std::vector<std::string> out;
    for (const DeviceRow& r : p.rows) out.push_back(r.id);
    return out;
  }

  // Every page of q, limit rows at a time.
  std::vector<std::string> walk(DevicePageQuery q, int limit) {
    q.limit = limit;
    std::vector<std::string> out;
    for (int pages = 0; pages < 20; ++pages) {
      const DevicePage p = page(q);
      EXPECT_LE(p.rows.size(), static_cast<size_t>(limit));
      for (const auto& id : ids(p)) out.push_back(id);
      if (p.nextCursor.empty()) return out;
      q.cursor = p.nextCursor;
    }
    ADD_FAILURE() << "pages never end";
    return out;
  }

  std::map<std::string, std::string> addresses_;
};

// Series: rollups written as given, at B (on the hour).
inline constexpr int64_t kB = 1699999200;

inline RollupImport rollup(RollupSubject subject, const std::string& id, int64_t step, int64_t sec,
                           int64_t samples, Stat hashrate,
                           std::optional<Stat> temp = std::nullopt) {
  RollupImport r;
  r.subject = subject;
  r.id = id;
  r.stepSeconds = step;
  r.at = at(sec);
  r.point.samples = samples;
  r.point.devices = 1;
  r.point.hashrateTH = hashrate;
  r.point.powerW = Stat{hashrate.min * 30, hashrate.mean * 30, hashrate.max * 30};
  r.point.available = Stat{1, 2, 3};
  r.point.temperature = temp;
  return r;
}

class SeriesTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    const auto kDev = RollupSubject::Device;
    const auto kSite = RollupSubject::Site;
    const std::vector<RollupImport> rows = {
        // Device dx by the minute, B + 180 missing, and by the hour.
        rollup(kDev, "dx", kMinuteStep, kB, 1, {10, 10, 10}),
        rollup(kDev, "dx", kMinuteStep, kB + 60, 3, {5, 20, 40}),
        rollup(kDev, "dx", kMinuteStep, kB + 120, 1, {30, 30, 30}),
        rollup(kDev, "dx", kMinuteStep, kB + 240, 2, {1, 2, 3}),
        rollup(kDev, "dx", kHourStep, kB - 3600, 60, {7, 8, 9}),
        rollup(kDev, "dx", kHourStep, kB, 60, {17, 18, 19}),
        // Sites sx and sy: low, total, high; temperature over samples.
        rollup(kSite, "sx", kMinuteStep, kB, 2, {90, 100, 110}, Stat{60, 65, 70}),
        rollup(kSite, "sx", kMinuteStep, kB + 60, 2, {80, 120, 130}, Stat{61, 62, 63}),
        rollup(kSite, "sy", kMinuteStep, kB, 1, {10, 20, 30}, Stat{50, 50, 50}),
    };
    ASSERT_TRUE(store_->writeRollups(rows).ok());
  }

  Series series(SeriesSubject subject, const std::string& id, int64_t from, int64_t to,
                SeriesMetric metric = SeriesMetric::Hashrate, Error* err = nullptr,
                std::chrono::nanoseconds retention = std::chrono::nanoseconds(0)) {
    SeriesQuery q;
    q.subject = subject;
    q.id = id;
    q.metric = metric;
    q.from = at(from);
    q.to = at(to);
    q.now = at(kB + 300);
    q.minuteRetention = retention;
    Series out;
    Error got = store_->series(q, out);
    if (err != nullptr) {
      *err = got;
    } else {
      EXPECT_TRUE(got.ok()) << got.text();
    }
    return out;
  }
};

}  // namespace qx::registry
