// The store's suite on PostgreSQL, and what only PostgreSQL has: naming the
// database, its migrations, and stores that share one database racing each
// other as registry processes do.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/registry/codes.h"
#include "internal/registry/postgres.h"
#include "internal/registry/schema.h"
#include "internal/registry/testing/queries_suite.h"
#include "internal/registry/testing/store_suite.h"

namespace qx::registry {
namespace {

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values(Engine::Postgres), engineName);
INSTANTIATE_TEST_SUITE_P(Engines, FleetTest, ::testing::Values(Engine::Postgres), engineName);
INSTANTIATE_TEST_SUITE_P(Engines, QueriesTest, ::testing::Values(Engine::Postgres), engineName);
INSTANTIATE_TEST_SUITE_P(Engines, SeriesTest, ::testing::Values(Engine::Postgres), engineName);
INSTANTIATE_TEST_SUITE_P(Engines, OutboxTest, ::testing::Values(Engine::Postgres), engineName);
INSTANTIATE_TEST_SUITE_P(Engines, MinerStatesTest, ::testing::Values(Engine::Postgres), engineName);

TEST(PostgresName, UrlsAndConnectionStringsSelectPostgres) {
  const struct {
    const char* db;
    bool postgres;
  } cases[] = {
      {"postgres://registry@db.example/registry", true},
      {"postgresql://registry:secret@db.example:5433/registry?sslmode=require", true},
      {"host=/run/postgresql dbname=registry", true},
      {"dbname=registry", true},
      {"service=registry", true},
      {"registry.db", false},
      {"/var/lib/quorix/registry.db", false},
      {"var/a=b.db", false},            // '=' but no libpq keyword
      {"colour=blue dbname=x", false},  // an unknown keyword
      {"postgres.db", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPostgres(c.db), c.postgres) << c.db;
}

TEST(PostgresName, DescriptionsNeverShowThePassword) {
  const struct {
    const char* db;
    const char* want;
  } cases[] = {
      {"postgresql://alice:s3cret-pw@db.example:5433/reg",
       "postgresql database reg on db.example:5433 as alice"},
      {"host=/tmp/x dbname=reg user=bob password=s3cret-pw",
       "postgresql database reg on /tmp/x as bob"},
  };
  for (const auto& c : cases) {
    const std::string d = describePostgres(c.db);
    EXPECT_EQ(d, c.want);
    EXPECT_EQ(d.find("s3cret"), std::string::npos);
  }
  // A refused connection's message names the database without the password.
  StoreOptions o;
  o.path = "host=/nonexistent-socket-dir dbname=reg user=bob password=s3cret-pw connect_timeout=2";
  std::unique_ptr<Store> s;
  const Error err = Store::open(std::move(o), s);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.text().find("postgresql database reg on /nonexistent-socket-dir as bob"),
            std::string::npos)
      << err.text();
  EXPECT_EQ(err.text().find("s3cret"), std::string::npos) << err.text();
}

// A database of its own on the shared server.
class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Error err;
    pg_ = sharedPostgres(err);
    ASSERT_TRUE(err.ok()) << err.text();
    ASSERT_TRUE(pg_->newDatabase(db_).ok());
  }

  std::unique_ptr<Store> open(std::vector<netip::Prefix> pools = {}) {
    StoreOptions o;
    o.path = db_;
    o.pools = std::move(pools);
    std::unique_ptr<Store> s;
    Error err = Store::open(std::move(o), s);
    EXPECT_TRUE(err.ok()) << err.text();
    return s;
  }

  std::string code(Store& s) {
    std::string c;
    Time expires;
    EXPECT_TRUE(s.createCode({}, c, expires).ok());
    return c;
  }

  TestPostgres* pg_ = nullptr;
  std::string db_;
};

TEST_F(PostgresTest, StoresStartingTogetherMigrateOnceAndANewerSchemaIsRefused) {
  std::vector<std::unique_ptr<Store>> stores(4);
  std::vector<std::thread> ts;
  for (auto& s : stores) ts.emplace_back([&] { s = open(); });
  for (auto& t : ts) t.join();
  for (const auto& s : stores) ASSERT_NE(s, nullptr);

  std::unique_ptr<Conn> c;
  ASSERT_TRUE(openPostgres(db_, c).ok()) << c->message();
  {
    Stmt st = c->query("SELECT version FROM registry_schema");
    ASSERT_EQ(st.step(), Stmt::Step::Row) << c->message();
    std::vector<Migration> ms;
    ASSERT_TRUE(parseMigrations(embeddedPostgresSchema(), ms).ok());
    EXPECT_EQ(st.int64(0), ms.back().version);
  }
  ASSERT_TRUE(c->script("UPDATE registry_schema SET version = 99").ok()) << c->message();
  StoreOptions o;
  o.path = db_;
  std::unique_ptr<Store> s;
  const Error err = Store::open(std::move(o), s);
  EXPECT_NE(err.text().find("newer"), std::string::npos) << err.text();
}

TEST_F(PostgresTest, TheUrlFormReachesTheSameDatabase) {
  auto byConninfo = open();
  std::string c = code(*byConninfo);
  const std::string name = db_.substr(db_.rfind('=') + 1);
  StoreOptions o;
  o.path = pg_->url(name);
  ASSERT_TRUE(isPostgres(o.path));
  std::unique_ptr<Store> byURL;
  ASSERT_TRUE(Store::open(std::move(o), byURL).ok());
  EnrollInput in = enrollment(c, "dev-url");
  protocol::Device d;
  ASSERT_TRUE(byURL->enroll(in, d).ok());
  ASSERT_TRUE(byConninfo->device("dev-url", d).ok());
}

// A database that refuses writes (a standby, or one set read-only) is found
// out at start, not by a 503 for every device.
TEST_F(PostgresTest, CheckRefusesADatabaseThatTakesNoWrites) {
  auto s = open();
  ASSERT_TRUE(s->check().ok());
  s.reset();
  std::unique_ptr<Conn> c;
  ASSERT_TRUE(openPostgres(db_, c).ok());
  const std::string name = db_.substr(db_.rfind('=') + 1);
  // The name is the test's own (digits and underscores).
  ASSERT_TRUE(c->script("ALTER DATABASE " + name + " SET default_transaction_read_only = on").ok())
      << c->message();
  s = open();
  ASSERT_NE(s, nullptr);
  const Error err = s->check();
  EXPECT_NE(err.text().find("does not take writes"), std::string::npos) << err.text();
  EXPECT_NE(err.text().find("read-only"), std::string::npos) << err.text();
}

// Two stores on one database are two registry processes as far as the
// database can tell: each has its own connections and its own sample
// batching, and only the database's transactions stand between them.
TEST_F(PostgresTest, TwoStoresRacingOnOneDatabase) {
  // 10.240.0.0/28: .2 to .14 usable; ten taken leaves three for 16 racers.
  const std::vector<netip::Prefix> pools = {prefix("10.240.0.0/28")};
  auto a = open(pools), b = open(pools);
  Store* stores[] = {a.get(), b.get()};
  for (int i = 0; i < 10; ++i) {
    protocol::Device d;
    ASSERT_TRUE(a->enroll(enrollment(code(*a), "early-" + std::to_string(i), {0}), d).ok());
  }

  constexpr int kRacers = 16;
  std::vector<std::string> codesFor;
  for (int i = 0; i < kRacers; ++i) codesFor.push_back(code(*a));
  const std::string shared = code(*a);
  std::vector<Error> forAddress(kRacers), forCode(kRacers);
  std::vector<protocol::Device> devs(kRacers);
  std::vector<std::thread> ts;
  for (int i = 0; i < kRacers; ++i) {
    ts.emplace_back([&, i] {
      Store& s = *stores[i % 2];
      forAddress[i] = s.enroll(enrollment(codesFor[i], "racer-" + std::to_string(i), {0}), devs[i]);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(successes(forAddress, Error(codes::kAddressExhausted)), 3);
  std::set<std::string> addresses;
  for (int i = 0; i < kRacers; ++i) {
    if (forAddress[i].ok()) addresses.insert(devs[i].Address);
  }
  EXPECT_EQ(addresses, (std::set<std::string>{"10.240.0.12", "10.240.0.13", "10.240.0.14"}));

  // One code, many claimants across both stores (with room in a fresh pool).
  auto c = open({prefix("172.30.0.0/24")}), d = open({prefix("172.30.0.0/24")});
  Store* again[] = {c.get(), d.get()};
  ts.clear();
  for (int i = 0; i < kRacers; ++i) {
    ts.emplace_back([&, i] {
      protocol::Device dev;
      forCode[i] =
          again[i % 2]->enroll(enrollment(shared, "claimant-" + std::to_string(i), {0}), dev);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(successes(forCode, Error(codes::kCodeUsed)), 1);

  // Consumes of one challenge from both stores: exactly one succeeds.
  protocol::Challenge ch;
  ch.Purpose = "session";
  ch.DeviceID = "early-0";
  ch.Nonce = "shared-nonce";
  ch.Expires = Time::now().add(std::chrono::minutes(1));
  ASSERT_TRUE(a->challenge(ch).ok());
  std::atomic<int> consumed{0}, refused{0};
  ts.clear();
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      const Error e = stores[i % 2]->consume(ch);
      if (e.ok()) {
        ++consumed;
      } else if (e == Error(codes::kChallengeInvalid)) {
        ++refused;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(consumed.load(), 1);
  EXPECT_EQ(refused.load(), 7);
}

}  // namespace
}  // namespace qx::registry
