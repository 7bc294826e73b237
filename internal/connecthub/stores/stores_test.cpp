// The in-memory stores and the Redis stores pass one table of cases: the
// same sessions and windows, decided the same way. The Redis cases run
// against a redis-server the test starts on a unix socket of its own.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/connecthub/deviceapi/testing/fixture.h"
#include "internal/connecthub/stores/memory_rate_windows.h"
#include "internal/connecthub/stores/memory_session_store.h"
#include "internal/connecthub/stores/redis_rate_windows.h"
#include "internal/connecthub/stores/redis_session_store.h"
#include "internal/connecthub/stores/sessions.h"
#include "internal/platform/redis/testing/io_thread.h"
#include "internal/platform/redis/testing/test_server.h"

namespace qx::devices {
namespace {

using namespace std::chrono_literals;
using test::FakeRequest;
constexpr std::chrono::seconds kSecond{1};

enum class Kind { Memory, Redis };

std::string kindName(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::Memory ? "Memory" : "Redis";
}

protocol::Device device(std::string id, std::string address) {
  protocol::Device d;
  d.ID = std::move(id);
  d.Address = std::move(address);
  return d;
}

// The memory windows follow the test clock; the Redis windows follow the
// store's clock, so they get a short window that the test waits out. The
// bounds are small so that filling a store takes no time; the pipeline's
// own tests hold the in-memory stores to the real bounds.
constexpr auto kRedisWindow = 1000ms;
constexpr std::size_t kCapacity = 64;
constexpr std::size_t kMaxWindows = 64;

class StoresTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::Redis) {
      server = std::make_unique<redis::test::TestServer>();
      ASSERT_TRUE(server->running()) << "redis-server did not start";
      redis::ClientOptions o;
      ASSERT_TRUE(redis::parseEndpoint(server->url(), o.endpoint).ok());
      client = std::make_shared<redis::Client>(o);
      store = std::make_shared<RedisSessionStore>(client, now, kCapacity);
    } else {
      store = std::make_shared<MemorySessionStore>(now, kCapacity);
    }
    makeWindows();
    sessions = std::make_unique<Sessions>(store, now);
  }
  void TearDown() override {
    // Before the io_context goes.
    windows.reset();
    sessions.reset();
    store.reset();
    client.reset();
  }

  void makeWindows() {
    if (client) {
      windows = std::make_shared<RedisRateWindows>(client, now, kRedisWindow, kMaxWindows);
    } else {
      windows = std::make_shared<MemoryRateWindows>(now, kMaxWindows);
    }
  }
  // Lets the given share of a window pass.
  void pass(double share) {
    clock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(60s * share));
    if (client) {
      std::this_thread::sleep_for(
          std::chrono::duration_cast<std::chrono::milliseconds>(kRedisWindow * share));
    }
  }
  // Lets every window begun so far lapse.
  void passWindow() { pass(1.05); }
  std::shared_ptr<DeviceAPI> sampleAPI();
  long sessionReads();
  static FakeRequest sampleRequest(const std::string& token, const std::string& peer,
                                   bool fromGateway);

  protocol::Session issue(const protocol::Device& d) {
    protocol::Session s;
    EXPECT_TRUE(io.run(sessions->issue(d, s)).ok());
    return s;
  }
  Error issueError(const protocol::Device& d) {
    protocol::Session s;
    return io.run(sessions->issue(d, s));
  }
  // Puts n sessions of device "filler" that expire at expires, many at once.
  void fill(int n, Time expires) {
    std::vector<std::future<Error>> pending;
    for (int i = 0; i < n; ++i) {
      crypto::Sha256Digest key = crypto::sha256("filler-" + std::to_string(i));
      pending.push_back(boost::asio::co_spawn(
          io.io(), store->issue(key, deviceSession{"filler", "10.240.0.4", expires}),
          boost::asio::use_future));
      if (pending.size() == 512 || i == n - 1) {
        for (auto& p : pending) ASSERT_TRUE(p.get().ok());
        pending.clear();
      }
    }
  }
  sessionLookup lookup(const std::string& token, const std::string& peer) {
    FakeRequest r = test::request("/exchange/sample");
    r.set("Authorization", "Bearer " + token).set(kPeerHeader, peer);
    return io.run(sessions->session(r));
  }
  bool valid(const std::string& token, const std::string& peer) {
    return lookup(token, peer).valid;
  }
  std::size_t sessionCount() {
    std::size_t n = 0;
    EXPECT_TRUE(io.run(store->count(n)).ok());
    return n;
  }
  bool admit(const std::string& key) { return io.run(windows->admit(key)); }
  // Admits n keys of their own, many at once; reports how many were admitted.
  std::size_t admitMany(int first, int n) {
    std::vector<std::future<bool>> pending;
    std::size_t admitted = 0;
    for (int i = first; i < first + n; ++i) {
      pending.push_back(boost::asio::co_spawn(io.io(), windows->admit("k" + std::to_string(i)),
                                              boost::asio::use_future));
      if (pending.size() == 512 || i == first + n - 1) {
        for (auto& p : pending) admitted += p.get();
        pending.clear();
      }
    }
    return admitted;
  }

  test::TestClock clock;
  Clock now = [this] { return clock.now; };
  std::unique_ptr<redis::test::TestServer> server;
  redis::test::IoThread io;
  std::shared_ptr<redis::Client> client;
  std::shared_ptr<SessionStore> store;
  std::shared_ptr<RateWindows> windows;
  std::unique_ptr<Sessions> sessions;
};

TEST_P(StoresTest, IssuedSessionServesItsDeviceAddressUntilItsExpiry) {
  clock.now = Time::fromUnix(1735787045, 123456789);
  const protocol::Session v4 = issue(device("dev-4", "10.240.0.7"));
  const protocol::Session v6 = issue(device("dev-6", "fd00::7"));
  const protocol::Session again = issue(device("dev-4", "10.240.0.7"));
  EXPECT_EQ(v4.Expires, Time::fromUnix(1735787045 + 900, 123456789));
  struct Case {
    const char* name;
    std::string token, peer;
    bool valid;
  } cases[] = {
      {"IPv4 session", v4.Token, "10.240.0.7", true},
      {"second session of the same device", again.Token, "10.240.0.7", true},
      {"IPv6 session named uncompressed", v6.Token, "FD00:0:0:0:0:0:0:7", true},
      {"another address", v4.Token, "10.240.0.8", false},
      {"IPv4-mapped form", v4.Token, "::ffff:10.240.0.7", false},
      {"no peer", v4.Token, "", false},
      {"unknown token", randomToken(), "10.240.0.7", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid(c.token, c.peer), c.valid) << c.name;
  const sessionLookup found = lookup(v6.Token, "fd00::7");
  EXPECT_EQ(found.session.Device, "dev-6");
  EXPECT_EQ(found.session.Address, "fd00::7");
  EXPECT_EQ(found.session.Expires, v6.Expires);

  clock.now = v4.Expires.add(-1ns);
  EXPECT_TRUE(valid(v4.Token, "10.240.0.7"));
  clock.now = v4.Expires;  // the exact instant of expiry
  EXPECT_FALSE(valid(v4.Token, "10.240.0.7"));
  EXPECT_TRUE(lookup(v4.Token, "10.240.0.7").err.ok());
}

TEST_P(StoresTest, ExpiredSessionsStayUntilTheNextIssue) {
  const protocol::Session old = issue(device("dev", "10.240.0.2"));
  clock.advance(900 * kSecond);
  EXPECT_FALSE(valid(old.Token, "10.240.0.2"));
  EXPECT_EQ(sessionCount(), 1u);  // a lookup never deletes
  const protocol::Session next = issue(device("dev", "10.240.0.2"));
  EXPECT_EQ(sessionCount(), 1u);
  EXPECT_TRUE(valid(next.Token, "10.240.0.2"));
  EXPECT_EQ(lookup(old.Token, "10.240.0.2").session.Device, "");  // gone
}

TEST_P(StoresTest, PurgeEndsEverySessionOfOneDeviceOnly) {
  const protocol::Session first = issue(device("dev-a", "10.240.0.2"));
  const protocol::Session second = issue(device("dev-a", "10.240.0.2"));
  const protocol::Session other = issue(device("dev-b", "10.240.0.3"));
  ASSERT_TRUE(io.run(store->issue(crypto::sha256("expired"),
                                  deviceSession{"dev-a", "10.240.0.2", clock.now.add(-kSecond)}))
                  .ok());
  EXPECT_EQ(sessionCount(), 4u);
  ASSERT_TRUE(io.run(sessions->purgeDevice("dev-a")).ok());
  EXPECT_FALSE(valid(first.Token, "10.240.0.2"));
  EXPECT_FALSE(valid(second.Token, "10.240.0.2"));
  EXPECT_TRUE(valid(other.Token, "10.240.0.3"));
  EXPECT_EQ(sessionCount(), 1u);
  ASSERT_TRUE(io.run(sessions->purgeDevice("dev-never-seen")).ok());
  // The purge left the store consistent: later issues still count right.
  clock.advance(900 * kSecond);
  issue(device("dev-a", "10.240.0.2"));
  EXPECT_EQ(sessionCount(), 1u);
}

TEST_P(StoresTest, CapacityRefusesOnlyWhenNoSessionHasExpired) {
  const Time t0 = clock.now;
  ASSERT_TRUE(io.run(store->issue(crypto::sha256("short-lived"),
                                  deviceSession{"dev-x", "10.240.0.3", t0.add(10 * kSecond)}))
                  .ok());
  fill(kCapacity - 2, t0.add(900 * kSecond));
  const protocol::Device d = device("dev", "10.240.0.2");
  issue(d);  // one fewer than the limit: fits
  EXPECT_EQ(sessionCount(), kCapacity);
  EXPECT_EQ(issueError(d).text(), codes::kSessionCapacity);
  EXPECT_EQ(sessionCount(), kCapacity);
  clock.advance(10 * kSecond);  // the short-lived session expires exactly now
  const protocol::Session s = issue(d);
  EXPECT_EQ(sessionCount(), kCapacity);
  EXPECT_TRUE(valid(s.Token, "10.240.0.2"));
  EXPECT_EQ(lookup("short-lived", "10.240.0.3").session.Device, "");
}

TEST_P(StoresTest, WindowAdmits120ThenRefusesUntilItLapses) {
  for (int i = 1; i <= 120; ++i) ASSERT_TRUE(admit("198.51.100.7")) << "request " << i;
  EXPECT_FALSE(admit("198.51.100.7"));  // the 121st
  EXPECT_TRUE(admit("198.51.100.8"));   // another key has a window of its own
  EXPECT_EQ(io.run(windows->count()), 2u);
  // Refused requests are counted but never move the window's start: a client
  // that keeps sending is admitted again one window after its first request.
  pass(0.5);
  EXPECT_FALSE(admit("198.51.100.7"));
  pass(0.55);
  for (int i = 1; i <= 120; ++i) ASSERT_TRUE(admit("198.51.100.7")) << "request " << i;
  EXPECT_FALSE(admit("198.51.100.7"));
}

TEST_P(StoresTest, FullTableOfYoungWindowsRefusesEveryoneUntilTheyLapse) {
  ASSERT_EQ(admitMany(0, kMaxWindows + 1), kMaxWindows + 1);  // tested before a key is added
  EXPECT_EQ(io.run(windows->count()), kMaxWindows + 1);
  EXPECT_FALSE(admit("fresh"));
  EXPECT_FALSE(admit("k5"));                             // a known key too
  EXPECT_EQ(io.run(windows->count()), kMaxWindows + 1);  // nothing stored for refused requests
  passWindow();
  EXPECT_TRUE(admit("fresh"));
  EXPECT_EQ(io.run(windows->count()), 1u);  // every lapsed window pruned
}

// The device API on the stores under test, with a registry that answers
// nothing (unavailable).
std::shared_ptr<DeviceAPI> StoresTest::sampleAPI() {
  DeviceOptions o;
  o.Registry = std::make_shared<test::ScriptedRegistry>();
  o.GatewayKey = test::FlowFixture::kGatewayKey;
  o.GatewaySource = test::FlowFixture::kGatewayAddr;
  o.Now = now;
  o.SessionStore = store;
  // The whole minute: a test's 121 requests must fall in one window even
  // on a slow machine.
  if (client) windows = std::make_shared<RedisRateWindows>(client, now, 60s, kMaxWindows);
  o.RateWindows = windows;
  return NewDeviceAPI(o);
}

// How many times the Redis store was asked for a session.
long StoresTest::sessionReads() {
  redis::Reply stats;
  std::vector<std::string> info{"INFO", "commandstats"};
  EXPECT_TRUE(io.run([&]() -> boost::asio::awaitable<Error> {
                  co_return co_await client->command(info, stats);
                }())
                  .ok());
  const std::string_view prefix = "cmdstat_hmget:calls=";
  const std::size_t at = stats.str.find(prefix);
  return at == std::string::npos ? 0 : std::atol(stats.str.c_str() + at + prefix.size());
}

// A sample with a small body, its session's token and the device's address,
// sent through the gateway or from the device's own address.
FakeRequest StoresTest::sampleRequest(const std::string& token, const std::string& peer,
                                      bool fromGateway) {
  FakeRequest r = test::request("/exchange/sample");
  r.withBody(R"({"sequence":1})");
  r.set("Authorization", "Bearer " + token).set(kPeerHeader, peer);
  if (fromGateway) {
    r.from(std::string(test::FlowFixture::kGatewayAddr) + ":50000")
        .set(kGatewayKeyHeader, test::FlowFixture::kGatewayKey);
  } else {
    r.from(peer + ":50000");
  }
  return r;
}

// A sample's refusals through the whole pipeline, with each store: the rate
// window first, then the gateway, then the session, all before the body is
// read. With Redis the window and the session are asked in one round trip,
// and only for a request from the gateway.
TEST_P(StoresTest, SampleRefusalsKeepTheirOrderWithTheSessionAskedBeforeTheBody) {
  const auto api = sampleAPI();
  const http::Handler handler = api->Handler();
  const protocol::Session s = issue(device("dev", "10.240.0.2"));

  struct Case {
    const char* name;
    bool fromGateway;
    std::string token;
    const char* peer;
    int status;
    std::string_view code;
    int bodyReads;
  };
  const Case cases[] = {
      {"not from the gateway", false, s.Token, "10.240.0.2", 403, codes::kForbidden, 0},
      {"unknown token", true, randomToken(), "10.240.0.2", 401, codes::kSessionRequired, 0},
      {"another address", true, s.Token, "10.240.0.3", 401, codes::kSessionRequired, 0},
      {"valid: on to the registry", true, s.Token, "10.240.0.2", 503, codes::kRegistryUnavailable,
       1},
  };
  auto send = [&](const Case& c) {
    FakeRequest r = sampleRequest(c.token, c.peer, c.fromGateway);
    test::FakeResponse w;
    io.run([&]() -> boost::asio::awaitable<void> { co_await handler(r, w); }());
    return std::make_pair(w, r.bodyReads);
  };
  for (const Case& c : cases) {
    const auto [w, bodyReads] = send(c);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, test::FlowFixture::errorBody(std::string(c.code))) << c.name;
    EXPECT_EQ(bodyReads, c.bodyReads) << c.name;
  }
  if (server) {
    // The request from outside the gateway cost its admission only, and the
    // valid one, whose body had come with it, one lookup.
    EXPECT_EQ(sessionReads(), 3);
  }
  // A full window refuses before anything else is looked at. Three of the
  // requests above counted for 10.240.0.2 (two behind the gateway, one from
  // its own address).
  for (int i = 0; i < 117; ++i) send(cases[1]);
  const auto [limited, bodyReads] = send(cases[1]);  // 401 but for the window
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(bodyReads, 0);
}

// A sample whose body is still on its way has its session asked again once
// the body is here: a purge in between, by this hub or another, refuses it.
TEST_P(StoresTest, SampleSessionPurgedWhileItsBodyIsReadIsRefused) {
  const auto api = sampleAPI();
  const http::Handler handler = api->Handler();
  const protocol::Session s = issue(device("dev", "10.240.0.2"));
  struct Case {
    const char* name;
    bool purge;
    int status;
    std::string_view code;
  };
  const Case cases[] = {
      {"kept: on to the registry", false, 503, codes::kRegistryUnavailable},
      {"purged while the body was read", true, 401, codes::kSessionRequired},
  };
  for (const Case& c : cases) {
    const long readsBefore = server ? sessionReads() : 0;
    FakeRequest r = sampleRequest(s.Token, "10.240.0.2", /*fromGateway=*/true);
    boost::asio::steady_timer gate(io.io(), std::chrono::hours(1));
    r.bodyGate = &gate;
    test::FakeResponse w;
    std::future<void> answered = boost::asio::co_spawn(
        io.io(), [&]() -> boost::asio::awaitable<void> { co_await handler(r, w); },
        boost::asio::use_future);
    auto waiting = [&]() -> boost::asio::awaitable<bool> { co_return r.bodyReads > 0; };
    while (!io.run(waiting())) std::this_thread::sleep_for(1ms);
    if (c.purge) {
      ASSERT_TRUE(io.run(sessions->purgeDevice("dev")).ok()) << c.name;
    }
    io.run([&]() -> boost::asio::awaitable<void> {
      gate.cancel();
      co_return;
    }());
    answered.get();
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, test::FlowFixture::errorBody(std::string(c.code))) << c.name;
    if (server) {
      EXPECT_EQ(sessionReads() - readsBefore, 2) << c.name;
    }
  }
}

// Redis only: a store that goes away and comes back.
class RedisStoreOutageTest : public StoresTest {};

TEST_P(RedisStoreOutageTest, StoppedStoreGivesUnavailableSessionsAndLocalWindowsThenRecovers) {
  const protocol::Session s = issue(device("dev", "10.240.0.2"));
  ASSERT_TRUE(admit("198.51.100.7"));
  server->stop();
  const sessionLookup down = lookup(s.Token, "10.240.0.2");
  EXPECT_FALSE(down.valid);
  EXPECT_EQ(down.err.text(), codes::kSessionStoreUnavailable);
  EXPECT_EQ(issueError(device("dev", "10.240.0.2")).text(), codes::kSessionStoreUnavailable);
  EXPECT_EQ(io.run(sessions->purgeDevice("dev")).text(), codes::kSessionStoreUnavailable);
  std::size_t n = 0;
  EXPECT_EQ(io.run(store->count(n)).text(), codes::kSessionStoreUnavailable);
  // Admission goes on, on the hub's own window, which starts afresh.
  for (int i = 1; i <= 120; ++i) ASSERT_TRUE(admit("198.51.100.7")) << "request " << i;
  EXPECT_FALSE(admit("198.51.100.7"));

  // The store comes back empty (nothing was saved): the client finds it again
  // by itself, and sessions and windows are the store's again.
  ASSERT_TRUE(server->start());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  Error err;
  protocol::Session fresh;
  do {
    std::this_thread::sleep_for(50ms);
    err = io.run(sessions->issue(device("dev", "10.240.0.2"), fresh));
  } while (err && std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_TRUE(valid(fresh.Token, "10.240.0.2"));
  EXPECT_TRUE(admit("198.51.100.7"));
  EXPECT_EQ(io.run(windows->count()), 1u);
}

INSTANTIATE_TEST_SUITE_P(Redis, RedisStoreOutageTest, ::testing::Values(Kind::Redis), kindName);

INSTANTIATE_TEST_SUITE_P(Both, StoresTest, ::testing::Values(Kind::Memory, Kind::Redis), kindName);

}  // namespace
}  // namespace qx::devices
