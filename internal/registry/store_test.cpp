/*
 * Runs the registry store through its public calls, with the test parameter choosing SQLite or
 * Postgres underneath. Most tests follow one path: make a code, enroll a device with it, then
 * issue challenges or send samples, and read the result back through the store. The fixture holds
 * the open store and a clock that moves only when a test calls advance, so expiry can be checked
 * to the nanosecond. Calling reopen replaces the store with one using other pools or limits while
 * the data stays. Racing tests give each thread its own inputs and join them before looking at
 * results, so the store itself is the only thing under contention.
 */
#include "internal/registry/testing/store_suite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/base64/base64.h"
#include "internal/registry/codes.h"
#include "internal/registry/postgres.h"
#include "internal/registry/schema.h"
#include "internal/registry/sqlite.h"
#include "internal/registry/testing/support.h"

namespace qx::registry {
namespace {

using namespace std::chrono_literals;

// The site and enterprise are set on the code and the enrollment request does not carry them, so
// the device can only have got them through the code. The angle brackets and the ampersand must
// come back as written, without escaping.
TEST_P(StoreTest, EnrollGivesAddressesAboveTheExchangeAndTheCodesSite) {
  CodeOptions o;
  o.siteID = "s-1";
  o.siteName = "North <hall>";
  o.enterpriseID = "e-1";
  o.enterpriseName = "Acme & Co";
  protocol::Device first;
  ASSERT_TRUE(store_->enroll(enrollment(code(o), "dev-a"), first).ok());
  EXPECT_EQ(first.ID, "dev-a");
  EXPECT_EQ(first.Name, "router dev-a");
  EXPECT_EQ(first.Address, "10.240.0.2");
  EXPECT_EQ(first.Exchange, "10.240.0.1");
  EXPECT_EQ(first.SiteID, "s-1");
  EXPECT_EQ(first.SiteName, "North <hall>");
  EXPECT_EQ(first.EnterpriseID, "e-1");
  EXPECT_EQ(first.EnterpriseName, "Acme & Co");
  EXPECT_EQ(first.PublicKey, key(1));
  EXPECT_EQ(first.AWGPublicKey, key(2));
  EXPECT_FALSE(first.Revoked);

  // Addresses are handed out upwards: .1 is the exchange, dev-a holds .2, so the next device gets
  // .3.
  EXPECT_EQ(enrolled("dev-b").Address, "10.240.0.3");

  // Reads the device again in a separate call, to show that enroll returned what was stored.
  protocol::Device read;
  ASSERT_TRUE(store_->device("dev-a", read).ok());
  EXPECT_EQ(read.Address, first.Address);
  EXPECT_EQ(read.SiteName, first.SiteName);
  EXPECT_EQ(store_->device("nobody", read), Error(codes::kDeviceNotFound));
}

// The numbers are indexes into the store's list of pools, and the order in which the request
// offers them wins over the order of that list: {2, 0} takes pool 2 although pool 0 is free.
TEST_P(StoreTest, EnrollUsesTheFirstOfferedPoolInTheOfferedOrder) {
  // The cases share one store, and each ends up in a pool no earlier case has used. That is why
  // every address ends in .2; a case that reused a pool would get .3.
  const struct {
    std::vector<int64_t> pools;
    const char* address;
    const char* exchange;
  } cases[] = {
      {{1}, "172.30.0.2", "172.30.0.1"},
      {{2, 0}, "192.168.240.2", "192.168.240.1"},
      {{0, 1, 2}, "10.240.0.2", "10.240.0.1"},
  };
  // Numbers the device ids, because an id that is already enrolled is refused.
  int n = 0;
  for (const auto& c : cases) {
    const protocol::Device d = enrolled("dev-" + std::to_string(n++), c.pools);
    EXPECT_EQ(d.Address, c.address);
    EXPECT_EQ(d.Exchange, c.exchange);
  }
}

TEST_P(StoreTest, PoolFillsWithoutNetworkExchangeOrBroadcastThenOverflowsToTheNext) {
  // 10.240.0.0/29: .0 network, .1 exchange, .7 broadcast; .2 to .6 usable.
  reopen({prefix("10.240.0.0/29"), prefix("172.30.0.0/30")});
  // d0 to d4 use up the five host addresses in ascending order, though the second pool is on offer
  // from the start.
  std::vector<std::string> got;
  for (int i = 0; i < 5; ++i) got.push_back(enrolled("d" + std::to_string(i), {0, 1}).Address);
  EXPECT_EQ(got, (std::vector<std::string>{"10.240.0.2", "10.240.0.3", "10.240.0.4", "10.240.0.5",
                                           "10.240.0.6"}));
  // The sixth device finds pool 0 full and moves on to pool 1. A /30 has four addresses; without
  // network, exchange and broadcast only .2 is left, so this one device fills it.
  const protocol::Device spill = enrolled("d5", {0, 1});
  EXPECT_EQ(spill.Address, "172.30.0.2");
  EXPECT_EQ(spill.Exchange, "172.30.0.1");

  // Both pools are full now. The refusal burns nothing: the same code works
  // once there is room again.
  const std::string c = code();
  protocol::Device d;
  EXPECT_EQ(store_->enroll(enrollment(c, "d6", {0, 1}), d), Error(codes::kAddressExhausted));
  // The wider pool starts at the same base address, and the devices enrolled before are still in
  // the database. So .2 to .6 stay taken and .7 is the first free one.
  reopen({prefix("10.240.0.0/28")});
  ASSERT_TRUE(store_->enroll(enrollment(c, "d6", {0}), d).ok());
  EXPECT_EQ(d.Address, "10.240.0.7");  // the old broadcast address is a host in the /28
}

// A code is good while the clock is before its expiry and is refused from that instant on. Each
// way of failing has its own error, so that a used code is not reported as an unknown one.
TEST_P(StoreTest, CodeRules) {
  CodeOptions shortLived;
  shortLived.ttl = 10s;
  const std::string used = code();
  protocol::Device d;
  ASSERT_TRUE(store_->enroll(enrollment(used, "first"), d).ok());

  // Two codes with the same ten seconds to live, made at the same clock reading: one is redeemed
  // at the last nanosecond, the other is left until exactly its expiry.
  const std::string expiring = code(shortLived);
  const std::string fresh = code(shortLived);
  advance(10s - 1ns);
  ASSERT_TRUE(store_->enroll(enrollment(fresh, "in-time"), d).ok());  // one nanosecond left
  advance(1ns);

  // The unknown code is 43 characters long like a real one, so its length is not what gets it
  // refused. By now the clock stands at ten seconds, the instant at which the expiring code runs
  // out.
  const struct {
    const char* name;
    EnrollInput in;
    std::string_view want;
  } cases[] = {
      {"unknown code", enrollment(std::string(43, 'x'), "a"), codes::kCodeInvalid},
      {"empty code", enrollment("", "a"), codes::kCodeInvalid},
      {"expired at its instant", enrollment(expiring, "b"), codes::kCodeExpired},
      {"used by another request", enrollment(used, "c"), codes::kCodeUsed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store_->enroll(c.in, d), Error(c.want)) << c.name;
  }
  // The refused request for "b" must not have left a device behind.
  EXPECT_EQ(store_->device("b", d), Error(codes::kDeviceNotFound));
}

// A client that lost the reply can send its request again and gets the device it already has,
// instead of an error or a second address.
TEST_P(StoreTest, RetryWithTheSameRequestGivesTheSameDevice) {
  const std::string c = code();
  const EnrollInput in = enrollment(c, "dev-r");
  protocol::Device first, again;
  ASSERT_TRUE(store_->enroll(in, first).ok());
  ASSERT_TRUE(store_->enroll(in, again).ok());
  EXPECT_EQ(again.Address, first.Address);
  EXPECT_EQ(enrolled("next").Address, "10.240.0.3");  // the retry took no address

  // Anything but the same request is another use of the code.
  const struct {
    // Each entry changes one field of the original request. The lambdas capture nothing, which is
    // what lets them convert to the plain function pointer below.
    const char* name;
    void (*change)(EnrollInput&);
  } others[] = {
      {"other request id", [](EnrollInput& e) { e.RequestID = "req-other"; }},
      {"other signing key", [](EnrollInput& e) { e.PublicKey = key(9); }},
      {"other tunnel key", [](EnrollInput& e) { e.AWGPublicKey = key(9); }},
      {"other device id", [](EnrollInput& e) { e.DeviceID = "dev-s"; }},
  };
  for (const auto& o : others) {
    // Starts from a fresh copy each time, so that the changes do not pile up and each refusal is
    // down to a single field.
    EnrollInput changed = in;
    o.change(changed);
    protocol::Device d;
    EXPECT_EQ(store_->enroll(changed, d), Error(codes::kCodeUsed)) << o.name;
  }

  // The retry is recognised after the code has expired and been purged.
  advance(25h);
  // Two codes go: the one in c and the one that enrolling "next" used. With the code purged, the
  // retry below has to be recognised from what the store keeps beyond the code.
  PurgeCounts purged;
  ASSERT_TRUE(store_->purge(purged).ok());
  EXPECT_EQ(purged.codes, 2);
  ASSERT_TRUE(store_->enroll(in, again).ok());
  EXPECT_EQ(again.Address, first.Address);
}

// The refusal for the duplicate id has to come without marking the code as used, or the second
// enrollment with the same code would fail.
TEST_P(StoreTest, DeviceIdIsUniqueAndARefusalKeepsTheCode) {
  enrolled("taken");
  const std::string c = code();
  protocol::Device d;
  EXPECT_EQ(store_->enroll(enrollment(c, "taken"), d), Error(codes::kDeviceExists));
  ASSERT_TRUE(store_->enroll(enrollment(c, "free"), d).ok());
}

// All the cases share one code. If any refusal used it up, the valid enrollment at the end would
// be turned down.
TEST_P(StoreTest, MalformedEnrollmentsAreRefusedWithoutUsingTheCode) {
  const std::string c = code();
  // The bad lengths sit just outside the limits: 129 against 128 for the id, 121 against 120 for
  // the name, and 31 and 33 bytes around a 32-byte key. The fixture's store has pools 0 to 2, so 3
  // is the first index past the end, and {0, 3} shows that a usable pool before it does not rescue
  // the request.
  const struct {
    const char* name;
    void (*change)(EnrollInput&);
  } cases[] = {
      {"empty device id", [](EnrollInput& e) { e.DeviceID = ""; }},
      {"device id too long", [](EnrollInput& e) { e.DeviceID = std::string(129, 'd'); }},
      {"control character in id", [](EnrollInput& e) { e.DeviceID = "a\nb"; }},
      {"empty request id", [](EnrollInput& e) { e.RequestID = ""; }},
      {"name too long", [](EnrollInput& e) { e.Name = std::string(121, 'n'); }},
      {"key not base64", [](EnrollInput& e) { e.PublicKey = "not base64!"; }},
      {"key of 31 bytes",
       [](EnrollInput& e) { e.PublicKey = base64::encodeStd(std::string(31, 'k')); }},
      {"tunnel key of 33 bytes",
       [](EnrollInput& e) { e.AWGPublicKey = base64::encodeStd(std::string(33, 'k')); }},
      {"no pools", [](EnrollInput& e) { e.Pools = {}; }},
      {"pool index past the end",
       [](EnrollInput& e) {
         e.Pools = {0, 3};
       }},
      {"negative pool index", [](EnrollInput& e) { e.Pools = {-1}; }},
  };
  for (const auto& k : cases) {
    EnrollInput in = enrollment(c, "dev-m");
    k.change(in);
    protocol::Device d;
    EXPECT_EQ(store_->enroll(in, d), Error(codes::kEnrollmentInvalid)) << k.name;
  }
  protocol::Device d;
  // The longest id, request id and name that are allowed, each one character shorter than what is
  // refused for being too long.
  EnrollInput edge = enrollment(c, std::string(128, 'd'));
  edge.RequestID = std::string(128, 'r');
  edge.Name = std::string(120, 'n');
  EXPECT_TRUE(store_->enroll(edge, d).ok());
}

// The racers differ in device id, so the code is the only thing they compete for. Checking the
// code and marking it used must act as one step, or two of them could both find it unused.
TEST_P(StoreTest, ConcurrentEnrollmentsRacingForOneCode) {
  const std::string c = code();
  constexpr int kThreads = 8;
  // Sized before the threads start: each thread writes only its own element and the vector never
  // grows, so no lock is needed. The results are read after the joins.
  std::vector<Error> results(kThreads);
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] {
      protocol::Device d;
      results[i] = store_->enroll(enrollment(c, "racer-" + std::to_string(i)), d);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(successes(results, Error(codes::kCodeUsed)), 1);
  // A loser must not leave a device behind either, so the table is counted as well as the results.
  std::vector<protocol::Device> all;
  ASSERT_TRUE(store_->devices(all).ok());
  EXPECT_EQ(all.size(), 1u);
}

TEST_P(StoreTest, ConcurrentEnrollmentsRacingForTheLastAddresses) {
  // 10.240.0.0/29 holds five devices; three are taken, eight racers want two.
  reopen({prefix("10.240.0.0/29")});
  // These take .2, .3 and .4, which leaves .5 and .6 for the racers.
  for (int i = 0; i < 3; ++i) enrolled("early-" + std::to_string(i));
  constexpr int kThreads = 8;
  // One code for each racer, made beforehand, so that a refusal can only be about addresses and
  // not about a code someone else used.
  std::vector<std::string> codesFor;
  for (int i = 0; i < kThreads; ++i) codesFor.push_back(code());
  std::vector<Error> results(kThreads);
  std::vector<protocol::Device> devs(kThreads);
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] {
      results[i] =
          store_->enroll(enrollment(codesFor[i], "racer-" + std::to_string(i), {0}), devs[i]);
    });
  }
  for (auto& t : ts) t.join();
  // Which racers win depends on scheduling, so the addresses are compared as a set and not by
  // racer. Whoever loses must be told that the pool is exhausted, not given some other error.
  std::set<std::string> addresses;
  for (int i = 0; i < kThreads; ++i) {
    if (results[i].ok()) {
      addresses.insert(devs[i].Address);
    } else {
      EXPECT_EQ(results[i], Error(codes::kAddressExhausted));
    }
  }
  EXPECT_EQ(addresses, (std::set<std::string>{"10.240.0.5", "10.240.0.6"}));
}

// Consuming looks for a challenge that agrees in purpose, device, nonce and expiry, and uses it
// up. A near miss must fail and also leave the pending challenge in place, which the successful
// consume after the loop proves.
TEST_P(StoreTest, ConsumeSucceedsOnceForAnExactMatch) {
  enrolled("dev-c");
  const protocol::Challenge ch = challengeFor("dev-c", "nonce-1");
  ASSERT_TRUE(store_->challenge(ch).ok());

  // Each entry is off in one field by as little as it can be, such as the case of one letter or a
  // single nanosecond.
  const struct {
    const char* name;
    void (*change)(protocol::Challenge&);
  } mismatches[] = {
      {"purpose", [](protocol::Challenge& c) { c.Purpose = "restore"; }},
      {"purpose case", [](protocol::Challenge& c) { c.Purpose = "Session"; }},
      {"device", [](protocol::Challenge& c) { c.DeviceID = "dev-x"; }},
      {"nonce", [](protocol::Challenge& c) { c.Nonce = "nonce-2"; }},
      {"expires a nanosecond later",
       [](protocol::Challenge& c) { c.Expires = c.Expires.add(std::chrono::nanoseconds(1)); }},
  };
  for (const auto& m : mismatches) {
    protocol::Challenge other = ch;
    m.change(other);
    EXPECT_EQ(store_->consume(other), Error(codes::kChallengeInvalid)) << m.name;
  }
  // The same instant written at another offset is the same expiry.
  protocol::Challenge shifted = ch;
  // Same seconds and nanoseconds, but written at an offset of 7200 seconds, two hours. Expiry has
  // to be compared as an instant; comparing the formatted text would refuse it.
  shifted.Expires = Time::fromUnix(ch.Expires.unixSeconds(), ch.Expires.nanos(), 7200);
  EXPECT_TRUE(store_->consume(shifted).ok());
  EXPECT_EQ(store_->consume(ch), Error(codes::kChallengeInvalid));  // replayed
}

// As with codes, the expiry itself is already too late: a challenge made for 60 seconds fails when
// exactly 60 have passed.
TEST_P(StoreTest, ExpiredChallengeIsNotConsumed) {
  enrolled("dev-e");
  const protocol::Challenge ch = challengeFor("dev-e", "n", 60s);
  ASSERT_TRUE(store_->challenge(ch).ok());
  advance(60s);  // the clock reads its expiry
  EXPECT_EQ(store_->consume(ch), Error(codes::kChallengeInvalid));
}

TEST_P(StoreTest, ChallengeRules) {
  enrolled("dev-ok");
  enrolled("dev-rev");
  ASSERT_TRUE(store_->revoke("dev-rev").ok());
  // The lifetimes mark both ends of the range: 0ns expires at the current instant, and 5min + 1ns
  // is one nanosecond over the longest allowed.
  const struct {
    const char* name;
    protocol::Challenge ch;
    std::string_view want;
  } cases[] = {
      {"unknown device", challengeFor("nobody", "n1"), codes::kDeviceNotFound},
      {"revoked device", challengeFor("dev-rev", "n2"), codes::kDeviceRevoked},
      {"already expired", challengeFor("dev-ok", "n3", 0ns), codes::kChallengeInvalid},
      {"lives too long", challengeFor("dev-ok", "n4", 5min + 1ns), codes::kChallengeInvalid},
      {"empty nonce", challengeFor("dev-ok", ""), codes::kChallengeInvalid},
      {"unknown purpose",
       [&] {
         // The lambda is called on the spot, which gives the table an altered copy without a named
         // variable outside it.
         auto c = challengeFor("dev-ok", "n5");
         c.Purpose = "enroll";
         return c;
       }(),
       codes::kChallengeInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(store_->challenge(c.ch), Error(c.want)) << c.name;

  // A pending nonce is never overwritten.
  ASSERT_TRUE(store_->challenge(challengeFor("dev-ok", "dup")).ok());
  // The same device and nonce with another expiry.
  protocol::Challenge other = challengeFor("dev-ok", "dup", 30s);
  EXPECT_EQ(store_->challenge(other), Error(codes::kChallengeInvalid));
  // The clock has not moved, so this builds the first challenge again, expiry included. Since
  // consume needs an exact match, success shows that the refused one changed nothing.
  EXPECT_TRUE(store_->consume(challengeFor("dev-ok", "dup")).ok());
}

// A device may have 64 challenges pending; the 65th is refused. The limit is counted per device,
// so one busy device cannot lock out another.
TEST_P(StoreTest, PendingChallengesPerDeviceAreBounded) {
  enrolled("busy");
  enrolled("quiet");
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(store_->challenge(challengeFor("busy", "n" + std::to_string(i))).ok()) << i;
  }
  EXPECT_EQ(store_->challenge(challengeFor("busy", "n64")), Error(codes::kChallengeLimit));
  EXPECT_TRUE(store_->challenge(challengeFor("quiet", "q")).ok());
  advance(60s);  // the pending ones have expired
  // No purge has run, so expired challenges must stop counting towards the limit even if nothing
  // has cleared them away. The nonce n64 is free because its first attempt was refused and not
  // stored.
  EXPECT_TRUE(store_->challenge(challengeFor("busy", "n64")).ok());
}

// Finding the challenge and using it up must be one step. If they were separate, several threads
// could find the same row before the first had removed it, and a replay would pass.
TEST_P(StoreTest, ConcurrentConsumesOfOneChallenge) {
  enrolled("dev-cc");
  const protocol::Challenge ch = challengeFor("dev-cc", "shared");
  ASSERT_TRUE(store_->challenge(ch).ok());
  constexpr int kThreads = 8;
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&] {
      if (store_->consume(ch).ok()) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
}

TEST_P(StoreTest, RevokeRefusesSamplesAndDropsPendingChallenges) {
  enrolled("dev-v");
  // Issued before the revoke, since a revoked device is refused new challenges.
  const protocol::Challenge ch = challengeFor("dev-v", "pending");
  ASSERT_TRUE(store_->challenge(ch).ok());
  ASSERT_TRUE(store_->revoke("dev-v").ok());
  ASSERT_TRUE(store_->revoke("dev-v").ok());  // again: no change, no error
  EXPECT_EQ(store_->revoke("nobody"), Error(codes::kDeviceNotFound));

  // The same error as for a nonce that was never issued; the revoke is not what the caller is told
  // about here.
  EXPECT_EQ(store_->consume(ch), Error(codes::kChallengeInvalid));
  protocol::Acknowledgement ack;
  EXPECT_EQ(store_->sample("dev-v", telemetry(1), ack), Error(codes::kDeviceRevoked));
  // The refused sample must not be stored, whatever the caller was told. Revoking does not hide
  // the device: its samples and its record can still be read.
  std::vector<StoredSample> kept;
  ASSERT_TRUE(store_->samples("dev-v", 10, kept).ok());
  EXPECT_TRUE(kept.empty());

  protocol::Device d;
  ASSERT_TRUE(store_->device("dev-v", d).ok());
  EXPECT_TRUE(d.Revoked);
}

// Sending the same sample twice is acknowledged twice and stored once, so a sender that missed the
// acknowledgement can simply repeat it. The sequence number alone does not identify a sample,
// because a sender may start counting again.
TEST_P(StoreTest, SamplesAreAcknowledgedAndKeptOncePerDistinctContent) {
  enrolled("dev-s");
  protocol::Acknowledgement ack;
  ASSERT_TRUE(store_->sample("dev-s", telemetry(7), ack).ok());
  EXPECT_EQ(ack.Sequence, 7u);
  // Cleared so that the next check cannot pass on the sequence left by the first call.
  ack = {};
  ASSERT_TRUE(store_->sample("dev-s", telemetry(7), ack).ok());  // the same relay again
  EXPECT_EQ(ack.Sequence, 7u);
  ASSERT_TRUE(store_->sample("dev-s", telemetry(7, 1700000100), ack).ok());  // a restarted count
  ASSERT_TRUE(store_->sample("dev-s", telemetry(8), ack).ok());

  std::vector<StoredSample> got;
  ASSERT_TRUE(store_->samples("dev-s", 10, got).ok());
  // Four sends, three rows: the repeat of 7 adds none, while the 7 with another time differs in
  // content and is kept.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].sequence, 8);  // newest first
  EXPECT_EQ(got[1].sequence, 7);
  // The later of the two samples numbered 7 comes first: 1700000100 is 22:15:00Z.
  EXPECT_EQ(got[1].body, R"({"sequence":7,"at":"2023-11-14T22:15:00Z","miners":null})");
  EXPECT_EQ(got[2].sequence, 7);
  ASSERT_TRUE(store_->samples("dev-s", 1, got).ok());
  EXPECT_EQ(got.size(), 1u);

  // Sequences start at 1 and are kept as signed 64-bit numbers. 1 << 63 is one more than the
  // largest of those and would turn negative if it were let through.
  const struct {
    const char* name;
    std::string device;
    uint64_t seq;
    std::string_view want;
  } refused[] = {
      {"unknown device", "nobody", 1, codes::kDeviceNotFound},
      {"sequence 0", "dev-s", 0, codes::kSampleInvalid},
      {"sequence beyond int64", "dev-s", uint64_t{1} << 63, codes::kSampleInvalid},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(store_->sample(r.device, telemetry(r.seq), ack), Error(r.want)) << r.name;
  }
  EXPECT_EQ(store_->samples("nobody", 10, got), Error(codes::kDeviceNotFound));
}

TEST_P(StoreTest, ConcurrentSamplesEachGetTheirOwnResult) {
  // Samples arriving together share commits; a refused one must not take the
  // others down with it, nor be stored with them.
  enrolled("live");
  enrolled("gone");
  ASSERT_TRUE(store_->revoke("gone").ok());
  constexpr int kThreads = 12, kEach = 10;
  std::atomic<int> stored{0}, refused{0}, other{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 1; i <= kEach; ++i) {
        protocol::Acknowledgement ack;
        // True for threads 3, 7 and 11, so three of the twelve send to the revoked device: 30
        // refusals against 90 stored samples.
        const bool revoked = t % 4 == 3;
        // Gives each thread its own range, for example 201 to 210 for thread 2. No two samples are
        // then alike, so none is dropped as a repeat, and an acknowledgement can be matched to the
        // call it belongs to.
        const uint64_t seq = static_cast<uint64_t>(t) * 100 + static_cast<uint64_t>(i);
        Error err = store_->sample(revoked ? "gone" : "live", telemetry(seq), ack);
        if (err.ok() && !revoked && ack.Sequence == seq) {
          ++stored;
        } else if (err == Error(codes::kDeviceRevoked) && revoked) {
          ++refused;
        } else {
          // Collects results that went to the wrong caller: a live device told it is revoked, a
          // revoked one accepted, or an acknowledgement carrying another sample's sequence.
          ++other;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(stored.load(), 9 * kEach);
  EXPECT_EQ(refused.load(), 3 * kEach);
  EXPECT_EQ(other.load(), 0);
  std::vector<StoredSample> kept;
  ASSERT_TRUE(store_->samples("live", 1000, kept).ok());
  EXPECT_EQ(kept.size(), static_cast<size_t>(9 * kEach));
  ASSERT_TRUE(store_->samples("gone", 1000, kept).ok());
  EXPECT_TRUE(kept.empty());
}

TEST_P(StoreTest, RetentionKeepsTheNewestSamplesWithinTheAgeAndTheCount) {
  // The limits are set before reopen so that the store opened there works with them.
  sampleMaxAge_ = 100s;
  sampleMaxPerDevice_ = 3;
  reopen({});
  enrolled("old");
  enrolled("busy");
  enrolled("quiet");
  protocol::Acknowledgement ack;
  // "old": two samples that age out, then one that does not.
  ASSERT_TRUE(store_->sample("old", telemetry(1), ack).ok());
  ASSERT_TRUE(store_->sample("old", telemetry(2), ack).ok());
  advance(60s);
  ASSERT_TRUE(store_->sample("old", telemetry(3), ack).ok());
  // "busy": six recent samples, three over the count.
  for (uint64_t seq = 1; seq <= 6; ++seq)
    ASSERT_TRUE(store_->sample("busy", telemetry(seq), ack).ok());
  // "quiet": within both limits.
  ASSERT_TRUE(store_->sample("quiet", telemetry(1), ack).ok());
  advance(41s);  // the first two of "old" are now 101 s old

  PurgeCounts n;
  ASSERT_TRUE(store_->purgeSamples(n).ok());
  // Two from "old" by age and three from "busy" by count. The third sample of "old" is 41 seconds
  // old and stays.
  EXPECT_EQ(n.samples, 2 + 3);
  const struct {
    const char* device;
    std::vector<int64_t> sequences;  // newest first
  } want[] = {{"old", {3}}, {"busy", {6, 5, 4}}, {"quiet", {1}}};
  for (const auto& w : want) {
    std::vector<StoredSample> kept;
    ASSERT_TRUE(store_->samples(w.device, 100, kept).ok());
    std::vector<int64_t> seqs;
    for (const auto& k : kept) seqs.push_back(k.sequence);
    EXPECT_EQ(seqs, w.sequences) << w.device;
  }
  // n still holds 5 from the first purge, so the zero below also shows that the call sets the
  // count and does not add to it.
  ASSERT_TRUE(store_->purgeSamples(n).ok());  // nothing more to do
  EXPECT_EQ(n.samples, 0);
}

TEST_P(StoreTest, RetentionPurgesMoreThanOneBatch) {
  // More rows than one purge transaction deletes; without limits nothing goes.
  enrolled("dev");
  // 8 × 150 makes 1200 rows. The sequences t * 1000 + i never meet, as i stays at or below 150, so
  // all of them are stored.
  constexpr int kThreads = 8, kEach = 150;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 1; i <= kEach; ++i) {
        protocol::Acknowledgement ack;
        EXPECT_TRUE(
            store_->sample("dev", telemetry(static_cast<uint64_t>(t * 1000 + i)), ack).ok());
      }
    });
  }
  for (auto& t : ts) t.join();
  PurgeCounts n;
  ASSERT_TRUE(store_->purgeSamples(n).ok());
  EXPECT_EQ(n.samples, 0);

  sampleMaxPerDevice_ = 10;
  reopen({});
  ASSERT_TRUE(store_->purgeSamples(n).ok());
  // All but the newest ten go, 1190 rows in one call: purgeSamples must carry on from batch to
  // batch until nothing is over the limit.
  EXPECT_EQ(n.samples, kThreads * kEach - 10);
  std::vector<StoredSample> kept;
  ASSERT_TRUE(store_->samples("dev", 1000, kept).ok());
  ASSERT_EQ(kept.size(), 10u);
}

TEST_P(StoreTest, PeersAreTheUnrevokedDevicesInIdOrder) {
  std::vector<protocol::Device> peers;
  ASSERT_TRUE(store_->peers(peers).ok());
  EXPECT_TRUE(peers.empty());
  // Enrolled out of order and in mixed case. By bytes "B" (0x42) comes before "a" (0x61), where a
  // language-aware collation would put it between "a" and "m"; both engines have to agree on the
  // byte order.
  for (const char* id : {"m", "B", "a", "z"}) enrolled(id);
  ASSERT_TRUE(store_->revoke("z").ok());
  ASSERT_TRUE(store_->peers(peers).ok());
  std::vector<std::string> ids;
  for (const auto& p : peers) ids.push_back(p.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "m"}));  // byte order
  // Unlike peers, devices also lists the revoked one.
  std::vector<protocol::Device> all;
  ASSERT_TRUE(store_->devices(all).ok());
  EXPECT_EQ(all.size(), 4u);
}

TEST_P(StoreTest, PurgeDropsOnlyWhatHasExpired) {
  enrolled("dev-p");
  CodeOptions shortLived;
  shortLived.ttl = 30s;
  // The code itself is not needed, only its row, which expires below.
  code(shortLived);
  const std::string longCode = code();
  ASSERT_TRUE(store_->challenge(challengeFor("dev-p", "short", 10s)).ok());
  const protocol::Challenge longer = challengeFor("dev-p", "long", 120s);
  ASSERT_TRUE(store_->challenge(longer).ok());

  // Lands exactly on the expiry of the short code and past that of the ten-second challenge.
  advance(30s);
  PurgeCounts n;
  ASSERT_TRUE(store_->purge(n).ok());
  EXPECT_EQ(n.challenges, 1);
  // The code that enrolled dev-p is used but has not expired, and it is not counted: expiry
  // decides what goes, not use.
  EXPECT_EQ(n.codes, 1);
  EXPECT_TRUE(store_->consume(longer).ok());
  protocol::Device d;
  EXPECT_TRUE(store_->enroll(enrollment(longCode, "dev-q"), d).ok());
}

TEST_P(StoreTest, CodesAreUrlSafeRandomAndStoredOnlyAsDigests) {
  const std::string a = code(), b = code();
  // 32 bytes are 256 bits, which at six bits a character take 43 characters of base64 without
  // padding.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  for (char ch : a) {
    EXPECT_TRUE(isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_') << a;
  }
  store_.reset();  // close, so the whole database is in its files
  std::string bytes;
  if (GetParam() == Engine::SQLite) {
    // The log is read too, in case rows are still in it. If closing the store has removed it, the
    // stream fails to open and adds nothing.
    for (const char* f : {"registry.db", "registry.db-wal"}) {
      std::ifstream in(dir_.file(f), std::ios::binary);
      bytes.append(std::istreambuf_iterator<char>(in), {});
    }
  } else {
    bytes = codesTableText();
  }
  // With nothing read, the two searches below would pass without having checked anything.
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find(a), std::string::npos);
  EXPECT_EQ(bytes.find(b), std::string::npos);
}

}  // namespace
}  // namespace qx::registry

namespace qx::registry {
namespace {

// The audit trail holds each change with who made it, never the code itself,
// and only changes that happened: a second revoke or a refused one adds
// nothing.
TEST_P(StoreTest, AuditTrailRecordsEachChangeWithItsActor) {
  CodeOptions o;
  o.siteID = "s-1";
  // The quotes test that the detail, which is JSON, escapes what it is given.
  o.siteName = "North \"yard\"";
  o.by = {"alice", "command line"};
  std::string made;
  Time expires;
  AuditEvent created;
  ASSERT_TRUE(store_->createCode(o, made, expires, &created).ok());
  protocol::Device d;
  ASSERT_TRUE(store_->enroll(enrollment(made, "dev-a"), d).ok());
  advance(1h);
  AuditEvent revoked, again;
  ASSERT_TRUE(store_->revoke("dev-a", {"root (sudo: bob)", "command line"}, &revoked).ok());
  ASSERT_TRUE(store_->revoke("dev-a", {"carol", "command line"}, &again).ok());
  // The second revoke changed nothing, so no event was written and the id stays at zero.
  EXPECT_EQ(again.id, 0);
  EXPECT_EQ(store_->revoke("nobody", {"carol", "command line"}), Error(codes::kDeviceNotFound));

  std::vector<AuditEvent> all;
  ASSERT_TRUE(store_->auditEvents(Time(), all).ok());
  // The creation of the code and the first revoke. Enrolling adds no event, and neither do the
  // repeated and the refused revoke.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, created.id);
  EXPECT_EQ(all[0].actor, "alice");
  EXPECT_EQ(all[0].source, "command line");
  EXPECT_EQ(all[0].action, "code.create");
  EXPECT_TRUE(all[0].target.starts_with("code:")) << all[0].target;
  // "code:" is five characters, followed by twelve that stand for the code.
  EXPECT_EQ(all[0].target.size(), 17u);
  EXPECT_EQ(all[0].detail,
            "{\"site_id\":\"s-1\",\"site_name\":\"North \\\"yard\\\"\",\"enterprise_id\":\"\","
            "\"enterprise_name\":\"\",\"expires\":\"2023-11-15T22:13:20Z\"}");
  EXPECT_TRUE(all[0].at.sameInstant(Time::fromUnix(0, 0).add(kStart)));
  EXPECT_EQ(all[1].id, revoked.id);
  EXPECT_GT(all[1].id, all[0].id);
  EXPECT_EQ(all[1].actor, "root (sudo: bob)");
  EXPECT_EQ(all[1].action, "device.revoke");
  EXPECT_EQ(all[1].target, "dev-a");
  EXPECT_TRUE(all[1].at.sameInstant(Time::fromUnix(0, 0).add(kStart + 1h)));
  // The target must not contain even the first eight characters of the code, so those twelve
  // cannot simply be its beginning.
  for (const AuditEvent& e : all) {
    EXPECT_EQ(e.detail.find(made), std::string::npos);
    EXPECT_EQ(e.target.find(made.substr(0, 8)), std::string::npos);
  }

  // since keeps the rows at or after it.
  ASSERT_TRUE(store_->auditEvents(Time::fromUnix(0, 0).add(kStart + 1h), all).ok());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].action, "device.revoke");
  ASSERT_TRUE(store_->auditEvents(Time::fromUnix(0, 0).add(kStart + 2h), all).ok());
  EXPECT_TRUE(all.empty());

  // Purges, however late, leave the trail alone.
  advance(24h * 365);
  // A year on, the code has long expired, and both purges run over a database whose trail must
  // keep its two rows.
  PurgeCounts n;
  ASSERT_TRUE(store_->purge(n).ok());
  ASSERT_TRUE(store_->purgeSamples(n).ok());
  ASSERT_TRUE(store_->auditEvents(Time(), all).ok());
  EXPECT_EQ(all.size(), 2u);
}

// Whoever holds a connection cannot rewrite or delete an audit row, and a
// change whose audit row cannot be written does not happen.
TEST_P(StoreTest, AuditRowsAreAppendOnlyAndWrittenWithTheChange) {
  enrolled("dev-b");
  ASSERT_TRUE(store_->revoke("dev-b", {"alice", "command line"}).ok());
  // A connection of its own, beside the store, so the refusals come from the database and do not
  // depend on the store's code.
  std::unique_ptr<Conn> c;
  const bool pg = GetParam() == Engine::Postgres;
  ASSERT_TRUE((pg ? openPostgres(db_, c) : openSQLite(db_, 5s, c)).ok());
  std::vector<std::string_view> changes = {"UPDATE audit_events SET actor = 'mallory'",
                                           "DELETE FROM audit_events"};
  // Postgres does not fire row triggers on TRUNCATE, so it needs a guard of its own there. SQLite
  // has no such statement.
  if (pg) changes.push_back("TRUNCATE audit_events");
  for (std::string_view sql : changes) {
    // An Error converts to true when it holds a failure, so this expects the statement to be
    // refused.
    EXPECT_TRUE(c->script(sql)) << sql;
    EXPECT_NE(c->message().find("append-only"), std::string::npos) << c->message();
  }
  std::vector<AuditEvent> all;
  ASSERT_TRUE(store_->auditEvents(Time(), all).ok());
  ASSERT_EQ(all.size(), 2u);  // the code and the revoke
  EXPECT_EQ(all[1].actor, "alice");

  // An audit table that refuses rows: the code is not made either.
  ASSERT_TRUE(c->script(pg ? "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                             "$$ BEGIN RAISE EXCEPTION 'refused'; END $$; "
                             "CREATE TRIGGER refuse BEFORE INSERT ON audit_events "
                             "FOR EACH ROW EXECUTE FUNCTION refuse()"
                           : "CREATE TRIGGER refuse BEFORE INSERT ON audit_events "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .ok())
      << c->message();
  // The trigger now fails each insert into the trail. The counts around the call show whether
  // createCode took its own row back along with the failed event.
  StoreStatus before, after;
  ASSERT_TRUE(store_->status(before).ok());
  std::string made;
  Time expires;
  EXPECT_EQ(store_->createCode({}, made, expires), Error(codes::kUnavailable));
  ASSERT_TRUE(store_->status(after).ok());
  EXPECT_EQ(after.unusedCodes, before.unusedCodes);
}

TEST_P(StoreTest, StatusCountsTheDatabase) {
  StoreStatus s;
  ASSERT_TRUE(store_->status(s).ok());
  // The expected version is read from the embedded schema, so a new migration needs no change
  // here. The fixed lower bound catches a list that has come out too short.
  std::vector<Migration> migrations;
  ASSERT_TRUE(parseMigrations(embeddedSchema(), migrations).ok());
  EXPECT_EQ(s.version, migrations.back().version);  // the newest, on either engine
  EXPECT_GE(s.version, 7);
  EXPECT_EQ(s.devices, 0);
  EXPECT_FALSE(s.anySample);

  enrolled("dev-1");
  enrolled("dev-2");
  code();  // unused
  CodeOptions shortLived;
  shortLived.ttl = 1min;
  code(shortLived);  // expires below
  ASSERT_TRUE(store_->revoke("dev-2").ok());
  protocol::Acknowledgement ack;
  ASSERT_TRUE(store_->sample("dev-1", telemetry(1), ack).ok());
  advance(2min);
  ASSERT_TRUE(store_->sample("dev-1", telemetry(2), ack).ok());

  ASSERT_TRUE(store_->status(s).ok());
  EXPECT_EQ(s.devices, 2);
  EXPECT_EQ(s.revoked, 1);
  // Four codes exist: two were used for the devices, one has run out after a minute, and one is
  // left.
  EXPECT_EQ(s.unusedCodes, 1);
  EXPECT_EQ(s.samples, 2);
  ASSERT_TRUE(s.anySample);
  // The time of the last sample is the reading of the test's clock when the second one was sent,
  // two minutes after the start.
  EXPECT_TRUE(s.lastSample.sameInstant(Time::fromUnix(0, 0).add(kStart + 2min)));
}

}  // namespace
}  // namespace qx::registry
