/*
 * Drives the session table and its bearer tokens through a DeviceAPI whose clock the tests move by
 * hand, so expiry is checked to the nanosecond without sleeping. Sessions are normally issued
 * through the API and then looked up with the headers of a fake request. Where a test needs a
 * chosen token or expiry, DeviceAPIPeer puts the entry into the table directly. The counts read
 * back show when expired sessions really leave the table, which happens on issue or purge and not
 * on lookup.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/connecthub/deviceapi/device_api.h"
#include "internal/connecthub/deviceapi/testing/fixture.h"

namespace qx::devices {
namespace {

using test::FakeRequest;
using test::request;
using namespace std::chrono_literals;
using test::TestClock;

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    DeviceOptions o;
    // Captures the fixture and not a copy of the time, so moving clock later changes what the API
    // sees. clock is declared before api and therefore outlives it.
    o.Now = [this] { return clock.now; };
    api = NewDeviceAPI(o);
  }

  static protocol::Device device(std::string id, std::string address) {
    protocol::Device d;
    d.ID = std::move(id);
    d.Address = std::move(address);
    return d;
  }
  protocol::Session issue(const protocol::Device& d) {
    protocol::Session s;
    EXPECT_TRUE(test::sync(api->sessions().issue(d, s)).ok());
    return s;
  }
  // An empty peer still sets the header, which is a different request from one without it; the
  // lookup test builds the latter by hand.
  bool valid(const std::string& authorization, const std::string& peer) {
    FakeRequest r = request("/exchange/sample");
    r.set("Authorization", authorization).set(kPeerHeader, peer);
    return test::sync(api->sessions().session(r)).valid;
  }

  TestClock clock;
  std::shared_ptr<DeviceAPI> api;
};

// The alphabet has 26 + 26 + 10 + 2 = 64 characters, 6 bits each, so 43 of them have room for 258
// bits.
TEST(RandomTokenTest, FortyThreeURLSafeCharactersEachTimeNew) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string t = randomToken();
    ASSERT_EQ(t.size(), 43u);
    EXPECT_EQ(
        t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << t;
    seen.insert(t);
  }
  // The set drops duplicates, so one repeated token would leave 63.
  EXPECT_EQ(seen.size(), 64u);
}

TEST_F(SessionTest, LookupNeedsTheExactBearerFormAndTheSessionsAddress) {
  const protocol::Session v4 = issue(device("dev-4", "10.240.0.7"));
  const protocol::Session v6 = issue(device("dev-6", "fd00::7"));
  const std::string b4 = "Bearer " + v4.Token, b6 = "Bearer " + v6.Token;
  // The rows share two sessions, so a refused lookup must leave the session usable: b4 is refused
  // many times here and must still be valid in the last check of the test. IPv6 peers are compared
  // by value and not by spelling, while an IPv4 address in mapped form does not match.
  struct Case {
    const char* name;
    std::string auth, peer;
    bool want;
  } cases[] = {
      {"IPv4 session", b4, "10.240.0.7", true},
      {"IPv6 session", b6, "fd00::7", true},
      {"IPv6 peer written uncompressed and in capitals", b6, "FD00:0:0:0:0:0:0:7", true},
      {"another device's address", b4, "10.240.0.8", false},
      {"IPv4-mapped form of the stored IPv4 address", b4, "::ffff:10.240.0.7", false},
      {"IPv4 with a leading zero", b4, "10.240.0.07", false},
      {"no peer", b4, "", false},
      {"lower-case scheme", "bearer " + v4.Token, "10.240.0.7", false},
      {"upper-case scheme", "BEARER " + v4.Token, "10.240.0.7", false},
      {"two spaces", "Bearer  " + v4.Token, "10.240.0.7", false},
      {"prefix only", "Bearer ", "10.240.0.7", false},
      {"no space", "Bearer" + v4.Token, "10.240.0.7", false},
      {"trailing space", b4 + " ", "10.240.0.7", false},
      {"unknown token", "Bearer " + randomToken(), "10.240.0.7", false},
      {"no header", "", "10.240.0.7", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid(c.auth, c.peer), c.want) << c.name;

  // A missing peer header reads as empty.
  FakeRequest r = request("/exchange/sample");
  r.set("Authorization", b4);
  EXPECT_FALSE(test::sync(api->sessions().session(r)).valid);
  // A valid lookup hands back the session itself.
  FakeRequest ok = request("/exchange/sample");
  ok.set("Authorization", b4).set(kPeerHeader, "10.240.0.7");
  const sessionLookup found = test::sync(api->sessions().session(ok));
  EXPECT_TRUE(found.valid);
  EXPECT_EQ(found.session.Device, "dev-4");
  EXPECT_EQ(found.session.Address, "10.240.0.7");
}

TEST_F(SessionTest, PresentedTokensOfUpTo256BytesAreLookedUp) {
  // Both tokens are stored directly, so the second is refused for its length and not because it is
  // missing.
  const std::string t256(256, 'a'), t257(257, 'a');
  const Time later = clock.now.add(60s);
  DeviceAPIPeer::store(*api, t256, {"dev", "10.240.0.2", later});
  DeviceAPIPeer::store(*api, t257, {"dev", "10.240.0.2", later});
  EXPECT_TRUE(valid("Bearer " + t256, "10.240.0.2"));
  EXPECT_FALSE(valid("Bearer " + t257, "10.240.0.2"));
}

TEST_F(SessionTest, IssuedSessionLastsFifteenMinutesInUTC) {
  clock.now = Time::fromUnix(1735787045, 500, 2 * 3600);  // the clock reads at +02:00
  const protocol::Session s = issue(device("dev", "10.240.0.2"));
  EXPECT_EQ(s.Token.size(), 43u);
  // 1735787045 + 900 = 1735787945, with the 500 carried over and the clock's two-hour offset
  // dropped.
  EXPECT_EQ(s.Expires, Time::fromUnix(1735787045 + 900, 500));  // offset zero
  // One nanosecond before expiry the session still holds; at the instant itself it no longer does,
  // so the end is exclusive.
  clock.advance(900s - 1ns);
  EXPECT_TRUE(valid("Bearer " + s.Token, "10.240.0.2"));
  clock.advance(1ns);  // the exact instant of expiry
  EXPECT_FALSE(valid("Bearer " + s.Token, "10.240.0.2"));
  // A lookup never deletes; the next issue does.
  EXPECT_EQ(test::sync(api->sessionCount()), 1u);
  const protocol::Session next = issue(device("dev", "10.240.0.2"));
  // Without the sweep on issue, the expired session and the new one would make two.
  EXPECT_EQ(test::sync(api->sessionCount()), 1u);
  EXPECT_TRUE(valid("Bearer " + next.Token, "10.240.0.2"));
}

TEST_F(SessionTest, TableHoldsAtMost65536LiveSessions) {
  const Time t0 = clock.now;
  // One session that expires in 10 s, and 65534 that live for 15 minutes.
  DeviceAPIPeer::store(*api, "short-lived", {"dev-x", "10.240.0.3", t0.add(10s)});
  // With the short-lived entry this makes 1 + 65534 = 65535, so the first issue below brings the
  // table to exactly 65536. Storing directly lets the expiries differ, which issue does not offer.
  for (int i = 0; i < 65534; ++i) {
    DeviceAPIPeer::store(*api, "token-" + std::to_string(i),
                         {"dev-" + std::to_string(i), "10.240.0.4", t0.add(900s)});
  }
  const protocol::Device d = device("dev", "10.240.0.2");
  issue(d);  // one fewer than the limit: fits
  EXPECT_EQ(test::sync(api->sessionCount()), 65536u);
  protocol::Session refused;
  EXPECT_EQ(test::sync(api->sessions().issue(d, refused)).text(), "CONNECT_SESSION_CAPACITY");
  // A refused issue must leave no token in the output, or a caller could hand out one the table
  // does not hold.
  EXPECT_TRUE(refused.Token.empty());
  EXPECT_EQ(test::sync(api->sessionCount()), 65536u);
  clock.advance(10s);  // the short-lived session expires exactly now
  const protocol::Session s = issue(d);
  // One expired session goes and one new session comes, so the count stays at 65536; the other
  // entries still have 890 seconds to live.
  EXPECT_EQ(test::sync(api->sessionCount()), 65536u);
  EXPECT_TRUE(valid("Bearer " + s.Token, "10.240.0.2"));
  EXPECT_FALSE(valid("Bearer short-lived", "10.240.0.3"));
}

TEST_F(SessionTest, PurgeEndsEverySessionOfOneDeviceOnly) {
  const protocol::Device d = device("dev-a", "10.240.0.2");
  // Issuing again for the same device adds a session and leaves the first one valid, so the purge
  // has two live sessions to find.
  const protocol::Session first = issue(d), second = issue(d);
  const protocol::Session other = issue(device("dev-b", "10.240.0.3"));
  // An expired session of the device goes too.
  DeviceAPIPeer::store(*api, "old", {"dev-a", "10.240.0.2", clock.now.add(-1s)});
  EXPECT_TRUE(valid("Bearer " + first.Token, "10.240.0.2"));
  EXPECT_TRUE(valid("Bearer " + second.Token, "10.240.0.2"));
  (void)test::sync(api->sessions().purgeDevice("dev-a"));
  EXPECT_FALSE(valid("Bearer " + first.Token, "10.240.0.2"));
  EXPECT_FALSE(valid("Bearer " + second.Token, "10.240.0.2"));
  EXPECT_TRUE(valid("Bearer " + other.Token, "10.240.0.3"));
  // Of four entries just dev-b's is left. The expired one was stored after the last issue, so no
  // sweep could have removed it before the purge.
  EXPECT_EQ(test::sync(api->sessionCount()), 1u);
  // The purge leaves the expiry order consistent: later issues still work.
  clock.advance(900s);
  // dev-b's session has now reached its 900 seconds, so this issue sweeps it and leaves its own
  // session as the single entry.
  issue(d);
  EXPECT_EQ(test::sync(api->sessionCount()), 1u);
}

Error failingSource(std::span<uint8_t>) { return Error("random source unavailable"); }

// GoogleTest runs suites whose names end in DeathTest ahead of the others, before other tests can
// start threads.
TEST(RandomTokenDeathTest, FailingRandomSourceEndsTheProcess) {
  // The statement runs in a child process, which must exit with code 1. The pattern is anchored at
  // both ends, so the message has to be all that is written to standard error.
  EXPECT_EXIT(randomTokenFrom(failingSource), ::testing::ExitedWithCode(1),
              "^quorix-connect-hub: random source unavailable\n$");
}

}  // namespace
}  // namespace qx::devices
