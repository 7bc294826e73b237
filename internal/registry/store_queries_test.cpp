// The administration's views of the fleet on each engine: the summary, the
// devices page, one device with its miners, and chart series. Status is
// computed at instants the tests choose, and checked against
// Store::fleetStatus, whose rules (status.h) every view must follow.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/registry/testing/queries_suite.h"

namespace qx::registry {
namespace {

using namespace std::chrono_literals;

// Runs page, detail, summary and series queries against fixed data and compares the answers with
// literal expectations or with fleetStatus at the same instant. The device tests lean on five
// devices: a1 and b2 in north, c3, d4 and e5 in south, each south device in a different status, so
// an order or a filter can be read off as a list of ids. Table tests build a query per case and
// name the case in the failure text. The series tests use their own subjects, with times counted
// from kB. Adding or changing a device in the shared data shifts the expected lists, counts and
// totals together.
DevicePageQuery sorted(DeviceSort s, bool descending) {
  DevicePageQuery q;
  q.sort = s;
  q.descending = descending;
  return q;
}

TEST_P(QueriesTest, DevicesPageFindsTextLiterallyAndCaseInsensitively) {
  using V = std::vector<std::string>;
  // The empty search sets no other field either, so its row also pins the default order, which
  // equals the ascending order by name. A search can match the name, the site's name or the
  // address: "NORTH" finds both devices of that site.
  const struct {
    std::string search;
    V want;
  } cases[] = {
      {"", {"b2", "a1", "c3", "d4", "e5"}},
      {"ROUTER A", {"a1"}},
      {"big_", {"b2"}},
      // The wildcards and the escape character match themselves.
      {"_", {"b2"}},
      {"%", {"b2"}},
      {"r%", {"b2"}},
      {"\\", {}},
      {"\\%", {}},
      {"NORTH", {"b2", "a1"}},
      {"site south", {"c3", "d4", "e5"}},
      {"E5", {"e5"}},
      {addresses_["a1"], {"a1"}},
      {"no such device", {}},
      {"' OR 1=1 --", {}},
      {"\xe2\x82", {}},  // cut short inside a character: matches nothing
  };
  for (const auto& c : cases) {
    DevicePageQuery q;
    q.search = c.search;
    EXPECT_EQ(ids(page(q)), c.want) << "search " << c.search;
  }
}

TEST_P(QueriesTest, DevicesPageFiltersByStatusAndSite) {
  using V = std::vector<std::string>;
  // A nullopt status and an empty site each mean no filter. Where both are set they must both
  // hold, so Online at south finds nothing, although each finds devices alone.
  const struct {
    std::optional<DeviceStatus> only;
    std::string site;
    V want;
  } cases[] = {
      {DeviceStatus::Online, "", {"b2", "a1"}},
      {DeviceStatus::Stale, "", {"c3"}},
      {DeviceStatus::Offline, "", {"d4"}},
      {DeviceStatus::Revoked, "", {"e5"}},
      {std::nullopt, "south", {"c3", "d4", "e5"}},
      {DeviceStatus::Online, "south", {}},
      {std::nullopt, "nowhere", {}},
      {std::nullopt, "\xff", {}},
  };
  for (const auto& c : cases) {
    DevicePageQuery q;
    q.only = c.only;
    q.siteID = c.site;
    EXPECT_EQ(ids(page(q)), c.want) << (c.only ? statusName(*c.only) : "any") << " at " << c.site;
  }
  // Status moves with the instant asked about.
  DevicePageQuery later;
  // By then a1, b2 and c3 have all passed into Offline with d4. The revoked e5 is still left out,
  // because revocation outranks the age of the last report.
  later.only = DeviceStatus::Offline;
  later.now = at(kNow + 901);
  EXPECT_EQ(ids(page(later)), (V{"b2", "a1", "c3", "d4"}));
}

TEST_P(QueriesTest, DevicesPageSortsWithAbsentValuesLastAndTiesById) {
  using V = std::vector<std::string>;
  // The descending list is not the ascending one reversed. Rows without a value stay last in both
  // directions, and equal rows stay in ascending id order: by Hashrate a1, b2 becomes b2, a1 while
  // c3, d4, e5 keep their places, and by Site the tied a1, b2 keep their order as the sites swap.
  const struct {
    DeviceSort sort;
    V asc, desc;
  } cases[] = {
      {DeviceSort::Name, {"b2", "a1", "c3", "d4", "e5"}, {"e5", "d4", "c3", "a1", "b2"}},
      {DeviceSort::LastSeen, {"c3", "e5", "a1", "b2", "d4"}, {"a1", "b2", "e5", "c3", "d4"}},
      {DeviceSort::Hashrate, {"a1", "b2", "c3", "d4", "e5"}, {"b2", "a1", "c3", "d4", "e5"}},
      {DeviceSort::Temperature, {"a1", "b2", "c3", "d4", "e5"}, {"b2", "a1", "c3", "d4", "e5"}},
      {DeviceSort::MinersDown, {"b2", "c3", "d4", "e5", "a1"}, {"a1", "b2", "c3", "d4", "e5"}},
      {DeviceSort::Site, {"a1", "b2", "c3", "d4", "e5"}, {"c3", "d4", "e5", "a1", "b2"}},
      {DeviceSort::Address, {"a1", "b2", "c3", "d4", "e5"}, {"e5", "d4", "c3", "b2", "a1"}},
      {DeviceSort::Status, {"a1", "b2", "c3", "d4", "e5"}, {"e5", "d4", "c3", "a1", "b2"}},
  };
  for (const auto& c : cases) {
    for (const bool desc : {false, true}) {
      const V& want = desc ? c.desc : c.asc;
      const DevicePageQuery q = sorted(c.sort, desc);
      EXPECT_EQ(ids(page(q)), want) << sortName(c.sort) << (desc ? " desc" : " asc");
      // Pages of any size add up to the same order, each row once.
      for (const int limit : {1, 2, 4}) {
        // Small limits put page boundaries inside runs of ties and of absent values, where a
        // cursor holding the sort value alone would skip or repeat rows. The id has to take part
        // in the position.
        EXPECT_EQ(walk(q, limit), want) << sortName(c.sort) << " by " << limit;
      }
    }
  }
}

TEST_P(QueriesTest, DevicesPageRowsAgreeWithFleetStatus) {
  // Three ages of the same reports, so that agreement is checked as devices move between statuses
  // and not just while the data is fresh.
  for (const int64_t sec : {kAt, kNow + 200, kNow + 1000}) {
    std::vector<DeviceStatusRow> status;
    ASSERT_TRUE(store_->fleetStatus(at(sec), {}, status).ok());
    DevicePageQuery q;
    q.now = at(sec);
    const DevicePage p = page(q);
    ASSERT_EQ(p.rows.size(), status.size());
    for (const DeviceStatusRow& s : status) {
      // Rows are paired by id because the two lists need not share an order. The pointer refers
      // into p.rows, so p must outlive its use.
      const DeviceRow* r = nullptr;
      for (const DeviceRow& row : p.rows) {
        if (row.id == s.id) r = &row;
      }
      // Must be fatal, as the lines after it dereference r.
      ASSERT_NE(r, nullptr) << s.id;
      SCOPED_TRACE(s.id + " at " + std::to_string(sec));
      EXPECT_EQ(r->status, s.status);
      EXPECT_EQ(r->lastSeen, s.lastSeen);
      EXPECT_EQ(r->hashrateTH, s.hashrateTH);
      EXPECT_EQ(r->powerW, s.powerW);
      // Recounts the miners from fleetStatus; each comparison adds 0 or 1. The page's two counts
      // and the detail's two counts are then held to this one list.
      int64_t down = 0;
      for (const MinerStatusRow& m : s.miners) down += m.status == MinerStatus::Down;
      EXPECT_EQ(r->miners, static_cast<int64_t>(s.miners.size()));
      EXPECT_EQ(r->minersDown, down);
      bool found = false;
      DeviceDetail d;
      ASSERT_TRUE(store_->deviceDetail(s.id, at(sec), {}, d, found).ok());
      ASSERT_TRUE(found);
      EXPECT_EQ(d.device.miners, r->miners);
      EXPECT_EQ(d.device.minersDown, r->minersDown);
      // Guards the indexing below. Unlike the device rows, miners are compared position by
      // position, so deviceDetail must list them in fleetStatus's order.
      ASSERT_EQ(d.miners.size(), s.miners.size());
      for (size_t i = 0; i < s.miners.size(); ++i) {
        EXPECT_EQ(d.miners[i].state.key, s.miners[i].state.key);
        EXPECT_EQ(d.miners[i].status, s.miners[i].status);
      }
    }
  }
  // The figures themselves, at kAt.
  const DevicePage p = page(sorted(DeviceSort::Name, false));
  // Ascending names give b2, a1, c3, so index 1 is a1, and the later indexes 0 and 2 are b2 and
  // c3. The id is asserted first so that a change of order fails there and not in the figures.
  const DeviceRow& a1 = p.rows[1];
  ASSERT_EQ(a1.id, "a1");
  EXPECT_EQ(a1.name, "router a1");
  EXPECT_EQ(a1.siteID, "north");
  EXPECT_EQ(a1.siteName, "Site north");
  EXPECT_EQ(a1.address, addresses_["a1"]);
  EXPECT_EQ(a1.hashrateTH, 150.0);
  EXPECT_EQ(a1.powerW, 6000.0);
  EXPECT_EQ(a1.temperature, 70.0);
  EXPECT_EQ(a1.miners, 4);
  EXPECT_EQ(a1.minersDown, 2);
  EXPECT_EQ(p.rows[0].temperature, 90.0);
  EXPECT_FALSE(p.rows[2].hashrateTH) << "a stale device's figures are old news";
}

TEST_P(QueriesTest, DevicesPageStaysStableWhileDevicesArrive) {
  DevicePageQuery q = sorted(DeviceSort::Hashrate, true);
  // The first page ends at a1, the last row that has a hash rate, so the cursor must carry on from
  // a present value into the absent ones.
  q.limit = 2;
  const DevicePage first = page(q);
  ASSERT_EQ(ids(first), (std::vector<std::string>{"b2", "a1"}));
  // A new device that sorts first, and one that sorts among the next page.
  enrolledNamed("a0", "north", "router a0");
  send("a0", sampleOf(1, kNow, {miner("x", 500)}));
  enrolledNamed("c0", "south", "router c0");
  // The full order is now a0, b2, a1, c0, c3, and so on. Continuing after a1 gives c0 and c3,
  // whereas skipping two rows by count would give a1 a second time. The new a0 sorts before the
  // cursor and does not show up on this walk.
  q.cursor = first.nextCursor;
  EXPECT_EQ(ids(page(q)), (std::vector<std::string>{"c0", "c3"}));
}

TEST_P(QueriesTest, DevicesPageRefusesWhatItCannotAnswer) {
  DevicePageQuery good = sorted(DeviceSort::Hashrate, true);
  // One row per page leaves more to read, which is what makes nextCursor non-empty. The cases
  // below cut up this real cursor.
  good.limit = 1;
  const std::string cursor = page(good).nextCursor;
  ASSERT_FALSE(cursor.empty());
  DevicePageQuery otherSort = sorted(DeviceSort::Name, true);
  otherSort.limit = 1;
  const std::string nameCursor = page(otherSort).nextCursor;
  // Writes two digits per byte, high half first, so '1' (0x31) becomes "31". Taking each byte as
  // unsigned keeps the shifted index within the table for bytes of 0x80 and above.
  const auto hex = [](std::string_view raw) {
    std::string out;
    for (unsigned char ch : raw) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
    return out;
  };
  // Handmade cursors are hex over fields written as length, colon, bytes: "1:18:hashrate" reads as
  // "1" and then "hashrate". In "length past the end" the 9 claims more than the eight bytes left.
  // "Cut short" drops two digits, a whole byte, so it is still valid hex and must be caught by its
  // fields. A cursor is also bound to the sort and direction it was made for.
  const struct {
    const char* name;
    std::string cursor;
    int limit;
    bool descending;
  } cases[] = {
      {"not hex", "zz", 0, true},
      {"odd length", cursor.substr(1), 0, true},
      {"cut short", cursor.substr(0, cursor.size() - 2), 0, true},
      {"too few fields", hex("1:11:hashrate"), 0, true},
      {"length past the end", hex("1:19:hashrate"), 0, true},
      {"bad value", hex("1:18:hashrate4:desc1:13:abc2:b2"), 0, true},
      {"absent with a value", hex("1:18:hashrate4:desc1:01:52:b2"), 0, true},
      {"unknown version", hex("1:28:hashrate4:desc1:01:2:b2"), 0, true},
      {"another sort", nameCursor, 0, true},
      {"another direction", cursor, 0, false},
      {"huge", std::string(100000, 'a'), 0, true},
      {"page size 0 is fine but -1 is not", "", -1, true},
      {"page size too large", "", kMaxPageSize + 1, true},
  };
  for (const auto& c : cases) {
    DevicePageQuery q = sorted(DeviceSort::Hashrate, c.descending);
    q.cursor = c.cursor;
    q.limit = c.limit;
    Error err;
    page(q, &err);
    EXPECT_TRUE(isInvalidQuery(err)) << c.name << ": " << err.text();
  }
  // The bounds themselves are fine.
  for (const auto& [limit, rows] : {std::pair{0, 5u}, {1, 1u}, {kMaxPageSize, 5u}}) {
    // Limit 0 returns all five rows, so it selects a default size and not an empty page.
    DevicePageQuery q;
    q.limit = limit;
    EXPECT_EQ(page(q).rows.size(), rows) << limit;
  }
}

TEST_P(QueriesTest, DeviceDetailShowsMinersOrSaysNotFound) {
  DeviceDetail d;
  bool found = false;
  ASSERT_TRUE(store_->deviceDetail("a1", at(kAt), {}, d, found).ok());
  ASSERT_TRUE(found);
  EXPECT_EQ(d.device.status, DeviceStatus::Online);
  // Keyed by serial, so this comparison does not depend on the miners' order; the index used for
  // m3 below does.
  std::map<std::string, std::string> statuses;
  for (const MinerStatusRow& m : d.miners) statuses[m.state.serial] = statusName(m.status);
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{
                          {"m1", "ok"}, {"m2", "down"}, {"m3", "degraded"}, {"m5", "down"}}));
  const MinerState& m3 = d.miners[2].state;
  ASSERT_EQ(m3.serial, "m3");
  EXPECT_EQ(m3.hashrateTH, 50.0);
  EXPECT_EQ(m3.firstSeen, at(kNow - 60));
  EXPECT_EQ(m3.lastSeen, at(kNow));
  // The degraded status comes from this gap: m3 now gives 50 against an average above 99. The
  // average is optional and is asserted before it is dereferenced.
  ASSERT_TRUE(m3.hashrateAverage);
  EXPECT_GT(*m3.hashrateAverage, 99.0);

  // Ids no device can have, PostgreSQL's refusals among them (NUL, bytes
  // that are not UTF-8), are not found either, never a storage failure.
  for (const std::string& id :
       {std::string("nobody"), std::string("a\0b", 3), std::string("\xff")}) {
    // Set to true beforehand so that the check proves the call writes false itself.
    found = true;
    ASSERT_TRUE(store_->deviceDetail(id, at(kAt), {}, d, found).ok()) << id;
    EXPECT_FALSE(found) << id;
  }
  // An enrolled device with no miners is found, unlike an unknown id. The same d held a1's miners
  // earlier, so the empty list also shows that old contents do not survive.
  ASSERT_TRUE(store_->deviceDetail("d4", at(kAt), {}, d, found).ok());
  EXPECT_TRUE(found);
  EXPECT_EQ(d.device.status, DeviceStatus::Offline);
  EXPECT_TRUE(d.miners.empty());
}

// A summary's counts by name, for readable failures.
std::map<std::string, int64_t> named(const FleetTotals& t) {
  // Zero counts are left out and "installed" is set even at zero, so an expected map lists just
  // what is present. Each array is indexed in step with its table of statuses or kinds, and the
  // two orders must match.
  std::map<std::string, int64_t> out;
  for (size_t i = 0; i < t.devices.size(); ++i) {
    if (t.devices[i] != 0)
      out["device " + std::string(statusName(kDeviceStatuses[i]))] = t.devices[i];
  }
  for (size_t i = 0; i < t.miners.size(); ++i) {
    if (t.miners[i] != 0) out["miner " + std::string(statusName(kMinerStatuses[i]))] = t.miners[i];
  }
  for (size_t i = 0; i < t.openIncidents.size(); ++i) {
    if (t.openIncidents[i] != 0) out["open " + std::string(kIncidentKinds[i])] = t.openIncidents[i];
  }
  out["installed"] = t.installedMiners;
  return out;
}

TEST_P(QueriesTest, SummaryCountsDevicesMinersAndIncidentsPerSite) {
  IncidentOptions io;
  // With no confirmation time, a single review opens incidents at once. The review has to run
  // before fleetSummary, or there would be no open incidents to count.
  io.confirm = 0s;
  IncidentReview review;
  ASSERT_TRUE(store_->reviewIncidents(at(kAt), io, review).ok());
  FleetSummary s;
  ASSERT_TRUE(store_->fleetSummary(at(kAt), {}, s).ok());
  ASSERT_EQ(s.sites.size(), 2u);
  // These references point into s, which the loop at the end fills again, so they must not be read
  // after it starts.
  const FleetTotals& north = s.sites[0];
  const FleetTotals& south = s.sites[1];
  EXPECT_EQ(north.siteID, "north");
  EXPECT_EQ(north.siteName, "Site north");
  EXPECT_EQ(named(north), (std::map<std::string, int64_t>{{"device online", 2},
                                                          {"miner ok", 1},
                                                          {"miner down", 2},
                                                          {"miner hot", 1},
                                                          {"miner degraded", 1},
                                                          {"miner serial_conflict", 1},
                                                          {"open down", 2},
                                                          {"open hot", 1},
                                                          {"open degraded", 1},
                                                          {"open serial_conflict", 1},
                                                          {"installed", 6}}));
  // The revoked device's miner is no longer installed.
  EXPECT_EQ(named(south), (std::map<std::string, int64_t>{{"device stale", 1},
                                                          {"device offline", 1},
                                                          {"device revoked", 1},
                                                          {"miner unknown", 2},
                                                          {"installed", 2}}));
  // The totals are a1's 150 and 6000 plus b2's 220 and 6500. Efficiency is the ratio of the
  // totals, 12500 / 370 or about 33.8, not an average of the devices' own ratios.
  EXPECT_DOUBLE_EQ(north.hashrateTH, 370);
  EXPECT_DOUBLE_EQ(north.powerW, 12500);
  ASSERT_TRUE(north.efficiencyJTH);
  EXPECT_DOUBLE_EQ(*north.efficiencyJTH, 12500.0 / 370);
  EXPECT_EQ(south.hashrateTH, 0);
  EXPECT_FALSE(south.efficiencyJTH) << "no online device reports a hash rate";
  // The fleet adds its sites up.
  std::map<std::string, int64_t> both = named(north);
  // A name that north lacks starts at 0 in the map, so counts present in one site alone carry over
  // unchanged.
  for (const auto& [k, v] : named(south)) both[k] += v;
  EXPECT_EQ(named(s.fleet), both);
  EXPECT_TRUE(s.fleet.siteID.empty());
  EXPECT_DOUBLE_EQ(s.fleet.hashrateTH, 370);
  EXPECT_DOUBLE_EQ(*s.fleet.efficiencyJTH, 12500.0 / 370);

  // Miner statuses follow fleetStatus at other instants and thresholds.
  StatusOptions strict;
  // Thresholds moved away from the defaults show that the summary uses the options it is given. At
  // 60, for instance, a1's temperature of 70 is above the hot limit.
  strict.hotAt = 60;
  strict.degradedBelow = 0.1;
  strict.offlineAfter = 30s;
  for (const auto& [sec, o] : {std::pair{kAt, strict}, {kNow + 200, StatusOptions{}}}) {
    ASSERT_TRUE(store_->fleetSummary(at(sec), o, s).ok());
    std::vector<DeviceStatusRow> rows;
    ASSERT_TRUE(store_->fleetStatus(at(sec), o, rows).ok());
    FleetTotals want;
    for (const DeviceStatusRow& d : rows) {
      ++want.devices[static_cast<size_t>(d.status)];
      // The device itself has been counted by now; its miners are skipped because a revoked
      // device's miners count neither by status nor as installed.
      if (d.status == DeviceStatus::Revoked) continue;
      for (const MinerStatusRow& m : d.miners) ++want.miners[static_cast<size_t>(m.status)];
      want.installedMiners += static_cast<int64_t>(d.miners.size());
    }
    // fleetStatus rows hold no incidents to recount, so the summary's own are copied across and
    // the comparison covers the other counts.
    want.openIncidents = s.fleet.openIncidents;
    EXPECT_EQ(named(s.fleet), named(want)) << sec;
  }
}

// Points as (seconds after B, min, mean, max).
using Points = std::vector<std::tuple<int64_t, double, double, double>>;
Points pointsOf(const Series& s) {
  Points out;
  for (const SeriesPoint& p : s.points) {
    out.emplace_back(p.at.unixSeconds() - kB, p.value.min, p.value.mean, p.value.max);
  }
  return out;
}

TEST_P(SeriesTest, ReadsRollupsAndMergesThemIntoAtMostAThousandBuckets) {
  const auto kDev = SeriesSubject::Device;
  const auto kSite = SeriesSubject::Site;
  const auto kFleet = SeriesSubject::Fleet;
  // A 48-hour range holds 2880 minutes, too many for the cap, so three minutes share a bucket of
  // 180 seconds. The first bucket merges minutes 0, 60 and 120: the lowest minimum is 5, the
  // highest maximum 40, and the mean 100 / 5 = 20. Minute 240 falls in the bucket starting at 180.
  // For the fleet, 100/120/140 and 80/120/130 merge into 80/120/140.
  const struct {
    const char* name;
    SeriesSubject subject;
    std::string id;
    int64_t from, to;
    SeriesMetric metric;
    int64_t rollup, width;
    Points want;
  } cases[] = {
      {"device by the minute, the gap absent",
       kDev,
       "dx",
       kB,
       kB + 300,
       SeriesMetric::Hashrate,
       60,
       60,
       {{0, 10, 10, 10}, {60, 5, 20, 40}, {120, 30, 30, 30}, {240, 1, 2, 3}}},
      {"device merged three minutes a bucket, mean weighted by samples",
       kDev,
       "dx",
       kB - 47 * 3600,
       kB + 3600,
       SeriesMetric::Hashrate,
       60,
       180,
       {{0, 5, (10 + 60 + 30) / 5.0, 40}, {180, 1, 2, 3}}},
      {"device power",
       kDev,
       "dx",
       kB + 60,
       kB + 120,
       SeriesMetric::Power,
       60,
       60,
       {{60, 150, 600, 1200}}},
      {"device available miners",
       kDev,
       "dx",
       kB + 60,
       kB + 120,
       SeriesMetric::Available,
       60,
       60,
       {{60, 1, 2, 3}}},
      {"device by the hour past two days",
       kDev,
       "dx",
       kB - 72 * 3600,
       kB + 3600,
       SeriesMetric::Hashrate,
       3600,
       3600,
       {{-3600, 7, 8, 9}, {0, 17, 18, 19}}},
      {"site: envelope and mean of totals",
       kSite,
       "sx",
       kB - 47 * 3600,
       kB + 3600,
       SeriesMetric::Hashrate,
       60,
       180,
       {{0, 80, 110, 130}}},
      {"site temperature weighted by samples",
       kSite,
       "sx",
       kB,
       kB + 120,
       SeriesMetric::Temperature,
       60,
       60,
       {{0, 60, 65, 70}, {60, 61, 62, 63}}},
      {"fleet sums the sites per rollup bucket",
       kFleet,
       "",
       kB,
       kB + 120,
       SeriesMetric::Hashrate,
       60,
       60,
       {{0, 100, 120, 140}, {60, 80, 120, 130}}},
      {"fleet merged",
       kFleet,
       "",
       kB - 47 * 3600,
       kB + 3600,
       SeriesMetric::Hashrate,
       60,
       180,
       {{0, 80, 120, 140}}},
      {"fleet temperature",
       kFleet,
       "",
       kB,
       kB + 60,
       SeriesMetric::Temperature,
       60,
       60,
       {{0, 50, 60, 70}}},
      {"unknown device", kDev, "nobody", kB, kB + 300, SeriesMetric::Hashrate, 60, 60, {}},
      {"a site id that is not UTF-8",
       kSite,
       "s\xff",
       kB,
       kB + 300,
       SeriesMetric::Hashrate,
       60,
       60,
       {}},
      {"to is excluded",
       kDev,
       "dx",
       kB,
       kB + 60,
       SeriesMetric::Hashrate,
       60,
       60,
       {{0, 10, 10, 10}}},
  };
  for (const auto& c : cases) {
    const Series s = series(c.subject, c.id, c.from, c.to, c.metric);
    EXPECT_EQ(s.rollupSeconds, c.rollup) << c.name;
    EXPECT_EQ(s.bucketSeconds, c.width) << c.name;
    const Points got = pointsOf(s);
    // A wrong count stops the whole test here, which keeps the indexing in range but leaves later
    // cases unrun. Times are then compared exactly and figures to within floating-point rounding.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(std::get<0>(got[i]), std::get<0>(c.want[i])) << c.name;
      EXPECT_DOUBLE_EQ(std::get<1>(got[i]), std::get<1>(c.want[i])) << c.name;
      EXPECT_DOUBLE_EQ(std::get<2>(got[i]), std::get<2>(c.want[i])) << c.name;
      EXPECT_DOUBLE_EQ(std::get<3>(got[i]), std::get<3>(c.want[i])) << c.name;
    }
  }
  // Past the minutes' retention, hours.
  const Series old =
      series(kDev, "dx", kB - 2 * 3600, kB + 3600, SeriesMetric::Hashrate, nullptr, 1h);
  // The range is just three hours, but it starts two hours before kB and minutes are kept for one.
  // The second range starts half an hour before kB and still gets minutes, so the start decides.
  EXPECT_EQ(old.rollupSeconds, kHourStep);
  EXPECT_EQ(
      series(kDev, "dx", kB - 1800, kB + 60, SeriesMetric::Hashrate, nullptr, 1h).rollupSeconds,
      kMinuteStep);
}

TEST_P(SeriesTest, BucketCountStaysBoundedAndBadRangesAreRefused) {
  // The two spans around 48 hours sit on either side of the change from minute to hour rollups.
  for (const int64_t span :
       {int64_t{60}, int64_t{3600}, int64_t{86400}, int64_t{48 * 3600}, int64_t{48 * 3600 + 60},
        int64_t{7 * 86400}, int64_t{30 * 86400}, int64_t{5 * 365 * 86400}}) {
    // Unaligned ends give the most buckets.
    const int64_t from = kB - span + 7;
    const Series s = series(SeriesSubject::Fleet, "", from, kB + 7);
    // Counts seconds, as from and kB do.
    const int64_t widthNs = s.bucketSeconds;
    ASSERT_GT(widthNs, 0) << span;
    // Rounds the start down to a bucket boundary, and the next line rounds the end up, so partly
    // covered buckets count. At a width of 180, a 48-hour span from an aligned kB gives (172807 +
    // 179) / 180 = 961.
    const int64_t first = (from / widthNs) * widthNs;
    const int64_t buckets = (kB + 7 - first + widthNs - 1) / widthNs;
    EXPECT_LE(buckets, kMaxSeriesPoints) << span;
    // Twice the count must reach the cap, or the number of rollups when that is smaller. This
    // catches a width more than about double what the cap requires.
    EXPECT_GE(buckets * 2, std::min<int64_t>(kMaxSeriesPoints, span / s.rollupSeconds))
        << "no coarser than needed: " << span;
  }
  // The end is exclusive, so equal ends cover nothing and are refused, not answered with an empty
  // series. An unknown id does get an empty series, but a missing one is an error.
  const struct {
    const char* name;
    SeriesSubject subject;
    std::string id;
    int64_t from, to;
  } bad[] = {
      {"empty", SeriesSubject::Fleet, "", kB, kB},
      {"reversed", SeriesSubject::Fleet, "", kB, kB - 60},
      {"too long", SeriesSubject::Fleet, "", kB - 6 * 366 * 86400, kB},
      {"site without id", SeriesSubject::Site, "", kB, kB + 60},
      {"device without id", SeriesSubject::Device, "", kB, kB + 60},
  };
  for (const auto& c : bad) {
    Error err;
    series(c.subject, c.id, c.from, c.to, SeriesMetric::Hashrate, &err);
    EXPECT_TRUE(isInvalidQuery(err)) << c.name << ": " << err.text();
  }
}

}  // namespace
}  // namespace qx::registry
