// Two hub processes sharing one Redis for their sessions and rate windows,
// against one loopback registry: a session issued by one serves on the
// other and outlives a restart, a revocation seen by one ends the session on
// both, and 120 requests a minute means 120 across both. Then the store is
// stopped under them and started again.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/connecthub/registryclient/testing/fake_registry.h"
#include "internal/connectprotocol/protocol/codes.h"
#include "internal/connectprotocol/protocol/protocol.h"
#include "internal/platform/base64/base64.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/json/json.h"
#include "internal/platform/redis/testing/test_server.h"
#include "tests/testing/device_hub.h"

namespace qx::devices::test {
namespace {

using devices::testing::FakeRegistry;
using devices::testing::Received;

constexpr const char* kGatewayKey = "gateway-secret-7f3a";
constexpr const char* kAddress = "10.240.0.2";
const std::string kSample = R"({"sequence":1,"at":"2025-01-02T08:00:00Z"})";

std::string errorBody(std::string_view code) {
  return "{\"error\":{\"code\":\"" + std::string(code) + "\"}}\n";
}

// One hub: its configuration file, its two listeners and its process.
struct Hub {
  std::string config, service = loopback(), devices = loopback();
  std::unique_ptr<HubProcess> process;

  void start() {
    process = std::make_unique<HubProcess>(
        std::vector<std::string>{"-listen", service, "-device-config", config});
    ASSERT_TRUE(process->ready(devices)) << process->err();
  }
  // A clean exit with nothing on stderr.
  void stop() {
    if (!process) return;
    process->stop();
    EXPECT_EQ(process->wait(), 0);
    EXPECT_EQ(process->err(), "");
    process.reset();
  }
};

class SharedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis.running()) << "redis-server did not start";
    std::array<uint8_t, 32> seed;
    seed.fill(42);
    ASSERT_TRUE(crypto::ed25519FromSeed(seed, key).ok());
    registry.Answer("device", [this](const Received&) {
      return devices::testing::Reply::JSON(200, deviceEnvelope());
    });
    registry.Answer("challenge", devices::testing::Reply::JSON(200, R"({"data":null})"));
    registry.Answer("consume", devices::testing::Reply::JSON(200, R"({"data":null})"));
    registry.Answer("sample", devices::testing::Reply::JSON(200, R"({"data":{"sequence":1}})"));
    for (Hub* h : {&a, &b}) {
      h->config = dir.write(h == &a ? "a.json" : "b.json", configFor(*h));
      h->start();
    }
  }
  void TearDown() override {
    a.stop();
    b.stop();
  }

  // extra: more keys, each with its leading comma.
  std::string configFor(const Hub& h, const std::string& extra = "") const {
    return R"({"registry_url":")" + registry.URL() +
           R"(","registry_key":"registry-secret","gateway_key":")" + kGatewayKey +
           R"(","gateway_endpoint":"203.0.113.10:20580","gateway_public_key":")" +
           base64::encodeStd(std::string(32, '\x33')) +
           R"(","gateway_source":"127.0.0.1","listen":")" + h.devices + R"(","session_store":")" +
           redis.url() + "\"" + extra + "}";
  }
  std::string deviceEnvelope() const {
    return R"({"data":{"id":"dev-1","address":")" + std::string(kAddress) + R"(","public_key":")" +
           base64::encodeStd(key.publicKey) + R"(","revoked":)" + (revoked ? "true" : "false") +
           "}}";
  }
  static std::string gatewayHeaders(const std::string& more = "") {
    return std::string(kGatewayKeyHeader) + ": " + kGatewayKey + "\r\n" + std::string(kPeerHeader) +
           ": " + kAddress + "\r\n" + more;
  }
  static std::string bearer(const std::string& token) {
    return gatewayHeaders("Authorization: Bearer " + token + "\r\n");
  }
  // A challenge and its signed proof on /exchange/session of one hub.
  http::test::Reply prove(const Hub& h) {
    const http::test::Reply c =
        post(h.devices, "/exchange/challenge", R"({"device_id":"dev-1"})", gatewayHeaders());
    EXPECT_EQ(c.status, 200) << c.body;
    const std::string text = c.body.substr(8, c.body.size() - 10);
    protocol::Challenge challenge;
    EXPECT_TRUE(json::decode(text, challenge, json::Mode::Strict).ok());
    std::array<uint8_t, 64> sig;
    EXPECT_TRUE(crypto::ed25519Sign(key, protocol::SigningBytes(challenge), sig).ok());
    return post(h.devices, "/exchange/session",
                R"({"challenge":)" + text + R"(,"signature":")" + base64::encodeStd(sig) + "\"}",
                gatewayHeaders());
  }
  std::string session(const Hub& h) {
    const http::test::Reply r = prove(h);
    EXPECT_EQ(r.status, 200) << r.body;
    protocol::Session s;
    EXPECT_TRUE(
        json::decode(std::string_view(r.body).substr(8, r.body.size() - 10), s, json::Mode::Strict)
            .ok());
    return s.Token;
  }

  redis::test::TestServer redis;
  crypto::Ed25519Key key;
  std::atomic<bool> revoked{false};
  FakeRegistry registry;
  TempDir dir;
  Hub a, b;
};

TEST_F(SharedStore, SessionsServeOnEveryHubOutliveARestartAndEndEverywhere) {
  const std::string token = session(a);
  http::test::Reply r = post(b.devices, "/exchange/sample", kSample, bearer(token));
  EXPECT_EQ(r.status, 200) << r.body;

  a.stop();
  a.start();
  r = post(a.devices, "/exchange/sample", kSample, bearer(token));
  EXPECT_EQ(r.status, 200) << r.body;

  // B learns of the revocation and purges; A no longer knows the session,
  // even once the registry would let the device in again.
  revoked = true;
  r = post(b.devices, "/exchange/sample", kSample, bearer(token));
  EXPECT_EQ(r.body, errorBody(codes::kDeviceRevoked));
  revoked = false;
  r = post(a.devices, "/exchange/sample", kSample, bearer(token));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, errorBody(codes::kSessionRequired));
}

TEST_F(SharedStore, OneWindowPerClientAcrossHubs) {
  // From 127.0.0.1 without the gateway's key: one client key on both hubs.
  for (int i = 0; i < 120; ++i) {
    const Hub& h = i % 2 ? a : b;
    ASSERT_EQ(post(h.devices, "/bootstrap/none", "{}").body, errorBody(codes::kNotFound)) << i;
  }
  EXPECT_EQ(post(a.devices, "/bootstrap/none", "{}").body, errorBody(codes::kRateLimited));
  EXPECT_EQ(post(b.devices, "/bootstrap/none", "{}").body, errorBody(codes::kRateLimited));
  // A device behind the gateway has a window of its own.
  EXPECT_EQ(post(b.devices, "/control/none", "{}", gatewayHeaders()).body,
            errorBody(codes::kNotFound));
}

TEST_F(SharedStore, CapacityKeysBoundTheSharedStore) {
  // A third hub on the same store, with bounds of 3 sessions and 2 windows.
  Hub c;
  c.config = dir.write("c.json", configFor(c, R"(,"session_capacity":3,"rate_window_capacity":2)"));
  c.start();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(prove(c).status, 200) << i;
  http::test::Reply r = prove(c);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, errorBody(codes::kSessionCapacity));
  // The bound is the store's, not one hub's: hub a, at the default, still
  // issues a fourth.
  EXPECT_EQ(prove(a).status, 200);

  // Windows: the proofs' client has one; the store holds one more than the
  // bound, and past it every request is refused until windows lapse.
  auto from = [](int i) {
    return std::string(kGatewayKeyHeader) + ": " + kGatewayKey + "\r\n" + std::string(kPeerHeader) +
           ": 10.9.0." + std::to_string(i) + "\r\n";
  };
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(post(c.devices, "/control/none", "{}", from(i)).body, errorBody(codes::kNotFound))
        << i;
  }
  EXPECT_EQ(post(c.devices, "/control/none", "{}", from(2)).body, errorBody(codes::kRateLimited));
  EXPECT_EQ(post(c.devices, "/control/none", "{}", from(0)).body, errorBody(codes::kRateLimited));
  // Hub a, at the default bound, still admits a new client.
  EXPECT_EQ(post(a.devices, "/control/none", "{}", from(2)).body, errorBody(codes::kNotFound));
  c.stop();
}

TEST_F(SharedStore, StoppedStoreAnswers503ThenServiceComesBackByItself) {
  const std::string token = session(a);
  redis.stop();

  // Every request that needs a session is answered 503, on both hubs, and
  // each gives its slot back: far more than 16 of them go through.
  for (int i = 0; i < 20; ++i) {
    const Hub& h = i % 2 ? a : b;
    const http::test::Reply r = post(h.devices, "/exchange/sample", kSample, bearer(token));
    ASSERT_EQ(r.status, 503) << i;
    ASSERT_EQ(r.body, errorBody(codes::kSessionStoreUnavailable)) << i;
  }
  const http::test::Reply proof = prove(b);
  EXPECT_EQ(proof.status, 503);
  EXPECT_EQ(proof.body, errorBody(codes::kSessionStoreUnavailable));
  // A token that was never issued is no different: the store cannot say.
  EXPECT_EQ(post(a.devices, "/exchange/sample", kSample, bearer("unknown")).status, 503);

  // Admission goes on, each hub on a window of its own for the time being.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(post(b.devices, "/bootstrap/none", "{}").body, errorBody(codes::kNotFound)) << i;
  }
  int limited = 0;
  for (int i = 0; i < 30; ++i) {
    limited += post(b.devices, "/bootstrap/none", "{}").status == 429;
  }
  EXPECT_EQ(limited, 10);

  // The store comes back (empty: it saved nothing) and the hubs find it by
  // themselves: a new session is issued by one hub and serves on the other.
  ASSERT_TRUE(redis.start());
  std::string fresh;
  for (int attempt = 0; attempt < 100 && fresh.empty(); ++attempt) {
    std::this_thread::sleep_for(100ms);
    const http::test::Reply r = prove(a);
    if (r.status == 200) {
      protocol::Session s;
      ASSERT_TRUE(json::decode(std::string_view(r.body).substr(8, r.body.size() - 10), s,
                               json::Mode::Strict)
                      .ok());
      fresh = s.Token;
    }
  }
  ASSERT_FALSE(fresh.empty());
  std::this_thread::sleep_for(2500ms);  // past B's longest back-off
  const http::test::Reply r = post(b.devices, "/exchange/sample", kSample, bearer(fresh));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(a.process->running());
  EXPECT_TRUE(b.process->running());
}

}  // namespace
}  // namespace qx::devices::test
