/*
 * Drives enrollment through the device API's handler, with a scripted registry behind it. A test
 * takes enrollment(), edits it, has body() sign and encode it, and posts the result; it then
 * checks the answer and often what the registry was sent. Edits have to come before the signing,
 * except where a wrong signature is the point. After replacing the registry or changing the
 * gateway settings a test calls make(), so that the API is built with them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/connecthub/deviceapi/body_work.h"
#include "internal/connecthub/deviceapi/testing/fixture.h"
#include "internal/connectprotocol/protocol/codes.h"
#include "internal/connectprotocol/protocol/protocol.h"
#include "internal/platform/json/json.h"

namespace qx::devices {
namespace {

using test::FakeResponse;

class EnrollTest : public ::testing::Test, public test::FlowFixture {
 protected:
  // The default script is a registry that accepts the enrollment; tests override it to make the
  // call fail or return another record.
  EnrollTest() { registry->answer("enroll", deviceJSON()); }

  // A well-formed enrollment of the test device whose snapshot occupies
  // 10.0.0.0/8, so only pools 1 and 2 are offered.
  protocol::Enrollment enrollment() const {
    protocol::Enrollment e;
    e.DeviceID = "dev-1";
    e.RequestID = "req-1";
    // Exactly the shortest code that is accepted.
    e.Code = std::string(32, 'c');
    // Holds characters the JSON writer escapes, so the first test can check the form in which the
    // name reaches the registry.
    e.Name = "Rig <A&B>";
    e.PublicKey = device.publicKey;
    e.AWGPublicKey = awgKey;
    e.Networks.Addresses = std::vector<std::string>{"10.1.2.3/8"};
    return e;
  }
  // The body of e, signed by the test device after edit unless told not to.
  std::string body(protocol::Enrollment e, bool sign = true) const {
    // e is a copy, so the caller's enrollment stays unsigned. With sign false, whatever Signature
    // e already carries is sent as it is.
    if (sign) e.Signature = device.sign(protocol::SigningBytes(e));
    std::string out;
    EXPECT_TRUE(json::encode(e, out).ok());
    return out;
  }
};

TEST_F(EnrollTest, EnrolmentSendsTheSortedInputAndAnswersTheLease) {
  const FakeResponse w = post("/bootstrap/enroll", body(enrollment()));
  ASSERT_EQ(w.status, 200) << w.body;
  const auto sent = registry->calls();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].action, "enroll");
  EXPECT_EQ(sent[0].input, R"({"awg_public_key":")" + awgKey + R"(","code":")" +
                               std::string(32, 'c') +
                               R"(","device_id":"dev-1","name":"Rig \u003cA\u0026B\u003e",)" +
                               R"("pools":[1,2],"public_key":")" + device.publicKey +
                               R"(","request_id":"req-1"})");
  // Computed from the snapshot before encoding, while the hub fingerprints the one it decoded; the
  // two agree only if the snapshot survives the round trip.
  const std::string hash = protocol::Fingerprint(enrollment().Networks);
  EXPECT_EQ(w.body, "{\"data\":{\"device\":" + deviceJSON() + R"(,"gateway_key":")" +
                        gatewayPublicKey + R"(","endpoint":"203.0.113.10:20580",)" +
                        R"("api_port":9081,"snapshot_hash":")" + hash + "\"}}\n");
  // Never the secret the gateway presents.
  EXPECT_EQ(w.body.find(kGatewayKey), std::string::npos);
}

TEST_F(EnrollTest, SnapshotWithoutNetworksIsOfferedEveryPool) {
  protocol::Enrollment e = enrollment();
  e.Networks = {};
  const FakeResponse w = post("/bootstrap/enroll", body(e));
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_NE(registry->calls()[0].input.find(R"("pools":[0,1,2])"), std::string::npos);
  // The fingerprint of an empty snapshot, written out. A change in how fingerprints are computed
  // fails here, whereas the test above would follow it, since it calls the same function.
  EXPECT_NE(w.body.find("4c6491b9e5cead964974d80a1f33d5e2d009473f4fcf6ef4aa8dea43a4accef4"),
            std::string::npos);
}

// Tries each limit on both sides: 32 bytes is the least for a code and 120 the most for a name,
// and both values are still accepted. Name, device id and request id may be empty.
TEST_F(EnrollTest, BoundsOfCodeAndName) {
  struct Case {
    const char* name;
    std::function<void(protocol::Enrollment&)> edit;
    int status;
  } cases[] = {
      {"code of 32 bytes", [](auto& e) { e.Code = std::string(32, 'x'); }, 200},
      {"code of 31 bytes", [](auto& e) { e.Code = std::string(31, 'x'); }, 400},
      {"name of 120 bytes", [](auto& e) { e.Name = std::string(120, 'n'); }, 200},
      {"name of 121 bytes", [](auto& e) { e.Name = std::string(121, 'n'); }, 400},
      {"120 bytes in 60 characters",
       [](auto& e) {
         e.Name.clear();
         // U+00E9 takes two bytes in UTF-8, so 60 of them make 120 bytes. The next case puts one
         // "n" in front and reaches 121 bytes with only 61 characters: the limit counts bytes.
         for (int i = 0; i < 60; ++i) e.Name += "\u00e9";
       },
       200},
      {"121 bytes",
       [](auto& e) {
         e.Name = "n";
         for (int i = 0; i < 60; ++i) e.Name += "\u00e9";
       },
       400},
      {"empty name, device and request ids",
       [](auto& e) { e.Name = e.DeviceID = e.RequestID = ""; }, 200},
  };
  for (const auto& c : cases) {
    protocol::Enrollment e = enrollment();
    // Edited before body() signs it, so the signature is valid and a 400 can only come from the
    // bounds.
    c.edit(e);
    const FakeResponse w = post("/bootstrap/enroll", body(e));
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
    if (c.status == 400) {
      EXPECT_EQ(w.body, errorBody("CONNECT_ENROLLMENT_INVALID")) << c.name;
    }
  }
}

TEST_F(EnrollTest, Refusals) {
  const std::string good = body(enrollment());
  protocol::Enrollment tampered = enrollment();
  // Signed first and renamed afterwards; the case below sends it with sign false, so the signature
  // still covers the old name.
  tampered.Signature = device.sign(protocol::SigningBytes(tampered));
  tampered.Name = "Rig <A&C>";
  protocol::Enrollment crowded = enrollment();
  // Together the two lists occupy all three pools. The /32 shows that a single address inside a
  // pool is enough to rule that pool out.
  crowded.Networks.Addresses = std::vector<std::string>{"10.240.7.9/32", "172.16.0.1/12"};
  crowded.Networks.Configured = std::vector<std::string>{"192.168.0.1/16"};
  protocol::Enrollment shortKey = enrollment();
  // Proper base64, but of 31 bytes, so the key fails on its length and not on its encoding.
  shortKey.PublicKey = base64::encodeStd(std::string(31, 'k'));

  // registryCalled separates the two stages: what is wrong with the body is refused before the
  // registry is asked, while the later cases depend on what it answers.
  struct Case {
    const char* name;
    std::string body;
    std::function<void()> script;
    int status;
    const char* code;
    bool registryCalled;
  } cases[] = {
      {"not JSON", "enroll me", [] {}, 400, "CONNECT_ENROLLMENT_INVALID", false},
      {"member the record lacks", good.substr(0, good.size() - 1) + R"(,"extra":1})", [] {}, 400,
       "CONNECT_ENROLLMENT_INVALID", false},
      {"two values", good + good, [] {}, 400, "CONNECT_ENROLLMENT_INVALID", false},
      {"signature over another name", body(tampered, false), [] {}, 400,
       "CONNECT_ENROLLMENT_INVALID", false},
      {"31-byte key", body(shortKey), [] {}, 400, "CONNECT_ENROLLMENT_INVALID", false},
      {"every pool occupied", body(crowded), [] {}, 400, "CONNECT_ADDRESS_CONFLICT", false},
      {"registry unreachable", good,
       [&] { registry->fail("enroll", "CONNECT_REGISTRY_UNAVAILABLE"); }, 503,
       "CONNECT_REGISTRY_UNAVAILABLE", true},
      {"registry rejects", good, [&] { registry->fail("enroll", "CONNECT_REGISTRY_REJECTED"); },
       400, "CONNECT_REGISTRY_REJECTED", true},
      {"registry's own code", good, [&] { registry->fail("enroll", "CONNECT_CODE_USED"); }, 400,
       "CONNECT_CODE_USED", true},
      {"data of the wrong kind", good, [&] { registry->answer("enroll", "[1]"); }, 503,
       "CONNECT_REGISTRY_UNAVAILABLE", true},
      {"exchange not the pool's first address", good,
       [&] {
         // Both addresses are 10 characters long, and the record still decodes as a device. The
         // refusal comes from validating the finished lease, hence the gateway code and not a
         // registry one.
         std::string rec = deviceJSON();
         rec.replace(rec.find("10.240.0.1"), 10, "10.240.0.5");
         registry->answer("enroll", rec);
       },
       503, "CONNECT_GATEWAY_NOT_READY", true},
      {"revoked record", good, [&] { registry->answer("enroll", deviceJSON(kDeviceAddr, true)); },
       503, "CONNECT_GATEWAY_NOT_READY", true},
  };
  for (const auto& c : cases) {
    // A new registry for each case, so that calls() holds this case's calls alone. The script runs
    // after the default answer is set and replaces it where needed.
    registry = std::make_shared<test::ScriptedRegistry>();
    registry->answer("enroll", deviceJSON());
    make();
    c.script();
    const FakeResponse w = post("/bootstrap/enroll", c.body);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, errorBody(c.code)) << c.name;
    EXPECT_EQ(!registry->calls().empty(), c.registryCalled) << c.name;
  }
}

TEST_F(EnrollTest, GatewaySettingsThatMakeNoValidLeaseAreNotReady) {
  for (const char* which : {"key", "endpoint"}) {
    // Each round empties one setting and gives the other a valid value, so the refusal is due to
    // the one named by which.
    gatewayPublicKey = std::string(which) == "key" ? "" : base64::encodeStd(std::string(32, 'g'));
    gatewayEndpoint = std::string(which) == "endpoint" ? "" : kEndpoint;
    registry = std::make_shared<test::ScriptedRegistry>();
    registry->answer("enroll", deviceJSON());
    make();
    const FakeResponse w = post("/bootstrap/enroll", body(enrollment()));
    EXPECT_EQ(w.body, errorBody("CONNECT_GATEWAY_NOT_READY")) << which;
    EXPECT_EQ(w.status, 503);
    // The lease is checked only after the registry has answered, so the enrollment has been made
    // there although the device gets 503.
    EXPECT_EQ(registry->actions(), std::vector<std::string>{"enroll"}) << which;
  }
}

// What a large body leaves idle in the heap is settled on the workers once
// its request has ended; a small body's request leaves nothing to settle.
TEST_F(EnrollTest, ALargeBodyHasTheHeapSettledOnceAnswered) {
  ASSERT_EQ(post("/bootstrap/enroll", body(enrollment())).status, 200);
  EXPECT_EQ(DeviceAPIPeer::idleSettled(*api), 0u);

  // Grows a list of empty routes until the body exceeds kInlineBody; the closing brackets added
  // below make it well-formed JSON. It has no code, so it is refused with 400, which shows that a
  // refused large body is settled too.
  std::string routes = R"({"networks":{"routes":[{})";
  while (routes.size() <= kInlineBody) routes += ",{}";
  const FakeResponse w = post("/bootstrap/enroll", routes + "]}}");
  EXPECT_EQ(w.status, 400);
  EXPECT_NE(w.body.find(codes::kEnrollmentInvalid), std::string::npos) << w.body;
  // The settling happens on a worker after the answer, so the test polls for it: it stops as soon
  // as the count moves and gives up after 10 seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (DeviceAPIPeer::idleSettled(*api) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Exactly one, for the large body; the small request before it added nothing.
  EXPECT_EQ(DeviceAPIPeer::idleSettled(*api), 1u);
}

}  // namespace
}  // namespace qx::devices
