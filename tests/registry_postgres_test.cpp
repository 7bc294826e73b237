// The quorix-registry program on PostgreSQL: two serve processes on one
// database racing each other through HTTP, acknowledged samples surviving a
// SIGKILL, and a database that takes no writes refused at start. Each test
// starts a throwaway server (see cmd/quorix-registry/pg_testing.h).
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/connectprotocol/protocol/records.h"
#include "internal/platform/http/testing/test_client.h"
#include "internal/platform/testing/postgres_server.h"
#include "internal/registry/testing/webhook_receiver.h"
#include "tests/testing/registry_process.h"

namespace qx::registry {
namespace {

using namespace process;

class RegistryOnPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    Error err = pg_.start();
    ASSERT_TRUE(err.ok()) << err.text();
    ASSERT_TRUE(pg_.newDatabase(db_).ok());
  }

  // Runs a statement of the test's own on the database.
  void sql(const std::string& text) {
    PGconn* c = PQconnectdb(db_.c_str());
    PGresult* r = PQexec(c, text.c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
  }

  TestPostgres pg_;
  std::string db_;
};

TEST_F(RegistryOnPostgres, AcknowledgedSamplesSurviveAKill) {
  acknowledgedSamplesSurviveAKill(db_);
}

// Runs fn(i) for i in [0, n) on n threads at once and waits for them.
template <class F>
void together(int n, F fn) {
  std::atomic<int> ready{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) {
    ts.emplace_back([&, i] {
      ++ready;
      while (ready.load() < n) std::this_thread::yield();
      fn(i);
    });
  }
  for (auto& t : ts) t.join();
}

std::string errorOf(const HTTPReply& r) {
  const size_t at = r.body.find("\"error\":\"");
  return at == std::string::npos ? "" : r.body.substr(at + 9, r.body.find('"', at + 9) - at - 9);
}

// Two registry processes on one database are the deployment this engine is
// for: only the database stands between their transactions.
TEST_F(RegistryOnPostgres, TwoProcessesOnOneDatabaseDecideEveryRaceOnce) {
  ChildProcess a = registry({"serve", "-db", db_, "-listen", "127.0.0.1:0"}, keyEnv());
  ChildProcess b = registry({"serve", "-db", db_, "-listen", "127.0.0.1:0"}, keyEnv());
  const int ports[] = {listeningPort(a), listeningPort(b)};
  ASSERT_GT(ports[0], 0) << a.err();
  ASSERT_GT(ports[1], 0) << b.err();
  constexpr int kRacers = 8;

  // One code, many claimants: exactly one enrolls.
  const std::string shared = newCode(db_);
  std::vector<HTTPReply> replies(kRacers);
  together(kRacers, [&](int i) {
    replies[i] = exchange(ports[i % 2], "POST", "/quorix/internal/bpi/enroll", {bearer()},
                          enrollBody(shared, "claimant-" + std::to_string(i)));
  });
  int won = 0;
  for (const HTTPReply& r : replies) {
    if (r.status == 200) {
      ++won;
    } else {
      EXPECT_EQ(errorOf(r), "CONNECT_ENROLLMENT_CODE_USED") << r.status << " " << r.body;
    }
  }
  EXPECT_EQ(won, 1);

  // The last two free addresses of pool 0 (10.240.0.0/16): the winner above
  // has 10.240.0.2, fillers take 10.240.0.3 up to 10.240.255.252, and eight
  // racers want the two left.
  sql("INSERT INTO devices (id, name, site_id, site_name, enterprise_id, enterprise_name, "
      "public_key, "
      "awg_public_key, pool, address_num, address, exchange, request_id, code_digest, enrolled_ns) "
      "SELECT 'filler-' || n, '', '', '', '', '', 'k', 'k', 0, n, '', '10.240.0.1', 'r', '\\x00', "
      "0 "
      "FROM generate_series(183500803, 183566332) AS n");
  std::vector<std::string> codesFor;
  for (int i = 0; i < kRacers; ++i) codesFor.push_back(newCode(db_));
  together(kRacers, [&](int i) {
    replies[i] = exchange(ports[i % 2], "POST", "/quorix/internal/bpi/enroll", {bearer()},
                          enrollBody(codesFor[i], "last-" + std::to_string(i)));
  });
  std::set<std::string> addresses;
  for (const HTTPReply& r : replies) {
    if (r.status == 200) {
      const size_t at = r.body.find("\"address\":\"");
      ASSERT_NE(at, std::string::npos) << r.body;
      addresses.insert(r.body.substr(at + 11, r.body.find('"', at + 11) - at - 11));
    } else {
      EXPECT_EQ(errorOf(r), "CONNECT_ADDRESS_EXHAUSTED") << r.status << " " << r.body;
    }
  }
  EXPECT_EQ(addresses, (std::set<std::string>{"10.240.255.253", "10.240.255.254"}));

  // Eight consumes of one challenge of a device enrolled above: exactly one
  // succeeds.
  std::string owner;
  for (int i = 0; i < kRacers; ++i) {
    if (replies[i].status == 200) owner = "last-" + std::to_string(i);
  }
  ASSERT_FALSE(owner.empty());
  std::string expires;
  (void)appendRFC3339(expires, Time::now().add(std::chrono::minutes(1)));
  const std::string body = R"({"purpose":"session","device_id":")" + owner +
                           R"(","nonce":"n-1","expires":")" + expires + "\"}";
  HTTPReply r = exchange(ports[0], "POST", "/quorix/internal/bpi/challenge", {bearer()}, body);
  ASSERT_EQ(r.status, 200) << r.body;
  together(kRacers, [&](int i) {
    replies[i] = exchange(ports[i % 2], "POST", "/quorix/internal/bpi/consume", {bearer()}, body);
  });
  const int consumed = static_cast<int>(std::count_if(
      replies.begin(), replies.end(), [](const HTTPReply& x) { return x.status == 200; }));
  EXPECT_EQ(consumed, 1);
  for (const HTTPReply& x : replies) {
    if (x.status != 200) {
      EXPECT_EQ(errorOf(x), "CONNECT_CHALLENGE_INVALID") << x.body;
    }
  }

  for (ChildProcess* p : {&a, &b}) {
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(kHang), 0) << p->err();
  }
}

// Two serve processes with the webhook on one database: every incident's
// notification goes out, and while both live none goes out twice (each
// sender claims rows the other one skips).
TEST_F(RegistryOnPostgres, TwoProcessesSendEachNotificationOnce) {
  TempDir dir;
  const std::string secret = dir.file("webhook.secret");
  std::ofstream(secret) << "two-process-secret\n";
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  // Slow answers keep both senders busy at once.
  WebhookReceiver receiver([](const WebhookReceiver::Request&, int) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 200;
  });
  ASSERT_TRUE(receiver.up().ok());
  const std::vector<std::string> serve = {"serve",
                                          "-db",
                                          db_,
                                          "-listen",
                                          "127.0.0.1:0",
                                          "-fleet",
                                          "-hot-at",
                                          "80",
                                          "-incident-confirm",
                                          "0",
                                          "-incident-webhook",
                                          receiver.url(),
                                          "-incident-webhook-secret-file",
                                          secret};
  ChildProcess a = registry(serve, keyEnv());
  ChildProcess b = registry(serve, keyEnv());
  const int ports[] = {listeningPort(a), listeningPort(b)};
  ASSERT_GT(ports[0], 0) << a.err();
  ASSERT_GT(ports[1], 0) << b.err();
  constexpr int kDevices = 12;
  for (int i = 0; i < kDevices; ++i) {
    const std::string id = "hot-" + std::to_string(i);
    ASSERT_EQ(exchange(ports[i % 2], "POST", "/quorix/internal/bpi/enroll", {bearer()},
                       enrollBody(newCode(db_), id))
                  .status,
              200);
    const std::string sample =
        R"({"device_id":")" + id +
        R"(","sample":{"sequence":1,"at":"2024-05-01T10:00:00Z","miners":[{"id":"","address":"",)"
        R"("serial":"s","power_watts":3000,"available":true,"hashrate_th":100,)"
        R"("temperature":95,"at":"2024-05-01T10:00:00Z"}]}})";
    ASSERT_EQ(
        exchange(ports[i % 2], "POST", "/quorix/internal/bpi/sample", {bearer()}, sample).status,
        200);
  }
  ASSERT_TRUE(receiver.awaitCount(kDevices, std::chrono::seconds(60))) << a.err() << b.err();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // any repeat would come by now
  std::map<std::string, int> byDelivery;
  std::set<std::string> devices;
  for (const auto& r : receiver.received()) {
    ++byDelivery[r.delivery];
    const size_t at = r.body.find(R"("device":{"id":")");
    if (at != std::string::npos)
      devices.insert(r.body.substr(at + 16, r.body.find('"', at + 16) - at - 16));
  }
  EXPECT_EQ(devices.size(), static_cast<size_t>(kDevices));
  EXPECT_EQ(byDelivery.size(), static_cast<size_t>(kDevices));
  for (const auto& [delivery, times] : byDelivery) EXPECT_EQ(times, 1) << delivery;
  a.signal(SIGTERM);
  b.signal(SIGTERM);
  EXPECT_EQ(a.wait(kHang), 0);
  EXPECT_EQ(b.wait(kHang), 0);
}

TEST_F(RegistryOnPostgres, RefusesToStartOnADatabaseThatTakesNoWrites) {
  const std::string name = db_.substr(db_.rfind('=') + 1);
  {
    // Made and migrated first, as a standby would hold it.
    ChildProcess first = registry({"serve", "-db", db_, "-listen", "127.0.0.1:0"}, keyEnv());
    ASSERT_GT(listeningPort(first), 0) << first.err();
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait(kHang), 0) << first.err();
  }
  sql("ALTER DATABASE " + name + " SET default_transaction_read_only = on");
  ChildProcess server = registry({"serve", "-db", db_, "-listen", "127.0.0.1:0"}, keyEnv());
  EXPECT_EQ(server.wait(kHang), 1);
  const std::string err = server.err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("event=start_failed error=\"postgresql database " + name), std::string::npos)
      << err;
  EXPECT_NE(err.find("does not take writes"), std::string::npos) << err;
}

// The administration commands on PostgreSQL: each change gives an audit
// line naming the OS user and a row that audit list shows.
TEST_F(RegistryOnPostgres, CodeAndRevokeLeaveAnAuditLineAndRow) {
  const std::string code = newCode(db_);
  ASSERT_EQ(code.size(), 43u);
  {
    ChildProcess server = registry({"serve", "-db", db_, "-listen", "127.0.0.1:0"}, keyEnv());
    const int port = listeningPort(server);
    ASSERT_GT(port, 0) << server.err();
    ASSERT_EQ(
        exchange(port, "POST", "/quorix/internal/bpi/enroll", {bearer()}, enrollBody(code, "dev-p"))
            .status,
        200);
    server.signal(SIGTERM);
    ASSERT_EQ(server.wait(kHang), 0) << server.err();
  }
  const Outcome revoked = command({"device", "revoke", "-db", db_, "-log-format", "json", "dev-p"});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_NE(revoked.err.find(R"("event":"audit","actor":"root","source":"command line",)"
                             R"("action":"device.revoke","target":"dev-p"})"),
            std::string::npos)
      << revoked.err;
  const Outcome listed = command({"audit", "list", "-db", db_});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("root   code.create    code:"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("root   device.revoke  dev-p"), std::string::npos) << listed.out;
  EXPECT_LT(listed.out.find("code.create"), listed.out.find("device.revoke")) << listed.out;
  const Outcome since = command({"audit", "list", "-db", db_, "-since", "2999-01-01T00:00:00Z"});
  EXPECT_EQ(since.out, "no audit events\n");
  const Outcome status = command({"status", "-db", db_, "-json"});
  EXPECT_TRUE(status.out.starts_with(
      R"({"schema_version":9,"devices":1,"revoked":1,"unused_codes":0,"samples":0,)"))
      << status.out;
}

// Two registry processes on one database know the same admin sessions: a
// login on one is good on the other, and a logout on either ends it on
// both.
TEST_F(RegistryOnPostgres, TwoProcessesShareAdminSessions) {
  const std::string pw = addOperator(db_, "alice");
  ASSERT_FALSE(pw.empty());
  ChildProcess a = registry(
      {"serve", "-db", db_, "-listen", "127.0.0.1:0", "-admin-listen", "127.0.0.1:0"}, keyEnv());
  ChildProcess b = registry(
      {"serve", "-db", db_, "-listen", "127.0.0.1:0", "-admin-listen", "127.0.0.1:0"}, keyEnv());
  const int portA = adminListeningPort(a), portB = adminListeningPort(b);
  ASSERT_GT(portA, 0) << a.err();
  ASSERT_GT(portB, 0) << b.err();

  const HTTPReply in = exchange(portA, "POST", "/api/v1/session",
                                {"Content-Type: application/json"}, loginBody("alice", pw));
  ASSERT_EQ(in.status, 200) << in.body;
  const std::string cookie = "Cookie: " + sessionCookieOf(in);
  const size_t at = in.body.rfind("\"csrf_token\":\"");
  ASSERT_NE(at, std::string::npos) << in.body;
  const std::string csrf = "X-CSRF-Token: " + in.body.substr(at + 14, 43);

  for (const int port : {portA, portB}) {
    const HTTPReply me = exchange(port, "GET", "/api/v1/me", {cookie}, "");
    EXPECT_EQ(me.status, 200) << port << ": " << me.body;
  }
  EXPECT_EQ(exchange(portB, "DELETE", "/api/v1/session", {cookie, csrf}, "").status, 204);
  for (const int port : {portA, portB}) {
    EXPECT_EQ(exchange(port, "GET", "/api/v1/me", {cookie}, "").status, 401) << port;
  }
  for (ChildProcess* p : {&a, &b}) {
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(kHang), 0) << p->err();
  }
}

// /readyz answers 503 while the PostgreSQL server is down and 200 again once
// it is back, without a restart of the registry.
TEST_F(RegistryOnPostgres, ReadyzFollowsTheServer) {
  const int metricsPort = http::test::freePort();
  ChildProcess server = registry({"serve", "-db", db_, "-listen", "127.0.0.1:0", "-metrics-listen",
                                  "127.0.0.1:" + std::to_string(metricsPort)},
                                 keyEnv());
  ASSERT_GT(listeningPort(server), 0) << server.err();
  EXPECT_EQ(exchange(metricsPort, "GET", "/readyz", {}, "").status, 200);
  ASSERT_TRUE(pg_.pause());
  const HTTPReply down = awaitReadyz(metricsPort, 503);
  EXPECT_EQ(down.status, 503);
  EXPECT_TRUE(down.body.starts_with("{\"status\":\"unready\",\"database\":")) << down.body;
  EXPECT_EQ(exchange(metricsPort, "GET", "/livez", {}, "").status, 200);
  ASSERT_TRUE(pg_.resume());
  EXPECT_EQ(awaitReadyz(metricsPort, 200).status, 200);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(kHang), 0) << server.err();
}

}  // namespace
}  // namespace qx::registry
