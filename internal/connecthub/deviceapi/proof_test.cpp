/*
 * Sends challenge and proof requests through the API against a scripted registry and a clock set
 * by hand, and compares whole answers as well as the calls the registry received. The fixture's
 * constructor scripts replies that let a request succeed, and a test overrides the one it is
 * about. Proof tests build their challenge locally and sign it with the test device, so they
 * needn't ask the API for one first. The number of consume calls is checked along with the answer,
 * because a proof refused earlier must leave its challenge unused, while a failure to issue the
 * session comes after it has been spent.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/connecthub/deviceapi/branches.h"
#include "internal/connecthub/deviceapi/testing/fixture.h"
#include "internal/connectprotocol/protocol/protocol.h"
#include "internal/platform/json/json.h"

namespace qx::devices {
namespace {

using test::FakeResponse;
using namespace std::chrono_literals;

// The helpers make a valid challenge and a signed body, so that a refusal test can spoil one thing
// and leave the rest correct.
class ProofTest : public ::testing::Test, public test::FlowFixture {
 protected:
  ProofTest() {
    registry->answer("device", deviceJSON());
    registry->answer("challenge", "null");
    // proof decodes this reply and ignores it, so its odd shape checks that any JSON value will
    // do.
    registry->answer("consume", R"({"whatever":[1,2]})");
  }

  // A challenge as the hub would issue it now, unless changed.
  protocol::Challenge challengeFor(const std::string& purpose) {
    protocol::Challenge c;
    c.Purpose = purpose;
    c.DeviceID = "dev-1";
    c.Nonce = randomToken();
    // 60 seconds is the furthest expiry that proof accepts, so a test that moves the expiry later
    // gets a refusal.
    c.Expires = clock.now.add(60s).utc();
    return c;
  }
  // The body of a proof of c, signed by the test device unless sig is given.
  std::string proofBody(const protocol::Challenge& c, std::optional<std::string> sig = {}) {
    // Tests for presence and not for content, so a caller can also pass an empty or malformed
    // signature and have it sent as it is.
    protocol::Authentication a{c, sig ? *sig : device.sign(protocol::SigningBytes(c))};
    std::string out;
    EXPECT_TRUE(json::encode(a, out).ok());
    return out;
  }
  // The data of a successful answer.
  template <class T>
  static T dataIn(const FakeResponse& w) {
    // Strict, so a member that T doesn't know also fails the test.
    dataEnvelope<T> e;
    EXPECT_TRUE(json::decode(w.body, e, json::Mode::Strict).ok()) << w.body;
    return e.data;
  }
  static protocol::Challenge challengeIn(const FakeResponse& w) {
    return dataIn<protocol::Challenge>(w);
  }
  int calls(const std::string& action) const {
    int n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& a : registry->actions()) n += a == action;
    return n;
  }
};

TEST_F(ProofTest, ChallengeNamesTheRegistrysDeviceAndExpiresInSixtySeconds) {
  // The registry maps the text the device sent to its own record.
  registry->answer("device", deviceJSON(kDeviceAddr, false, "dev-canonical"));
  // The seconds stand for 03:04:05 UTC on 2 January 2025, to which half a second and an offset of
  // one hour are added. The answer must read 03:05:05.5Z: 60 seconds later, the fraction kept and
  // the offset turned into UTC.
  clock.now = Time::fromUnix(1735787045, 500000000, 3600);  // a clock at +01:00
  const FakeResponse w = post("/bootstrap/challenge", R"({"device_id":"DEV-alias"})");
  ASSERT_EQ(w.status, 200) << w.body;
  const protocol::Challenge c = challengeIn(w);
  EXPECT_EQ(c.Purpose, "restore");
  EXPECT_EQ(c.DeviceID, "dev-canonical");
  EXPECT_EQ(c.Nonce.size(), 43u);
  // Compares the text and not just the decoded values, so the order of the members and the form of
  // the time are fixed too.
  EXPECT_EQ(w.body, R"({"data":{"purpose":"restore","device_id":"dev-canonical","nonce":")" +
                        c.Nonce + R"(","expires":"2025-01-02T03:05:05.5Z"}})" + "\n");
  const auto sent = registry->calls();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].action, "device");
  // The lookup gets the text as the device sent it, while the challenge carries the id from the
  // record that came back.
  EXPECT_EQ(sent[0].input, R"({"device_id":"DEV-alias"})");
  EXPECT_EQ(sent[1].action, "challenge");
  // The registry stores exactly what the device receives.
  EXPECT_EQ("{\"data\":" + sent[1].input + "}\n", w.body);
}

TEST_F(ProofTest, ExchangeChallengeIsForSessionsAndComesFromTheDevicesAddress) {
  // The last argument is the peer address sent with the request. It equals the address in the
  // registry's record, as this path requires.
  const FakeResponse w = post("/exchange/challenge", R"({"device_id":"dev-1"})", kDeviceAddr);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(challengeIn(w).Purpose, "session");
  // Bootstrap paths do not look at the peer header.
  EXPECT_EQ(post("/bootstrap/challenge", R"({"device_id":"dev-1"})").status, 200);
}

TEST_F(ProofTest, ChallengeRefusals) {
  // A failed device lookup is answered as a revoked device, even when the registry couldn't be
  // reached. A failure to register the challenge goes by its code: RESPONSE_INVALID gives 503 and
  // TOO_MANY gives 400. Addresses are compared as text, so FD00:0::2 isn't taken for fd00::2.
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    std::optional<std::string> peer;
    std::function<void()> script;
    int status;
    const char* code;
  } cases[] = {
      {"not one object", "/bootstrap/challenge", "[]", {}, [] {}, 400, "BAD_REQUEST"},
      {"unknown member",
       "/bootstrap/challenge",
       R"({"device_id":"dev-1","x":1})",
       {},
       [] {},
       400,
       "BAD_REQUEST"},
      {"unknown device",
       "/bootstrap/challenge",
       R"({"device_id":"nope"})",
       {},
       [&] { registry->fail("device", "CONNECT_DEVICE_NOT_FOUND"); },
       403,
       "CONNECT_DEVICE_REVOKED"},
      {"unreachable registry", "/exchange/challenge", R"({"device_id":"dev-1"})", kDeviceAddr,
       [&] { registry->fail("device", "CONNECT_REGISTRY_UNAVAILABLE"); }, 403,
       "CONNECT_DEVICE_REVOKED"},
      {"revoked",
       "/bootstrap/challenge",
       R"({"device_id":"dev-1"})",
       {},
       [&] { registry->answer("device", deviceJSON(kDeviceAddr, true)); },
       403,
       "CONNECT_DEVICE_REVOKED"},
      {"another device's address", "/exchange/challenge", R"({"device_id":"dev-1"})", "10.240.0.3",
       [] {}, 403, "FORBIDDEN"},
      {"address written otherwise", "/exchange/challenge", R"({"device_id":"dev-1"})", "FD00:0::2",
       [&] { registry->answer("device", deviceJSON("fd00::2")); }, 403, "FORBIDDEN"},
      {"registration refused",
       "/bootstrap/challenge",
       R"({"device_id":"dev-1"})",
       {},
       [&] { registry->fail("challenge", "CONNECT_REGISTRY_RESPONSE_INVALID"); },
       503,
       "CONNECT_REGISTRY_RESPONSE_INVALID"},
      {"registration rejected",
       "/bootstrap/challenge",
       R"({"device_id":"dev-1"})",
       {},
       [&] { registry->fail("challenge", "CONNECT_TOO_MANY"); },
       400,
       "CONNECT_TOO_MANY"},
  };
  for (const auto& c : cases) {
    // The registry is shared by the rows, so the good replies are set again before a row's script
    // overrides one; otherwise a failure would carry over.
    registry->answer("device", deviceJSON());
    registry->answer("challenge", "null");
    c.script();
    const FakeResponse w = post(c.path, c.body, c.peer);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, errorBody(c.code)) << c.name;
  }
}

TEST_F(ProofTest, NullBodyAsksForTheEmptyDeviceID) {
  // null leaves the decoded record at its defaults, and the empty id is still sent to the
  // registry, which decides about it.
  post("/bootstrap/challenge", "null");
  ASSERT_FALSE(registry->calls().empty());
  EXPECT_EQ(registry->calls()[0].input, R"({"device_id":""})");
}

TEST_F(ProofTest, SessionProofGivesAFifteenMinuteToken) {
  const protocol::Challenge c = challengeFor("session");
  const FakeResponse w = post("/exchange/session", proofBody(c), kDeviceAddr);
  ASSERT_EQ(w.status, 200) << w.body;
  const std::string token = dataIn<protocol::Session>(w).Token;
  ASSERT_EQ(token.size(), 43u);
  // The test clock stands at 03:04:05, and 15 minutes later is 03:19:05.
  EXPECT_EQ(w.body, R"({"data":{"token":")" + token +
                        R"(","expires":"2025-01-02T03:19:05Z"}})"
                        "\n");
  // The registry consumed exactly the challenge that was signed.
  const auto sent = registry->calls();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].action, "consume");
  // Encoded from the challenge that was signed, so a member changed or lost on the way to the
  // registry would show.
  std::string challengeJSON;
  ASSERT_TRUE(json::encode(c, challengeJSON).ok());
  EXPECT_EQ(sent[1].input, challengeJSON);
  // The token opens a session for the device's address.
  test::FakeRequest r = test::request("/exchange/sample");
  r.set("Authorization", "Bearer " + token).set(kPeerHeader, kDeviceAddr);
  // Looks the token up the way admission does, with the bearer token and the peer address, to show
  // that the session was stored and not just answered.
  EXPECT_TRUE(test::sync(api->sessions().session(r)).valid);
}

TEST_F(ProofTest, RestoreAnswersAnUnvalidatedLeaseWithoutSnapshotHash) {
  // The restore path builds its lease from the settings as they are, so this endpoint and the
  // empty key below must come back unchanged.
  gatewayEndpoint = "127.0.0.1:1";  // would fail lease validation
  gatewayPublicKey = "";
  make();
  const protocol::Challenge c = challengeFor("restore");
  const FakeResponse w = post("/bootstrap/restore", proofBody(c));
  ASSERT_EQ(w.status, 200) << w.body;
  // The empty snapshot_hash is the empty text that proof passes to lease on this path.
  EXPECT_EQ(w.body, "{\"data\":{\"device\":" + deviceJSON() +
                        R"(,"gateway_key":"","endpoint":"127.0.0.1:1","api_port":9081,)"
                        R"("snapshot_hash":""}})"
                        "\n");
}

TEST_F(ProofTest, ProofRefusals) {
  struct Case {
    const char* name;
    const char* path;
    std::function<std::string()> body;
    std::function<void()> script;
    int status;
    const char* code;
    // Whether the registry was asked to consume the challenge. It is true only for the row in
    // which consume itself fails.
    bool consumed;
  };
  const std::string peer = kDeviceAddr;
  // Returns a function and not a body, so the challenge is made and signed when the row runs. The
  // duration sets the expiry against the test clock: 0 ns is refused because now must lie before
  // the expiry.
  auto signedFor = [this](const char* purpose, std::chrono::nanoseconds expiresIn) {
    return [this, purpose, expiresIn] {
      protocol::Challenge c = challengeFor(purpose);
      c.Expires = clock.now.add(expiresIn).utc();
      return proofBody(c);
    };
  };
  // The challenge is good here and only the signature is replaced, so the row gets as far as the
  // signature check.
  auto withSignature = [this](const std::string& sig) {
    return [this, sig] { return proofBody(challengeFor("session"), sig); };
  };
  // One byte less than an Ed25519 signature, which has 64.
  const std::string sig63 = base64::encodeStd(std::string(63, 'x'));
  // 64 and 65 bytes both encode to 88 base64 characters, so the length of the text can't tell them
  // apart; the decoded size has to be checked.
  const std::string sig65 = base64::encodeStd(std::string(65, 'x'));
  // The rows follow the order of the checks in proof: decoding, purpose and expiry, device, peer
  // address, signature, consumption. A null body decodes to an empty purpose, so it fails as a
  // wrong challenge and not as a bad request.
  const Case cases[] = {
      {"not JSON", "/exchange/session", [] { return std::string("{"); }, [] {}, 400, "BAD_REQUEST",
       false},
      {"expires not RFC 3339", "/exchange/session",
       [] {
         // Written by hand because encoding a challenge can't produce an expiry that isn't a time.
         return std::string(
             R"({"challenge":{"purpose":"session","expires":"tomorrow"},"signature":""})");
       },
       [] {}, 400, "BAD_REQUEST", false},
      {"null body", "/exchange/session", [] { return std::string("null"); }, [] {}, 403,
       "CONNECT_CHALLENGE_INVALID", false},
      {"restore challenge for a session", "/exchange/session", signedFor("restore", 30s), [] {},
       403, "CONNECT_CHALLENGE_INVALID", false},
      {"session challenge for a restore", "/bootstrap/restore", signedFor("session", 30s), [] {},
       403, "CONNECT_CHALLENGE_INVALID", false},
      {"purpose in other letter case", "/exchange/session", signedFor("Session", 30s), [] {}, 403,
       "CONNECT_CHALLENGE_INVALID", false},
      {"expires now", "/exchange/session", signedFor("session", 0ns), [] {}, 403,
       "CONNECT_CHALLENGE_INVALID", false},
      {"expires a nanosecond beyond 60 s", "/exchange/session", signedFor("session", 60s + 1ns),
       [] {}, 403, "CONNECT_CHALLENGE_INVALID", false},
      {"unknown device", "/exchange/session", signedFor("session", 1s),
       [&] { registry->fail("device", "CONNECT_DEVICE_NOT_FOUND"); }, 403, "CONNECT_DEVICE_REVOKED",
       false},
      {"unreachable registry", "/bootstrap/restore", signedFor("restore", 1s),
       [&] { registry->fail("device", "CONNECT_REGISTRY_UNAVAILABLE"); }, 403,
       "CONNECT_DEVICE_REVOKED", false},
      {"revoked", "/exchange/session", signedFor("session", 1s),
       [&] { registry->answer("device", deviceJSON(kDeviceAddr, true)); }, 403,
       "CONNECT_DEVICE_REVOKED", false},
      {"IPv6 peer written otherwise", "/exchange/session", signedFor("session", 1s),
       [&] { registry->answer("device", deviceJSON("2001:db8::2")); }, 403, "FORBIDDEN", false},
      {"63-byte signature", "/exchange/session", withSignature(sig63), [] {}, 403,
       "CONNECT_PROOF_INVALID", false},
      {"65-byte signature", "/exchange/session", withSignature(sig65), [] {}, 403,
       "CONNECT_PROOF_INVALID", false},
      {"signature not base64", "/exchange/session", withSignature("***"), [] {}, 403,
       "CONNECT_PROOF_INVALID", false},
      {"31-byte key", "/exchange/session", signedFor("session", 1s),
       [&] {
         // Swaps the key inside the registry's record, since proof takes the key from there. 31,
         // 32 and 33 bytes all encode to 44 characters, so this key looks right until it is
         // decoded.
         std::string rec = deviceJSON();
         rec.replace(rec.find(device.publicKey), device.publicKey.size(),
                     base64::encodeStd(std::string(31, 'k')));
         registry->answer("device", rec);
       },
       403, "CONNECT_PROOF_INVALID", false},
      {"33-byte key", "/exchange/session", signedFor("session", 1s),
       [&] {
         std::string rec = deviceJSON();
         rec.replace(rec.find(device.publicKey), device.publicKey.size(),
                     base64::encodeStd(std::string(33, 'k')));
         registry->answer("device", rec);
       },
       403, "CONNECT_PROOF_INVALID", false},
      {"another device's key", "/exchange/session",
       [this] {
         // The challenge is intact and the signature well formed, but it was made with a key other
         // than the registered one.
         const protocol::Challenge c = challengeFor("session");
         return proofBody(c, test::TestDevice(9).sign(protocol::SigningBytes(c)));
       },
       [] {}, 403, "CONNECT_PROOF_INVALID", false},
      {"signed over other members", "/exchange/session",
       [this] {
         protocol::Challenge c = challengeFor("session");
         const std::string sig = device.sign(protocol::SigningBytes(c));
         // Changed after signing, so the signature is genuine but covers other bytes than those
         // sent.
         c.Nonce += "x";
         return proofBody(c, sig);
       },
       [] {}, 403, "CONNECT_PROOF_INVALID", false},
      {"consume refused", "/exchange/session", signedFor("session", 1s),
       [&] { registry->fail("consume", "CONNECT_REGISTRY_UNAVAILABLE"); }, 403,
       "CONNECT_CHALLENGE_INVALID", true},
  };
  for (const auto& c : cases) {
    // A new registry for each row, so that the count of consume calls starts at zero. make() must
    // follow to connect the API to it, and the script comes last because it changes the replies of
    // this registry.
    registry = std::make_shared<test::ScriptedRegistry>();
    registry->answer("device", deviceJSON());
    registry->answer("consume", "null");
    make();
    c.script();
    // The peer address goes with the restore rows too, where proof doesn't look at it.
    const FakeResponse w = post(c.path, c.body(), peer);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, errorBody(c.code)) << c.name;
    EXPECT_EQ(calls("consume"), c.consumed ? 1 : 0) << c.name;
  }
}

TEST_F(ProofTest, ChallengeExactlySixtySecondsAheadIsAccepted) {
  protocol::Challenge c = challengeFor("session");
  // The limit itself is allowed: proof refuses an expiry more than 60 seconds ahead, and the row
  // with one nanosecond more shows the other side.
  c.Expires = clock.now.add(60s);
  EXPECT_EQ(post("/exchange/session", proofBody(c), kDeviceAddr).status, 200);
  // The same instant written at another offset signs the same message.
  c.Expires = Time::fromUnix(c.Expires.unixSeconds(), c.Expires.nanos(), -5 * 3600);
  // The same nonce passes twice because the scripted registry answers each consume alike; refusing
  // a used challenge is the real registry's part.
  EXPECT_EQ(post("/exchange/session", proofBody(c), kDeviceAddr).status, 200);
}

TEST_F(ProofTest, FullSessionTableIsReportedAfterTheChallengeIsConsumed) {
  // Fills the table with 65536 sessions that have 900 seconds left, so none has expired to make
  // room for the next one.
  for (int i = 0; i < 65536; ++i) {
    DeviceAPIPeer::store(*api, "t" + std::to_string(i), {"d", "10.240.0.9", clock.now.add(900s)});
  }
  const FakeResponse w = post("/exchange/session", proofBody(challengeFor("session")), kDeviceAddr);
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, errorBody("CONNECT_SESSION_CAPACITY"));
  // The session is issued after consume, so the challenge is spent although no token was given.
  // The device needs a new challenge to try again.
  EXPECT_EQ(calls("consume"), 1);
}

}  // namespace
}  // namespace qx::devices
