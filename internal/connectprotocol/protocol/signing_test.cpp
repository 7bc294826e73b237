/*
 * Pins the exact bytes of challenge and enrollment messages and of the snapshot fingerprint
 * against written-out texts and digests, so a change in field order, escaping or time form shows
 * up as a mismatch. The challenge and fingerprint tests work on plain values. The enrollment tests
 * share a fixture that makes new keys for each test and signs one valid record; a test then alters
 * that record, or signs other bytes, and asks Verify for its verdict.
 */
#include "internal/connectprotocol/protocol/signing.h"

#include <gtest/gtest.h>

#include "internal/platform/base64/base64.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/json/json.h"

namespace qx::protocol {
namespace {

// A text that does not parse is reported but does not stop the test, which goes on with whatever t
// then holds.
Time timeOf(std::string_view text) {
  Time t;
  EXPECT_TRUE(parseRFC3339(text, t)) << text;
  return t;
}

// Yields the text that Fingerprint hashes, so a wrong digest can be traced to the JSON that caused
// it.
std::string encoded(const NetworkSnapshot& s) {
  std::string out;
  EXPECT_TRUE(json::encode(s, out).ok());
  return out;
}

TEST(ChallengeSigningTest, WorkedExampleAtAnyOffset) {
  const std::string want =
      R"(["quorix-challenge-v1","session","dev-0001","sample-nonce","2025-01-02T03:04:05.5Z"])";
  // The five quoted elements take 21, 9, 10, 14 and 24 characters; four commas and two brackets
  // bring the message to 84.
  ASSERT_EQ(want.size(), 84u);
  // One instant written four ways. For example, 22:34:05.5 on 1 January at -04:30 is 03:04:05.5 on
  // 2 January in UTC, so the date moves as well as the hour.
  for (const char* expires :
       {"2025-01-02T03:04:05.5Z", "2025-01-02T05:04:05.500+02:00",
        "2025-01-01T22:34:05.500000000-04:30", "2025-01-02T03:04:05.5+00:00"}) {
    const Challenge c{"session", "dev-0001", "sample-nonce", timeOf(expires)};
    EXPECT_EQ(SigningBytes(c), want) << expires;
  }
}

TEST(ChallengeSigningTest, TimeFormAndEscaping) {
  struct Case {
    const char* expires;
    const char* element;
  } cases[] = {
      {"2025-01-02T03:04:05.500000000Z", "2025-01-02T03:04:05.5Z"},
      {"2025-01-02T03:04:05Z", "2025-01-02T03:04:05Z"},
      {"2025-01-02T03:04:05.000Z", "2025-01-02T03:04:05Z"},
      {"2025-01-02T03:04:05.000000001Z", "2025-01-02T03:04:05.000000001Z"},
      // The device cut the fraction: another instant, another message.
      {"2025-01-02T03:04:05.4Z", "2025-01-02T03:04:05.4Z"},
      {"2025-01-01T00:30:00+01:00", "2024-12-31T23:30:00Z"},
  };
  for (const auto& c : cases) {
    const Challenge ch{"restore", "d<1>", "n&", timeOf(c.expires)};
    EXPECT_EQ(SigningBytes(ch),
              std::string(R"(["quorix-challenge-v1","restore","d\u003c1\u003e","n\u0026",")") +
                  c.element + "\"]")
        << c.expires;
  }
}

TEST(ChallengeSigningTest, InstantsOutsideTheWritableYearsStayDistinct) {
  // 0000-01-01T00:30:00+01:00 lies in year -1 in UTC; RFC 3339 cannot write it.
  const Challenge a{"session", "d", "n", timeOf("0000-01-01T00:30:00+01:00")};
  // One second after a. Neither instant has a year that RFC 3339 can write, so both take the
  // Unix-seconds form, where the second keeps them apart.
  const Challenge b{"session", "d", "n", timeOf("0000-01-01T00:30:01+01:00")};
  // 01:30 at +02:00 and 00:30 at +01:00 are both 23:30 UTC on the day before, so the fallback form
  // must not depend on the offset either.
  const Challenge sameAsA{"session", "d", "n", timeOf("0000-01-01T01:30:00+02:00")};
  EXPECT_NE(SigningBytes(a), SigningBytes(b));
  EXPECT_EQ(SigningBytes(a), SigningBytes(sameAsA));
  // A search from the end limited to position 0 can match only at the start, so this is a prefix
  // check. The text of the fallback instant itself is not pinned here.
  EXPECT_EQ(SigningBytes(a).rfind(R"(["quorix-challenge-v1","session","d","n",")", 0), 0u);
}

// Fields left unset still count: family, type and source appear as empty strings in the JSON that
// is hashed.
routing::Route sampleRoute() {
  routing::Route r;
  r.TableID = 254;
  r.TableName = "main";
  r.Destination = "10.0.0.0/8";
  r.Gateway = "192.168.1.1";
  r.Device = "eth0";
  r.Metric = 100;
  return r;
}

TEST(FingerprintTest, WorkedExamples) {
  NetworkSnapshot absent;
  EXPECT_EQ(encoded(absent), R"({"addresses":null,"routes":null,"rules":null,"configured":null})");
  EXPECT_EQ(encoded(absent).size(), 63u);
  EXPECT_EQ(Fingerprint(absent),
            "4c6491b9e5cead964974d80a1f33d5e2d009473f4fcf6ef4aa8dea43a4accef4");

  // Lists that are present but empty are written as [] where absent ones are written as null, so
  // this snapshot has a digest of its own.
  const NetworkSnapshot empty{std::vector<std::string>{}, std::vector<routing::Route>{},
                              std::vector<routing::Rule>{}, std::vector<std::string>{}};
  EXPECT_EQ(encoded(empty), R"({"addresses":[],"routes":[],"rules":[],"configured":[]})");
  EXPECT_EQ(Fingerprint(empty), "4d94322810c5e17d71698bfeb48ac7e354924cb8a0b1f1dd49da58566f930410");

  routing::Rule rule;
  rule.Priority = 100;
  rule.TableID = 254;
  rule.Writable = true;
  const NetworkSnapshot one{std::vector<std::string>{"192.168.1.10/24"},
                            std::vector<routing::Route>{sampleRoute()},
                            std::vector<routing::Rule>{rule}, std::vector<std::string>{}};
  const std::string text = encoded(one);
  EXPECT_EQ(
      text,
      R"({"addresses":["192.168.1.10/24"],"routes":[{"family":"","table_id":254,"table_name":"main",)"
      R"("destination":"10.0.0.0/8","gateway":"192.168.1.1","interface":"eth0","metric":100,"type":"",)"
      R"("source":"","writable":false}],"rules":[{"family":"","priority":100,"table_id":254,"source":"",)"
      R"("writable":true}],"configured":[]})");
  EXPECT_EQ(text.size(), 313u);
  EXPECT_EQ(Fingerprint(one), "d7b5803e2864c0e3ed9c076b50610cf75b371f6d7d76b14b2d35332daefec278");
  // Ties the literal digest to the literal text: nothing is added to the encoder's output before
  // hashing.
  EXPECT_EQ(Fingerprint(one), crypto::sha256Hex(text));
}

TEST(FingerprintTest, AbsentAndEmptyAndZeroDiffer) {
  NetworkSnapshot nullAddresses, emptyAddresses;
  // Makes the list present with no elements, while nullAddresses keeps it absent.
  emptyAddresses.Addresses.emplace();
  EXPECT_NE(Fingerprint(nullAddresses), Fingerprint(emptyAddresses));

  routing::Route noTable = sampleRoute(), zeroTable = sampleRoute();
  noTable.TableID.reset();
  // Table 0 is a real value, so it must not hash like a route that names no table.
  zeroTable.TableID = 0;
  NetworkSnapshot a, b;
  a.Routes = {noTable};
  b.Routes = {zeroTable};
  EXPECT_NE(Fingerprint(a), Fingerprint(b));
}

// An enrollment signed with a real key; each case changes one thing after
// signing (or signs different bytes) and must fail.
class EnrollmentVerifyTest : public ::testing::Test {
 protected:
  // The signature comes last because it covers the fields set before it. If an assertion here
  // fails, the test body is not run.
  void SetUp() override {
    ASSERT_TRUE(crypto::ed25519Generate(key_).ok());
    // Serves only as a source of 32 bytes: Verify checks the length of the tunnel key but never
    // verifies anything with it.
    crypto::Ed25519Key awg;
    ASSERT_TRUE(crypto::ed25519Generate(awg).ok());
    e_.DeviceID = "dev-0001";
    e_.RequestID = "req-1";
    e_.Code = std::string(32, 'c');
    e_.Name = "Rig <A&B>";
    e_.PublicKey = base64::encodeStd(key_.publicKey);
    e_.AWGPublicKey = base64::encodeStd(awg.publicKey);
    e_.Networks.Addresses = {"192.168.1.10/24"};
    e_.Signature = sign(SigningBytes(e_));
  }

  std::string sign(std::string_view message) const {
    std::array<uint8_t, 64> sig;
    EXPECT_TRUE(crypto::ed25519Sign(key_, message, sig).ok());
    return base64::encodeStd(sig);
  }

  crypto::Ed25519Key key_;
  Enrollment e_;
};

TEST_F(EnrollmentVerifyTest, MessageLayout) {
  const std::string want = R"(["quorix-enroll-v1","dev-0001","req-1",")" + CodeDigest(e_.Code) +
                           R"(","Rig \u003cA\u0026B\u003e",")" + e_.PublicKey + R"(",")" +
                           e_.AWGPublicKey + R"(",")" + Fingerprint(e_.Networks) + "\"]";
  EXPECT_EQ(SigningBytes(e_), want);
  EXPECT_EQ(CodeDigest(e_.Code), crypto::sha256Hex(e_.Code));
  EXPECT_EQ(SigningBytes(e_).find(e_.Code), std::string::npos);  // only the digest is signed
  // The signature itself is not part of the message.
  Enrollment other = e_;
  other.Signature = "x";
  EXPECT_EQ(SigningBytes(other), SigningBytes(e_));
}

TEST_F(EnrollmentVerifyTest, GoodSignatureVerifies) { EXPECT_TRUE(Verify(e_)); }

TEST_F(EnrollmentVerifyTest, KeyTextIsSignedAsReceived) {
  // Line breaks are skipped when decoding, but the message carries the key
  // text as the device sent it.
  e_.PublicKey.insert(20, "\r\n");
  // The inserted line break leaves the decoded key unchanged, so this refusal comes from the
  // signature, which covers the earlier key text.
  EXPECT_FALSE(Verify(e_));
  e_.Signature = sign(SigningBytes(e_));
  EXPECT_TRUE(Verify(e_));
}

TEST_F(EnrollmentVerifyTest, Refuses) {
  // Each change is made to a fresh copy of the valid record and the old signature is kept, so the
  // cases do not affect one another.
  auto tampered = [&](auto change) {
    Enrollment e = e_;
    change(e);
    return Verify(e);
  };
  std::array<uint8_t, 64> raw;
  ASSERT_TRUE(base64::decodeStdExact(e_.Signature, raw));
  const std::string_view rawView(reinterpret_cast<const char*>(raw.data()), raw.size());

  EXPECT_FALSE(tampered([](Enrollment& e) { e.Name = "Rig <A&C>"; }));
  EXPECT_FALSE(tampered([](Enrollment& e) { e.Code += "x"; }));
  EXPECT_FALSE(tampered([](Enrollment& e) { e.Networks.Addresses->clear(); }));
  // Only an absent list turning into an empty one, null into [], yet the fingerprint inside the
  // signed message changes.
  EXPECT_FALSE(tampered([](Enrollment& e) { e.Networks.Configured.emplace(); }));
  // Signature lengths: 63 and 65 bytes; not base64; unpadded.
  EXPECT_FALSE(
      tampered([&](Enrollment& e) { e.Signature = base64::encodeStd(rawView.substr(0, 63)); }));
  EXPECT_FALSE(tampered(
      [&](Enrollment& e) { e.Signature = base64::encodeStd(std::string(rawView) + "x"); }));
  EXPECT_FALSE(tampered([](Enrollment& e) { e.Signature = "not base64!"; }));
  // 64 bytes encode to 88 characters ending in two =, so two removals strip exactly the padding.
  EXPECT_FALSE(tampered([](Enrollment& e) {
    e.Signature.pop_back();
    e.Signature.pop_back();
  }));
  // Key lengths and padding, for both keys.
  for (auto member : {&Enrollment::PublicKey, &Enrollment::AWGPublicKey}) {
    EXPECT_FALSE(
        tampered([&](Enrollment& e) { e.*member = base64::encodeStd(std::string(31, 'k')); }));
    EXPECT_FALSE(
        tampered([&](Enrollment& e) { e.*member = base64::encodeStd(std::string(33, 'k')); }));
    EXPECT_FALSE(tampered([&](Enrollment& e) {
      // 32 bytes encode to 44 characters with a single =. The assertion makes sure that the
      // character removed is padding and not key data.
      ASSERT_EQ((e.*member).back(), '=');
      (e.*member).pop_back();
    }));
  }
}

TEST_F(EnrollmentVerifyTest, NameEscapingIsPartOfTheMessage) {
  // A device that signed the name with a raw & (instead of \u0026) fails.
  std::string wrong = SigningBytes(e_);
  const size_t at = wrong.find("\\u0026");
  ASSERT_NE(at, std::string::npos);
  // Swaps the six characters of the escape for one raw &, leaving the rest of the message as the
  // hub would build it.
  wrong.replace(at, 6, "&");
  e_.Signature = sign(wrong);
  EXPECT_FALSE(Verify(e_));
}

TEST_F(EnrollmentVerifyTest, KeyThatIsNoCurvePointFails) {
  std::array<uint8_t, 32> notAPoint{};
  // Ed25519 stores y with its lowest byte first, so setting byte 0 gives y = 2.
  notAPoint[0] = 2;  // y = 2 has no x on the curve
  e_.PublicKey = base64::encodeStd(notAPoint);
  e_.Signature = sign(SigningBytes(e_));
  EXPECT_FALSE(Verify(e_));
}

}  // namespace
}  // namespace qx::protocol
