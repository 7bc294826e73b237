// The store's rules as one suite of tests, run on each engine: the fixture
// gives every test a store on a fresh database of the engine its parameter
// names (store_sqlite_test.cpp and store_postgres_test.cpp instantiate it).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/base64/base64.h"
#include "internal/platform/testing/postgres_server.h"
#include "internal/registry/postgres.h"
#include "internal/registry/sqlite.h"
#include "internal/registry/store.h"
#include "internal/registry/testing/support.h"

namespace qx::registry {

enum class Engine { SQLite, Postgres };

inline std::string engineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::SQLite ? "SQLite" : "Postgres";
}

// One server for every test of this process, started on first use and
// stopped when the process ends; failure to start is an error of each test
// that needs it.
inline TestPostgres* sharedPostgres(Error& err) {
  static Error startError;
  static TestPostgres* server = [] {
    auto* s = new TestPostgres();
    startError = s->start();
    std::atexit([] { delete server; });
    return s;
  }();
  err = startError;
  return server;
}

inline constexpr std::chrono::nanoseconds kStart = std::chrono::seconds(1700000000);

inline std::string key(uint8_t fill) {
  return base64::encodeStd(std::string(32, static_cast<char>(fill)));
}

inline EnrollInput enrollment(std::string code, const std::string& id,
                              std::vector<int64_t> pools = {0, 1, 2}) {
  EnrollInput in;
  in.Code = std::move(code);
  in.DeviceID = id;
  in.RequestID = "req-" + id;
  in.Name = "router " + id;
  in.PublicKey = key(1);
  in.AWGPublicKey = key(2);
  in.Pools = std::move(pools);
  return in;
}

inline netip::Prefix prefix(std::string_view text) { return *netip::parsePrefix(text); }

// How many of the racers' results are successes; every other one must be
// refusal (the race's loser, never a storage failure).
inline int successes(const std::vector<Error>& results, const Error& refusal) {
  int won = 0;
  for (const Error& e : results) {
    if (e.ok()) {
      ++won;
    } else {
      EXPECT_EQ(e, refusal);
    }
  }
  return won;
}

// A store on a fresh database of the parameter's engine, with a clock the
// test moves by hand.
class StoreTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override { freshDatabase("registry.db"); }

  // Points the fixture at a new, empty database (for SQLite, the file name
  // in the test's directory) and opens a store on it.
  void freshDatabase(const std::string& file) {
    if (GetParam() == Engine::SQLite) {
      db_ = dir_.file(file);
    } else {
      Error err;
      TestPostgres* pg = sharedPostgres(err);
      ASSERT_TRUE(err.ok()) << err.text();
      ASSERT_TRUE(pg->newDatabase(db_).ok());
    }
    reopen({});
  }

  void reopen(std::vector<netip::Prefix> pools) {
    store_.reset();
    StoreOptions o;
    o.path = db_;
    o.pools = std::move(pools);
    o.sampleMaxAge = sampleMaxAge_;
    o.sampleMaxPerDevice = sampleMaxPerDevice_;
    o.fleet = fleet_;
    o.status = counted_;
    o.minuteRollupMaxAge = minuteRollupMaxAge_;
    o.hourRollupMaxAge = hourRollupMaxAge_;
    o.now = [this] { return Time::fromUnix(0, 0).add(now()); };
    Error err = Store::open(std::move(o), store_);
    ASSERT_TRUE(err.ok()) << err.text();
  }

  std::string code(const CodeOptions& o = {}) {
    std::string c;
    Time expires;
    Error err = store_->createCode(o, c, expires);
    EXPECT_EQ(expires, Time::fromUnix(0, 0).add(now() + o.ttl));
    EXPECT_TRUE(err.ok()) << err.text();
    return c;
  }

  // Enrolls id with a fresh code; returns the device.
  protocol::Device enrolled(const std::string& id, std::vector<int64_t> pools = {0}) {
    protocol::Device d;
    Error err = store_->enroll(enrollment(code(), id, std::move(pools)), d);
    EXPECT_TRUE(err.ok()) << id << ": " << err.text();
    return d;
  }

  protocol::Challenge challengeFor(const std::string& id, std::string nonce,
                                   std::chrono::nanoseconds ttl = std::chrono::minutes(1)) {
    protocol::Challenge c;
    c.Purpose = "session";
    c.DeviceID = id;
    c.Nonce = std::move(nonce);
    c.Expires = Time::fromUnix(0, 0).add(now() + ttl);
    return c;
  }

  protocol::Telemetry telemetry(uint64_t seq, int64_t atSec = 1700000000) {
    protocol::Telemetry t;
    t.Sequence = seq;
    t.At = Time::fromUnix(atSec, 0);
    return t;
  }

  // The test clock, since the Unix epoch.
  std::chrono::nanoseconds now() const { return std::chrono::nanoseconds(clock_.load()); }
  void advance(std::chrono::nanoseconds d) { clock_ += d.count(); }

  // On PostgreSQL: every row of the codes table in its text form.
  std::string codesTableText() const {
    std::string out;
    PGconn* pg = PQconnectdb(db_.c_str());
    PGresult* r = PQexec(pg, "SELECT t::text FROM enrollment_codes t");
    for (int i = 0; i < PQntuples(r); ++i) out += std::string(PQgetvalue(r, i, 0)) + "\n";
    PQclear(r);
    PQfinish(pg);
    return out;
  }

  TempDir dir_;
  std::string db_;  // the SQLite path or the PostgreSQL connection string
  std::atomic<int64_t> clock_{kStart.count()};  // nanoseconds, read by the store's threads
  // Retention for reopen().
  std::chrono::nanoseconds sampleMaxAge_{0};
  int64_t sampleMaxPerDevice_ = 0;
  // Fleet data for reopen().
  bool fleet_ = false;
  StatusOptions counted_;  // the thresholds the store counts miners with
  std::chrono::nanoseconds minuteRollupMaxAge_{0}, hourRollupMaxAge_{0};
  std::unique_ptr<Store> store_;
};

// The fleet data's tests (store_fleet_test.cpp): the store with the fleet
// option on, and samples of miners.
inline constexpr int64_t kNow = 1700000000;  // kStart in seconds

inline protocol::Metric miner(std::string serial, std::optional<double> hashrate,
                              std::optional<double> power = 3000, std::optional<double> temp = 70,
                              bool available = true) {
  protocol::Metric m;
  m.Serial = std::move(serial);
  m.HashrateTH = hashrate;
  m.PowerWatts = power;
  m.Temperature = temp;
  m.Available = available;
  return m;
}

inline protocol::Telemetry sampleOf(uint64_t seq, int64_t atSec,
                                    std::vector<protocol::Metric> miners) {
  protocol::Telemetry t;
  t.Sequence = seq;
  t.At = Time::fromUnix(atSec, 0);
  t.Miners = std::move(miners);
  return t;
}

inline Time at(int64_t sec) { return Time::fromUnix(sec, 0); }

class FleetTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    fleet_ = true;
    reopen({});
  }

  // Enrolls id at site.
  void enrolledAt(const std::string& id, const std::string& site) {
    CodeOptions o;
    o.siteID = site;
    protocol::Device d;
    Error err = store_->enroll(enrollment(code(o), id), d);
    ASSERT_TRUE(err.ok()) << err.text();
  }

  void send(const std::string& device, const protocol::Telemetry& t) {
    protocol::Acknowledgement ack;
    Error err = store_->sample(device, t, ack);
    ASSERT_TRUE(err.ok()) << err.text();
  }

  SampleFigures newestFigures(const std::string& device) {
    std::vector<StoredSample> got;
    EXPECT_TRUE(store_->samples(device, 1, got).ok());
    if (got.empty() || !got[0].figures) {
      ADD_FAILURE() << "no derived sample for " << device;
      return {};
    }
    return *got[0].figures;
  }

  std::vector<RollupPoint> series(RollupSubject subject, const std::string& id, int64_t step,
                                  int64_t fromSec = 0, int64_t toSec = 4000000000) {
    std::vector<RollupPoint> out;
    RollupQuery q;
    q.subject = subject;
    q.id = id;
    q.stepSeconds = step;
    q.from = at(fromSec);
    q.to = at(toSec);
    Error err = store_->rollups(q, out);
    EXPECT_TRUE(err.ok()) << err.text();
    return out;
  }

  // A connection of its own on the test's database, for what no store
  // operation does (a database as an older registry left it).
  std::unique_ptr<Conn> rawConnection() {
    std::unique_ptr<Conn> c;
    Error err = GetParam() == Engine::SQLite ? openSQLite(db_, std::chrono::seconds(5), c)
                                             : openPostgres(db_, c);
    EXPECT_TRUE(err.ok()) << err.text();
    return c;
  }

  // A second store on the test's database, as another registry process.
  std::unique_ptr<Store> secondStore() {
    StoreOptions o;
    o.path = db_;
    o.fleet = true;
    o.busyTimeout = std::chrono::minutes(1);
    o.now = [this] { return Time::fromUnix(0, 0).add(now()); };
    std::unique_ptr<Store> other;
    Error err = Store::open(std::move(o), other);
    EXPECT_TRUE(err.ok()) << err.text();
    return other;
  }

  MinerState minerNamed(const std::string& device, const std::string& key) {
    std::vector<MinerState> all;
    EXPECT_TRUE(store_->miners(device, all).ok());
    for (const MinerState& m : all) {
      if (m.key == key) return m;
    }
    ADD_FAILURE() << "no miner " << key;
    return {};
  }
};

// The moving average after a reading dt seconds after the one before.
inline double movedBy(double avg, double hashrate, double dtSec) {
  const double span = 86400;
  return avg + (hashrate - avg) * (dtSec / (span + dtSec));
}

// Miners of online devices by status, and the installed miners, as
// fleetStatus sees them: what the summary must say.
inline std::map<std::string, int64_t> tally(const std::vector<DeviceStatusRow>& rows) {
  std::map<std::string, int64_t> out;
  for (const DeviceStatusRow& d : rows) {
    if (d.status == DeviceStatus::Revoked) continue;
    for (const MinerStatusRow& m : d.miners) ++out[std::string(statusName(m.status))];
    out["installed"] += static_cast<int64_t>(d.miners.size());
  }
  return out;
}

inline std::map<std::string, int64_t> tally(const FleetTotals& t) {
  std::map<std::string, int64_t> out;
  for (size_t i = 0; i < t.miners.size(); ++i) {
    if (t.miners[i] != 0) out[std::string(statusName(kMinerStatuses[i]))] = t.miners[i];
  }
  if (t.installedMiners != 0) out["installed"] = t.installedMiners;
  return out;
}

// The tests of a device's miners kept as one row (store_miner_states_test.cpp).
class MinerStatesTest : public FleetTest {
 protected:
  // The summary, fleetStatus, the devices page and each device's detail at
  // sec with o must agree on every miner.
  void expectViewsAgree(int64_t sec, const StatusOptions& o) {
    SCOPED_TRACE("at " + std::to_string(sec) + ", hot at " + std::to_string(o.hotAt) +
                 ", degraded below " + std::to_string(o.degradedBelow) + ", offline after " +
                 std::to_string(o.offlineAfter.count()));
    std::vector<DeviceStatusRow> rows;
    ASSERT_TRUE(store_->fleetStatus(at(sec), o, rows).ok());
    FleetSummary s;
    ASSERT_TRUE(store_->fleetSummary(at(sec), o, s).ok());
    EXPECT_EQ(tally(s.fleet), tally(rows));
    DevicePageQuery q;
    q.now = at(sec);
    q.status = o;
    q.sort = DeviceSort::MinersDown;
    DevicePage p;
    ASSERT_TRUE(store_->devicePage(q, p).ok());
    ASSERT_EQ(p.rows.size(), rows.size());
    for (const DeviceStatusRow& d : rows) {
      int64_t down = 0;
      for (const MinerStatusRow& m : d.miners) down += m.status == MinerStatus::Down;
      for (const DeviceRow& r : p.rows) {
        if (r.id != d.id) continue;
        EXPECT_EQ(r.miners, static_cast<int64_t>(d.miners.size())) << d.id;
        EXPECT_EQ(r.minersDown, down) << d.id;
      }
      DeviceDetail detail;
      bool found = false;
      ASSERT_TRUE(store_->deviceDetail(d.id, at(sec), o, detail, found).ok());
      ASSERT_EQ(detail.miners.size(), d.miners.size()) << d.id;
      for (size_t i = 0; i < d.miners.size(); ++i) {
        EXPECT_EQ(detail.miners[i].state.key, d.miners[i].state.key);
        EXPECT_EQ(detail.miners[i].status, d.miners[i].status) << d.miners[i].state.key;
      }
    }
  }
};

// The outbox's tests (store_outbox_test.cpp): fleet data and notifications.
class OutboxTest : public FleetTest {
 protected:
  // Enrolls n devices with one hot miner each and opens their incidents
  // with notifications.
  void hotDevices(int n, int64_t sec = kNow) {
    for (int i = 0; i < n; ++i) {
      const std::string id = "hot-" + std::to_string(next_++);
      enrolledAt(id, "site");
      send(id, sampleOf(1, sec, {miner("a", 100, 3000, 95)}));
    }
    EXPECT_EQ(review(sec, true).opened, n);
  }

  IncidentReview review(int64_t sec, bool notify) {
    IncidentOptions o;
    o.confirm = std::chrono::nanoseconds::zero();
    o.notify = notify;
    IncidentReview r;
    Error err = store_->reviewIncidents(at(sec), o, r);
    EXPECT_TRUE(err.ok()) << err.text();
    return r;
  }

  std::vector<OutboxNotice> claim(Store& s, int max = 100,
                                  std::chrono::nanoseconds lease = std::chrono::minutes(1)) {
    std::vector<OutboxNotice> out;
    Error err = s.claimNotices(lease, max, out);
    EXPECT_TRUE(err.ok()) << err.text();
    return out;
  }

  FleetFigures figures(int64_t sec) {
    FleetFigures f;
    Error err = store_->fleetFigures(at(sec), StatusOptions(), f);
    EXPECT_TRUE(err.ok()) << err.text();
    return f;
  }

  int next_ = 0;
};

}  // namespace qx::registry
