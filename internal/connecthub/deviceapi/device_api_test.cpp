#include "internal/connecthub/deviceapi/device_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/connecthub/deviceapi/testing/fixture.h"

namespace qx::devices {
namespace {

using test::FakeRequest;
using test::request;
using namespace std::chrono_literals;
using test::TestClock;

constexpr const char* kGatewayAddr = test::FlowFixture::kGatewayAddr;
constexpr const char* kGatewayKey = test::FlowFixture::kGatewayKey;

class AdmissionTest : public ::testing::Test {
 protected:
  DeviceOptions options() {
    DeviceOptions o;
    o.GatewayKey = kGatewayKey;
    o.GatewaySource = kGatewayAddr;
    o.Now = [this] { return clock.now; };
    return o;
  }
  // A request from a client of its own.
  static FakeRequest client(const std::string& host) {
    FakeRequest r = request();
    r.from(host + ":41000");
    return r;
  }
  // A request that passes the gateway check and names a device.
  static FakeRequest throughGateway(const std::string& peer) {
    FakeRequest r = request();
    r.from(std::string(kGatewayAddr) + ":50000").set(kGatewayKeyHeader, kGatewayKey);
    r.set(kPeerHeader, peer);
    return r;
  }

  TestClock clock;
  std::shared_ptr<DeviceAPI> api = NewDeviceAPI(options());
};

TEST_F(AdmissionTest, WindowAdmits120AndReopensSixtySecondsAfterItBegan) {
  FakeRequest a = client("198.51.100.7");
  for (int i = 1; i <= 120; ++i) {
    ASSERT_TRUE(test::sync(api->allow(a))) << "request " << i;
    clock.advance(250ms);  // 30 s in all
  }
  EXPECT_FALSE(test::sync(api->allow(a)));  // 121st
  // Another client has a window of its own.
  FakeRequest b = client("198.51.100.8");
  EXPECT_TRUE(test::sync(api->allow(b)));
  // Refused requests keep counting but never move the window's start; a
  // clock that steps back leaves the window as it is.
  clock.now = Time::fromUnix(1735787045, 0).add(-10s);
  EXPECT_FALSE(test::sync(api->allow(a)));
  clock.now = Time::fromUnix(1735787045, 0).add(60s - 1ns);
  EXPECT_FALSE(test::sync(api->allow(a)));
  clock.advance(1ns);  // exactly 60 s after the window began
  EXPECT_TRUE(test::sync(api->allow(a)));
  for (int i = 2; i <= 120; ++i) ASSERT_TRUE(test::sync(api->allow(a)));
  EXPECT_FALSE(test::sync(api->allow(a)));
}

TEST_F(AdmissionTest, GatewayRequestsAreKeyedByTheCanonicalPeerAddress) {
  // The same address written two ways shares one window.
  FakeRequest shortForm = throughGateway("::1");
  FakeRequest longForm = throughGateway("0:0:0:0:0:0:0:1");
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(test::sync(api->allow(shortForm)));
    ASSERT_TRUE(test::sync(api->allow(longForm)));
  }
  EXPECT_FALSE(test::sync(api->allow(shortForm)));
  // Another device behind the same gateway is not affected.
  FakeRequest other = throughGateway("10.240.0.9");
  EXPECT_TRUE(test::sync(api->allow(other)));
  // Without the gateway's key the header is ignored: the key is the TCP host,
  // which still has a fresh window.
  FakeRequest forged = request();
  forged.from(std::string(kGatewayAddr) + ":50001").set(kPeerHeader, "::1");
  EXPECT_TRUE(test::sync(api->allow(forged)));
  // An unparsable header also falls back to the TCP host.
  FakeRequest bad = throughGateway("not-an-address");
  EXPECT_TRUE(test::sync(api->allow(bad)));
  EXPECT_EQ(test::sync(api->windowCount()), 3u);  // ::1, 10.240.0.9, the gateway's own host
}

TEST_F(AdmissionTest, UnsplittablePeerAddressIsRefused) {
  FakeRequest r = request();
  r.from("no-port");
  EXPECT_FALSE(test::sync(api->allow(r)));
  EXPECT_FALSE(api->gateway(r));
  EXPECT_EQ(test::sync(api->windowCount()), 0u);
}

// Fills the table with one window for each of n new client keys.
void fillWindows(DeviceAPI& api, int first, int n) {
  for (int i = first; i < first + n; ++i) {
    FakeRequest r = request();
    r.from("10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
           std::to_string(i & 255) + ":1");
    ASSERT_TRUE(test::sync(api.allow(r))) << i;
  }
}

TEST_F(AdmissionTest, FullTableOfYoungWindowsRefusesEveryoneUntilTheyLapse) {
  fillWindows(*api, 0, 65537);  // the bound is tested before a key is added
  EXPECT_EQ(test::sync(api->windowCount()), 65537u);
  FakeRequest fresh = client("198.51.100.1");
  FakeRequest known = request();
  known.from("10.0.0.5:1");
  clock.advance(60s - 1ns);
  EXPECT_FALSE(test::sync(api->allow(fresh)));
  EXPECT_FALSE(test::sync(api->allow(known)));
  EXPECT_EQ(test::sync(api->windowCount()), 65537u);  // nothing stored for refused requests
  clock.advance(1ns);
  EXPECT_TRUE(test::sync(api->allow(fresh)));
  EXPECT_EQ(test::sync(api->windowCount()), 1u);  // every lapsed window pruned
}

TEST_F(AdmissionTest, LapsedWindowsArePrunedWhenTheTableIsOverItsBound) {
  fillWindows(*api, 0, 1);
  clock.advance(30s);
  fillWindows(*api, 1, 65536);
  EXPECT_EQ(test::sync(api->windowCount()), 65537u);
  clock.advance(30s);  // the first window is now 60 s old
  FakeRequest a = client("198.51.100.1");
  EXPECT_TRUE(test::sync(api->allow(a)));  // the old window goes, this one is counted
  EXPECT_EQ(test::sync(api->windowCount()), 65537u);
  FakeRequest b = client("198.51.100.2");
  EXPECT_FALSE(test::sync(api->allow(b)));  // nothing more to prune yet
  clock.advance(30s);
  EXPECT_TRUE(test::sync(api->allow(b)));
  EXPECT_EQ(test::sync(api->windowCount()), 2u);  // a and b
}

TEST_F(AdmissionTest, PruningSeesWindowsStartedAfterTheClockSteppedBack) {
  const Time t0 = clock.now;
  fillWindows(*api, 0, 65536);
  clock.advance(30s);
  fillWindows(*api, 65536, 1);  // survives the next pruning
  clock.advance(30s);
  FakeRequest r = client("198.51.100.1");
  EXPECT_TRUE(test::sync(api->allow(r)));  // the first 65536 lapsed and went
  EXPECT_EQ(test::sync(api->windowCount()), 2u);
  // The clock steps back ten minutes; the table fills up from there.
  clock.now = t0.add(-600s);
  fillWindows(*api, 100000, 65535);
  EXPECT_EQ(test::sync(api->windowCount()), 65537u);
  clock.advance(60s);
  FakeRequest late = client("198.51.100.2");
  EXPECT_TRUE(test::sync(api->allow(late)));  // the windows begun after the step have lapsed
  EXPECT_EQ(test::sync(api->windowCount()), 3u);
}

TEST_F(AdmissionTest, SlotsAreSixteenAndNeverWait) {
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(api->acquireSlot());
  EXPECT_FALSE(api->acquireSlot());
  api->releaseSlot();
  EXPECT_TRUE(api->acquireSlot());
  EXPECT_FALSE(api->acquireSlot());
}

TEST(GatewayTest, SourceAndKeyMustBothMatchExactly) {
  struct Case {
    const char* name;
    std::string source, key;  // options
    std::string remote;       // TCP peer
    std::optional<std::string> presented;
    bool want;
  } cases[] = {
      {"gateway with its key", "192.0.2.1", "secret-key", "192.0.2.1:1234", "secret-key", true},
      {"no key header", "192.0.2.1", "secret-key", "192.0.2.1:1234", std::nullopt, false},
      {"key of another length", "192.0.2.1", "secret-key", "192.0.2.1:1234", "secret-ke", false},
      {"last byte differs", "192.0.2.1", "secret-key", "192.0.2.1:1234", "secret-kez", false},
      {"first byte differs", "192.0.2.1", "secret-key", "192.0.2.1:1234", "Secret-key", false},
      {"other address, right key", "192.0.2.1", "secret-key", "192.0.2.2:1234", "secret-key",
       false},
      {"empty source", "", "secret-key", "192.0.2.1:1234", "secret-key", false},
      {"empty key, empty header", "192.0.2.1", "", "192.0.2.1:1234", "", false},
      {"IPv6 gateway", "2001:db8::1", "secret-key", "[2001:db8::1]:1234", "secret-key", true},
      // Compared as text: the same address written otherwise is another source.
      {"IPv6 written otherwise", "2001:db8:0::1", "secret-key", "[2001:db8::1]:1234", "secret-key",
       false},
  };
  for (const auto& c : cases) {
    DeviceOptions o;
    o.GatewaySource = c.source;
    o.GatewayKey = c.key;
    auto api = NewDeviceAPI(o);
    FakeRequest r = request();
    r.from(c.remote);
    if (c.presented) r.set(kGatewayKeyHeader, *c.presented);
    EXPECT_EQ(api->gateway(r), c.want) << c.name;
  }
}

TEST(DeviceAPITest, DefaultsToTheSystemClock) {
  auto api = NewDeviceAPI({});
  const Time before = Time::now();
  const Time t = api->now();
  EXPECT_TRUE(t.hasMonotonic());
  EXPECT_GE(t.sub(before), 0ns);
}

TEST(DeviceAPITest, ConcurrentRequestsShareTheTablesSafely) {
  // Many request tasks at once on real threads: the tables stay consistent
  // and every slot comes back. The clock stands still, so the counts do not
  // depend on how fast the threads run.
  DeviceOptions o;
  o.Now = [] { return Time::fromUnix(1735787045, 0); };
  o.GatewaySource = kGatewayAddr;
  o.GatewayKey = kGatewayKey;
  auto api = NewDeviceAPI(o);
  std::vector<std::thread> threads;
  std::atomic<int> admitted{0}, valid{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string peer = "10.240.0." + std::to_string(t + 1);
      protocol::Device d;
      d.ID = "dev-" + std::to_string(t % 4);  // two threads per device
      d.Address = peer;
      for (int i = 0; i < 200; ++i) {
        FakeRequest r = request("/exchange/sample");
        r.from(std::string(kGatewayAddr) + ":1").set(kGatewayKeyHeader, kGatewayKey);
        r.set(kPeerHeader, peer);
        admitted += test::sync(api->allow(r));
        if (api->acquireSlot()) api->releaseSlot();
        protocol::Session s;
        ASSERT_TRUE(test::sync(api->sessions().issue(d, s)).ok());
        r.set("Authorization", "Bearer " + s.Token);
        valid += test::sync(api->sessions().session(r)).valid;
        if (i % 50 == 49) (void)test::sync(api->sessions().purgeDevice(d.ID));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted.load(), 8 * 120);  // 200 requests per key, 120 admitted
  EXPECT_GT(valid.load(), 0);
  EXPECT_LE(test::sync(api->sessionCount()), 8u * 200u);
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(api->acquireSlot());
  EXPECT_FALSE(api->acquireSlot());
}

}  // namespace
}  // namespace qx::devices
