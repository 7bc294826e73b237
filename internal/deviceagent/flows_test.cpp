/*
 * Plays the device flows against a TestHub whose routes each test scripts, then checks both what
 * the hub received and what the flow left in State. The helpers build a matching set: device makes
 * an identity, leaseFor a lease that fits it, data and refusal the two envelopes a hub can answer
 * with, and clientFor a client aimed at the test hub. The signing tests need no hub and verify
 * signatures directly. Refusal cases start from an acceptable answer and spoil it, so that the
 * error can be traced to the change.
 */
#include "internal/deviceagent/flows.h"

#include <gtest/gtest.h>

#include "internal/connectprotocol/protocol/lease.h"
#include "internal/connectprotocol/protocol/signing.h"
#include "internal/deviceagent/miners.h"
#include "internal/deviceagent/testing/test_hub.h"
#include "internal/platform/base64/base64.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/json/json.h"

namespace qx::agent {
namespace {

using testing::Answer;
using testing::Seen;
using testing::TestHub;

// 26 letters, 10 digits and 7 capitals make 43 characters. The last one, "G", matters to the
// signing test, which flips its lowest bit.
constexpr std::string_view kCode = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";

// Each call generates new keys, so two calls give two different devices; the foreign key case
// below depends on that. EXPECT is used because ASSERT cannot return from a function that has a
// result.
State device(std::string_view name = "rig 1") {
  State s;
  EXPECT_FALSE(newDeviceState("", name, "http://127.0.0.1:9081", s));
  return s;
}

// Routes is set to an empty list, which is not the same as leaving the optional unset.
protocol::NetworkSnapshot lanSnapshot() {
  protocol::NetworkSnapshot s;
  s.Addresses = std::vector<std::string>{"192.168.1.10/24"};
  s.Routes = std::vector<routing::Route>{};
  return s;
}

// The lease a hub would answer for state, valid under the hub's own rules.
protocol::Lease leaseFor(const State& s, const std::string& hash) {
  // Identity and keys are copied from the state because enroll refuses a lease that carries
  // another device's. hash must be the fingerprint of the snapshot being enrolled; the restore and
  // session tests pass an empty one.
  protocol::Lease l;
  l.Device.ID = s.DeviceID;
  l.Device.Name = s.Name;
  l.Device.PublicKey = s.PublicKey;
  l.Device.AWGPublicKey = s.TunnelPublicKey;
  l.Device.Address = "10.240.0.2";
  l.Device.Exchange = "10.240.0.1";
  l.GatewayKey = base64::encodeStd(std::string(32, 'g'));
  l.Endpoint = "203.0.113.10:20580";
  l.APIPort = 9081;
  l.SnapshotHash = hash;
  return l;
}

template <class T>
std::string data(const T& v) {
  // encode has to append to out, not replace it, for the opening of the envelope to survive.
  std::string out = "{\"data\":";
  EXPECT_FALSE(json::encode(v, out));
  return out + "}\n";
}

// The code is pasted in without escaping, so it must hold no quote or backslash.
std::string refusal(std::string_view code) {
  return "{\"error\":{\"code\":\"" + std::string(code) + "\"}}\n";
}

// HubClient can be neither copied nor moved, so it has to be built in the return statement itself;
// a named local would not compile. The 3 second limit keeps a silent hub from stalling the run.
HubClient clientFor(const TestHub& hub) {
  HubURL url;
  EXPECT_FALSE(parseHubURL(hub.url(), url));
  ClientOptions o;
  o.timeout = std::chrono::milliseconds(3000);
  return HubClient(url, o);
}

// The hub rebuilds what the device signed from the record it decodes; the
// agent's enrollment must verify there, names with characters the writer
// escapes included, and must stop verifying when any signed member changes.
TEST(Signing, EnrollmentVerifiesAsTheHubChecksIt) {
  const State s = device("Rig <A&B> \xc3\xa9");
  protocol::Enrollment e;
  ASSERT_FALSE(buildEnrollment(s, kCode, lanSnapshot(), e));
  // Through the wire form, as the hub sees it.
  std::string text;
  ASSERT_FALSE(json::encode(e, text));
  protocol::Enrollment received;
  ASSERT_FALSE(json::decode(text, received, json::Mode::Strict));
  EXPECT_TRUE(protocol::Verify(received));

  // Both changes start from a copy of the record that verified, so one member differs at a time.
  // Flipping the lowest bit turns the code's last "G" into "F", which keeps its length and leaves
  // it a plain letter.
  protocol::Enrollment changed = received;
  changed.Networks.Addresses->push_back("10.0.0.1/8");
  EXPECT_FALSE(protocol::Verify(changed));
  changed = received;
  changed.Code.back() ^= 1;
  EXPECT_FALSE(protocol::Verify(changed));
}

TEST(Signing, ChallengeAnswerVerifiesWithTheRegisteredKey) {
  const State s = device();
  protocol::Challenge c;
  c.Purpose = "session";
  c.DeviceID = s.DeviceID;
  c.Nonce = "n0nce-_";
  // An offset and a fraction are used on purpose: this is the instant 03:04:05.5 in UTC, so the
  // signing bytes are tried on more than whole UTC seconds.
  ASSERT_TRUE(parseRFC3339("2025-01-02T05:04:05.500+02:00", c.Expires));
  protocol::Authentication a;
  ASSERT_FALSE(signChallenge(s, c, a));
  std::array<uint8_t, 32> key;
  std::array<uint8_t, 64> sig;
  ASSERT_TRUE(base64::decodeStdExact(s.PublicKey, key));
  ASSERT_TRUE(base64::decodeStdExact(a.Signature, sig));
  // Verified over the challenge inside the answer, which is what a hub receives. The longer nonce
  // afterwards must fail with the same signature, showing that the nonce is covered by it.
  EXPECT_TRUE(crypto::ed25519Verify(key, protocol::SigningBytes(a.Challenge), sig));
  c.Nonce += "x";
  EXPECT_FALSE(crypto::ed25519Verify(key, protocol::SigningBytes(c), sig));
}

TEST(Flows, EnrollSendsAVerifiableEnrollmentAndKeepsTheLease) {
  TestHub hub;
  State s = device();
  const protocol::NetworkSnapshot snap = lanSnapshot();
  protocol::Lease want = leaseFor(s, protocol::Fingerprint(snap));
  want.Device.ID = "registry-id-7";  // the registry's id wins
  hub.on("/bootstrap/enroll", 200, data(want));
  HubClient c = clientFor(hub);
  // An old sequence and session are planted so that the checks below see enroll clear them; a new
  // state would pass without any clearing.
  s.Sequence = 12;
  s.Session = protocol::Session{"old", Time::now()};
  protocol::Lease got;
  ASSERT_FALSE(enroll(c, s, kCode, snap, got));
  EXPECT_EQ(got, want);
  EXPECT_EQ(s.Lease, want);
  EXPECT_EQ(s.DeviceID, "registry-id-7");
  EXPECT_EQ(s.SnapshotHash, protocol::Fingerprint(snap));
  EXPECT_FALSE(s.Session);
  EXPECT_EQ(s.Sequence, 0u);

  const auto seen = hub.seen();
  ASSERT_EQ(seen.size(), 1u);
  protocol::Enrollment sent;
  ASSERT_FALSE(json::decode(seen[0].body, sent, json::Mode::Strict));
  EXPECT_TRUE(protocol::Verify(sent));
  EXPECT_EQ(sent.Code, kCode);
  EXPECT_TRUE(seen[0].gatewayKey.empty());  // bootstrap needs no gateway
}

TEST(Flows, EnrollRefusesALeaseThatIsNotThisDevicesOrNotUsable) {
  // The cases share one device and fingerprint, so an unchanged lease would be accepted and only
  // the case's own change can cause the refusal.
  const State base = device();
  const protocol::NetworkSnapshot snap = lanSnapshot();
  const std::string hash = protocol::Fingerprint(snap);
  struct Case {
    std::string name;
    std::function<void(protocol::Lease&)> change;
    std::string want;
  };
  // A mismatch with the device or snapshot is reported as a sentence, while a lease that fails
  // validation gives the agent's own code; want is the part of the text that tells them apart.
  const Case cases[] = {
      {"foreign key", [&](protocol::Lease& l) { l.Device.PublicKey = device().PublicKey; },
       "not this device"},
      {"other snapshot", [](protocol::Lease& l) { l.SnapshotHash = std::string(64, '0'); },
       "another network snapshot"},
      {"endpoint on loopback", [](protocol::Lease& l) { l.Endpoint = "127.0.0.1:20580"; },
       std::string(kLeaseUnusable)},
      {"revoked", [](protocol::Lease& l) { l.Device.Revoked = true; }, std::string(kLeaseUnusable)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TestHub hub;
    protocol::Lease l = leaseFor(base, hash);
    k.change(l);
    hub.on("/bootstrap/enroll", 200, data(l));
    HubClient c = clientFor(hub);
    // A fresh copy for each case, so that a lease kept by mistake in one cannot affect the next.
    State s = base;
    protocol::Lease got;
    const Error err = enroll(c, s, kCode, snap, got);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find(k.want), std::string::npos) << err.text();
    EXPECT_FALSE(s.Lease);  // nothing kept from a lease that is not used
  }
}

TEST(Flows, AnswersThatAreNotDataBecomeCodesOrSentences) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;
    std::string key;  // as the load and simulate reports count it
  };
  // want is searched for in the error text, but key must match failureKey exactly. An empty object
  // with status 500 gives a text naming the status, counted as "status 500". A list where a lease
  // belongs arrives with 200 and yields neither code nor status, so it falls through to
  // "transport".
  const Case cases[] = {
      {"refusal", 400, refusal("CONNECT_ENROLLMENT_CODE_USED"), "CONNECT_ENROLLMENT_CODE_USED",
       "CONNECT_ENROLLMENT_CODE_USED"},
      {"refusal with 200", 200, refusal("CONNECT_X"), "CONNECT_X", "CONNECT_X"},
      {"router 404", 404, "404 page not found\n", "device configuration", "status 404"},
      {"status without code", 500, "{}", "status 500 and no error code", "status 500"},
      {"data of the wrong kind", 200, "{\"data\":[1]}", "is not a lease", "transport"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TestHub hub;
    hub.on("/bootstrap/enroll", k.status, k.body);
    HubClient c = clientFor(hub);
    State s = device();
    protocol::Lease got;
    const Error err = enroll(c, s, kCode, lanSnapshot(), got);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find(k.want), std::string::npos) << err.text();
    EXPECT_EQ(failureKey(err.text()), k.key) << err.text();
  }
}

// Restore and session: the agent asks for a challenge, signs only a
// challenge for the purpose and device it asked about, and on the exchange
// routes stands in for the gateway with the key and its tunnel address.
TEST(Flows, SessionStandsInForTheGatewayAndSignsTheChallenge) {
  TestHub hub;
  State s = device();
  // The lease must be there before a session is opened, since its address is what the agent sends
  // as its peer.
  s.Lease = leaseFor(s, "");
  protocol::Challenge ch{"session", s.DeviceID, "nonce",
                         Time::now().utc().add(std::chrono::minutes(1))};
  hub.on("/exchange/challenge", 200, data(ch));
  // This handler checks the proof as a hub would and hands out the token only if the signature
  // verifies under the device's key, so a successful openSession also proves the signature.
  hub.on("/exchange/session", [&](const Seen& seen) {
    protocol::Authentication a;
    if (json::decode(seen.body, a, json::Mode::Strict)) return Answer{400, refusal("BAD_REQUEST")};
    std::array<uint8_t, 32> key;
    std::array<uint8_t, 64> sig;
    if (!base64::decodeStdExact(s.PublicKey, key) || !base64::decodeStdExact(a.Signature, sig) ||
        !crypto::ed25519Verify(key, protocol::SigningBytes(a.Challenge), sig))
      return Answer{403, refusal("CONNECT_PROOF_INVALID")};
    return Answer{200, data(protocol::Session{"tok-1", ch.Expires})};
  });
  HubClient c = clientFor(hub);
  protocol::Session got;
  ASSERT_FALSE(openSession(c, s, Gateway{"gw-secret"}, got)) << "";
  EXPECT_EQ(got.Token, "tok-1");
  ASSERT_TRUE(s.Session);
  EXPECT_EQ(s.Session->Token, "tok-1");
  // Covers the challenge request as well as the session request; both must carry the gateway key
  // and the leased address.
  for (const Seen& seen : hub.seen()) {
    EXPECT_EQ(seen.gatewayKey, "gw-secret");
    EXPECT_EQ(seen.peer, "10.240.0.2");
  }
}

TEST(Flows, ChallengesForAnotherPurposeOrDeviceAreNotSigned) {
  State s = device();
  s.Lease = leaseFor(s, "");
  const Time later = Time::now().utc().add(std::chrono::minutes(1));
  // Each challenge is wrong in one respect only: the first has the right device but the wrong
  // purpose, the second the right purpose but another device.
  for (const protocol::Challenge& ch :
       {protocol::Challenge{"session", s.DeviceID, "n", later},
        protocol::Challenge{"restore", "someone-else", "n", later}}) {
    TestHub hub;
    hub.on("/bootstrap/challenge", 200, data(ch));
    // The restore route would answer with a good lease, so an agent that signed anyway would
    // succeed and be caught by both checks.
    hub.on("/bootstrap/restore", 200, data(leaseFor(s, "")));
    HubClient c = clientFor(hub);
    protocol::Lease got;
    EXPECT_TRUE(restore(c, s, got));
    EXPECT_EQ(hub.seen().size(), 1u);  // the proof was never sent
  }
}

TEST(Flows, RestoreKeepsTheFreshLease) {
  TestHub hub;
  State s = device();
  s.Lease = leaseFor(s, "");
  // The held lease ends in .9 and the fresh one in .2, so the final check can tell whether the
  // lease was replaced.
  s.Lease->Device.Address = "10.240.0.9";
  hub.on("/bootstrap/challenge", 200,
         data(protocol::Challenge{"restore", s.DeviceID, "n",
                                  Time::now().utc().add(std::chrono::minutes(1))}));
  protocol::Lease fresh = leaseFor(s, "");
  hub.on("/bootstrap/restore", 200, data(fresh));
  HubClient c = clientFor(hub);
  protocol::Lease got;
  ASSERT_FALSE(restore(c, s, got));
  EXPECT_EQ(s.Lease->Device.Address, "10.240.0.2");
}

TEST(Flows, SampleCarriesTheTokenAndDropsItOnceRefused) {
  TestHub hub;
  State s = device();
  s.Lease = leaseFor(s, "");
  s.Session = protocol::Session{"tok-1", Time::now().utc().add(std::chrono::minutes(1))};
  // The first sample is acknowledged and every later one refused, which takes one token through
  // both outcomes.
  int calls = 0;
  hub.on("/exchange/sample", [&](const Seen& seen) {
    if (++calls == 1) return Answer{200, data(protocol::Acknowledgement{5})};
    return Answer{401, refusal("CONNECT_SESSION_REQUIRED")};
  });
  HubClient c = clientFor(hub);
  const Time at = Time::now().utc();
  protocol::Acknowledgement ack;
  ASSERT_FALSE(sendSample(c, s, Gateway{"gw"}, makeSample(5, at, syntheticMiners(2, 5, at)), ack));
  EXPECT_EQ(ack.Sequence, 5u);
  EXPECT_EQ(s.Sequence, 5u);
  const Seen first = hub.seen().at(0);
  EXPECT_EQ(first.authorization, "Bearer tok-1");
  EXPECT_EQ(first.peer, "10.240.0.2");
  protocol::Telemetry sent;
  ASSERT_FALSE(json::decode(first.body, sent, json::Mode::Strict));
  EXPECT_EQ(sent.Sequence, 5u);
  // Miners is optional and must be known to be set before it is dereferenced.
  ASSERT_TRUE(sent.Miners);
  EXPECT_EQ(sent.Miners->size(), 2u);

  // The text is compared whole, because a hub's refusal has to come back as the bare code with no
  // sentence around it.
  EXPECT_EQ(sendSample(c, s, Gateway{"gw"}, makeSample(6, at, {}), ack).text(),
            "CONNECT_SESSION_REQUIRED");
  EXPECT_FALSE(s.Session);
  EXPECT_EQ(s.Sequence, 5u);  // not acknowledged, not counted
}

}  // namespace
}  // namespace qx::agent
