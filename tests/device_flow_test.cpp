// A device's whole life on the real binary, through the device listener and
// against a loopback registry: enrol, restore, open a session, send a sample,
// and lose every session once the registry revokes it. Every byte the
// registry receives is checked against the writing rules by hand-written
// expectations.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "internal/connecthub/registryclient/testing/fake_registry.h"
#include "internal/connectprotocol/protocol/codes.h"
#include "internal/connectprotocol/protocol/protocol.h"
#include "internal/platform/base64/base64.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/json/json.h"
#include "tests/testing/device_hub.h"

namespace qx::devices::test {
namespace {

using devices::testing::FakeRegistry;
using devices::testing::Received;
using devices::testing::Reply;

constexpr const char* kGatewayKey = "gateway-secret-7f3a";
constexpr const char* kAddress = "10.240.0.2";

// The data of a successful answer.
template <class T>
T dataOf(const http::test::Reply& r) {
  T out;
  // {"data":...}\n
  EXPECT_TRUE(r.body.starts_with("{\"data\":")) << r.body;
  EXPECT_TRUE(
      json::decode(std::string_view(r.body).substr(8, r.body.size() - 10), out, json::Mode::Strict)
          .ok())
      << r.body;
  return out;
}

class DeviceFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<uint8_t, 32> seed;
    seed.fill(42);
    ASSERT_TRUE(crypto::ed25519FromSeed(seed, key).ok());
    publicKey = base64::encodeStd(key.publicKey);

    registry.Answer("enroll", [this](const Received&) { return Reply::JSON(200, envelope()); });
    registry.Answer("device", [this](const Received&) { return Reply::JSON(200, envelope()); });
    registry.Answer("challenge", Reply::JSON(200, R"({"data":null})"));
    registry.Answer("consume", Reply::JSON(200, R"({"data":{"consumed":true}})"));
    registry.Answer("sample", Reply::JSON(200, R"({"data":{"sequence":7,"stored":1}})"));

    start(registry.URL());
  }

  // Starts the hub with its registry at registryURL; more is added to the
  // configuration's keys (",\"key\":value..." or "").
  void start(const std::string& registryURL, const std::string& more = "") {
    hub.reset();
    service = loopback();
    devices = loopback();
    const std::string config = R"({"registry_url":")" + registryURL +
                               R"(","registry_key":"registry-secret","gateway_key":")" +
                               kGatewayKey + R"(","gateway_endpoint":"203.0.113.10:20580",)" +
                               R"("gateway_public_key":")" + gatewayPublicKey +
                               R"(","gateway_source":"127.0.0.1","listen":")" + devices + "\"" +
                               more + "}";
    hub = std::make_unique<HubProcess>(std::vector<std::string>{
        "-listen", service, "-device-config", dir.write("hub.json", config)});
    ASSERT_TRUE(hub->ready(devices)) << hub->err();
  }

  void TearDown() override {
    // A clean exit with nothing on stderr: no failure line, no sanitizer
    // report.
    if (!hub) return;
    hub->stop();
    EXPECT_EQ(hub->wait(), 0);
    EXPECT_EQ(hub->err(), "");
  }

  // Enrols, restores, opens two sessions, sends samples and is revoked, each
  // answer checked. Returns the secrets it used: the enrollment code and the
  // session tokens.
  std::vector<std::string> enrolRestoreSessionSampleThenRevocation();

  // The registry's answer for the device: members in an order of its own
  // and one the hub does not know.
  std::string envelope() const {
    return R"({"data":{"address":")" + std::string(kAddress) +
           R"(","exchange":"10.240.0.1","id":"dev-1","name":"Rig <A&B>","public_key":")" +
           publicKey + R"(","awg_public_key":")" + awgKey +
           R"(","site_id":"s-1","site_name":"North","enterprise_id":"e-1",)"
           R"("enterprise_name":"Acme","revoked":)" +
           (revoked ? "true" : "false") + R"(,"firmware":"x"}})";
  }
  // The same record as the hub writes it.
  std::string record() const {
    return R"({"id":"dev-1","name":"Rig \u003cA\u0026B\u003e","site_id":"s-1",)"
           R"("site_name":"North","enterprise_id":"e-1","enterprise_name":"Acme",)"
           R"("public_key":")" +
           publicKey + R"(","awg_public_key":")" + awgKey + R"(","address":")" + kAddress +
           R"(","exchange":"10.240.0.1","revoked":false})";
  }

  std::string sign(std::string_view message) const {
    std::array<uint8_t, 64> sig;
    EXPECT_TRUE(crypto::ed25519Sign(key, message, sig).ok());
    return base64::encodeStd(sig);
  }
  static std::string gatewayHeaders(const std::string& more = "") {
    return std::string(kGatewayKeyHeader) + ": " + kGatewayKey + "\r\n" + std::string(kPeerHeader) +
           ": " + kAddress + "\r\n" + more;
  }
  // Asks for a challenge and answers it with a signed proof.
  http::test::Reply prove(const std::string& challengePath, const std::string& proofPath,
                          const std::string& headers) {
    const http::test::Reply c = post(devices, challengePath, R"({"device_id":"dev-1"})", headers);
    EXPECT_EQ(c.status, 200) << c.body;
    const protocol::Challenge challenge = dataOf<protocol::Challenge>(c);
    // The device echoes the challenge as it received it.
    const std::string text = c.body.substr(8, c.body.size() - 10);
    return post(devices, proofPath,
                R"({"challenge":)" + text + R"(,"signature":")" +
                    sign(protocol::SigningBytes(challenge)) + "\"}",
                headers);
  }
  // The bodies the registry received for one action, oldest first.
  std::vector<std::string> received(const std::string& action) const {
    std::vector<std::string> out;
    for (const auto& r : registry.Requests()) {
      if (r.action == action) out.push_back(r.body);
    }
    return out;
  }

  crypto::Ed25519Key key;
  std::string publicKey;
  std::string awgKey = base64::encodeStd(std::string(32, '\x5a'));
  std::string gatewayPublicKey = base64::encodeStd(std::string(32, '\x33'));
  std::atomic<bool> revoked{false};
  FakeRegistry registry;
  TempDir dir;
  std::string service, devices;
  std::unique_ptr<HubProcess> hub;
};

std::vector<std::string> DeviceFlow::enrolRestoreSessionSampleThenRevocation() {
  // Enrol: the device writes its body its own way (order, spacing, escapes);
  // the signature covers the decoded values.
  protocol::Enrollment e;
  e.DeviceID = "dev-1";
  e.RequestID = "req-1";
  e.Code = "code-0123456789abcdef0123456789abcdef";
  e.Name = "Rig <A&B>";
  e.PublicKey = publicKey;
  e.AWGPublicKey = awgKey;
  e.Networks.Addresses = std::vector<std::string>{"192.168.1.10/24"};
  e.Networks.Routes = std::vector<routing::Route>{routing::Route{}};
  e.Networks.Routes->front().Destination = "10.0.0.0/8";
  const std::string signature = sign(protocol::SigningBytes(e));
  const std::string body = R"({ "signature": ")" + signature +
                           R"(", "networks": {"routes": [{"destination": "10.0.0.0/8"}], )"
                           R"("addresses": ["192.168.1.10/24"]}, "name": "Rig \u003cA&B>", )"
                           R"("device_id": "dev-1", "request_id": "req-1", )"
                           R"("code": "code-0123456789abcdef0123456789abcdef", )"
                           R"("public_key": ")" +
                           publicKey + R"(", "awg_public_key": ")" + awgKey + "\" }";
  const http::test::Reply enrolled = post(devices, "/bootstrap/enroll", body);
  EXPECT_EQ(enrolled.status, 200) << enrolled.body;
  EXPECT_EQ(received("enroll"),
            std::vector<std::string>{
                R"({"awg_public_key":")" + awgKey +
                R"(","code":"code-0123456789abcdef0123456789abcdef","device_id":"dev-1",)"
                R"("name":"Rig \u003cA\u0026B\u003e","pools":[1,2],"public_key":")" +
                publicKey + R"(","request_id":"req-1"})"});
  EXPECT_EQ(enrolled.body, R"({"data":{"device":)" + record() + R"(,"gateway_key":")" +
                               gatewayPublicKey + R"(","endpoint":"203.0.113.10:20580",)" +
                               R"("api_port":9081,"snapshot_hash":")" +
                               protocol::Fingerprint(e.Networks) + "\"}}\n");

  // Restore, without the gateway.
  const http::test::Reply restored = prove("/bootstrap/challenge", "/bootstrap/restore", "");
  EXPECT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.body, R"({"data":{"device":)" + record() + R"(,"gateway_key":")" +
                               gatewayPublicKey + R"(","endpoint":"203.0.113.10:20580",)" +
                               R"("api_port":9081,"snapshot_hash":""}})" + "\n");
  // The registry stored the challenge it later consumed, byte for byte.
  EXPECT_EQ(received("challenge").size(), 1u);
  EXPECT_EQ(received("consume"), received("challenge"));
  if (received("challenge").empty()) return {};
  EXPECT_NE(received("challenge")[0].find(R"({"purpose":"restore","device_id":"dev-1","nonce":")"),
            std::string::npos);
  EXPECT_EQ(received("device").back(), R"({"device_id":"dev-1"})");

  // Two sessions through the gateway.
  const http::test::Reply first =
      prove("/exchange/challenge", "/exchange/session", gatewayHeaders());
  const http::test::Reply second =
      prove("/exchange/challenge", "/exchange/session", gatewayHeaders());
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(second.status, 200) << second.body;
  if (first.status != 200 || second.status != 200) return {};
  const std::string token = dataOf<protocol::Session>(first).Token;
  const std::string other = dataOf<protocol::Session>(second).Token;
  EXPECT_NE(token, other);
  EXPECT_EQ(received("consume").size(), 3u);

  // A sample whose floats, times, escapes and omitted members are rewritten.
  const std::string auth = gatewayHeaders("Authorization: Bearer " + token + "\r\n");
  const std::string sampleBody =
      R"({"miners":[{"ID":"m\u002d1","address":"10.0.0.5","model":"","mac":"aa:bb",)"
      R"("serial_conflict":false,"power_watts":0,"boot_time_precision_seconds":0,)"
      R"("available":false,"hashrate_th":1.50,"temperature":1e2,"error":"a<b & c>d",)"
      R"("at":"2025-01-02T10:00:00.120+02:00","uptime_seconds":1e0}],)"
      R"("sequence":7,"at":"2025-01-02T08:00:00.000+00:00"})";
  // uptime_seconds written as 1e0 is not an integer: refused.
  EXPECT_EQ(post(devices, "/exchange/sample", sampleBody, auth).body,
            "{\"error\":{\"code\":\"CONNECT_SAMPLE_INVALID\"}}\n");
  std::string good = sampleBody;
  good.replace(good.find(R"(,"uptime_seconds":1e0)"), 21, R"(,"mining_uptime_seconds":0)");
  const http::test::Reply sampled = post(devices, "/exchange/sample", good, auth);
  EXPECT_EQ(sampled.status, 200) << sampled.body;
  EXPECT_EQ(sampled.body, "{\"data\":{\"sequence\":7}}\n");
  EXPECT_EQ(received("sample"),
            std::vector<std::string>{
                R"({"device_id":"dev-1","sample":{"sequence":7,"at":"2025-01-02T08:00:00Z",)"
                R"("miners":[{"id":"m-1","address":"10.0.0.5","mac":"aa:bb","power_watts":0,)"
                R"("mining_uptime_seconds":0,"available":false,"hashrate_th":1.5,)"
                R"("temperature":100,"at":"2025-01-02T10:00:00.12+02:00",)"
                R"("error":"a\u003cb \u0026 c\u003ed"}]}})"});

  // Revoked: refused whatever the body, and every token of the device ends.
  revoked = true;
  const http::test::Reply refused = post(devices, "/exchange/sample", "{not json", auth);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"error\":{\"code\":\"CONNECT_DEVICE_REVOKED\"}}\n");
  for (const std::string& t : {token, other}) {
    const http::test::Reply r = post(devices, "/exchange/sample", good,
                                     gatewayHeaders("Authorization: Bearer " + t + "\r\n"));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "{\"error\":{\"code\":\"CONNECT_SESSION_REQUIRED\"}}\n");
  }
  EXPECT_EQ(received("sample").size(), 1u);

  // Every registry call carried the key and the JSON type.
  for (const auto& r : registry.Requests()) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer registry-secret") << r.action;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << r.action;
  }
  return {e.Code, token, other};
}

TEST_F(DeviceFlow, EnrolRestoreSessionSampleThenRevocation) {
  enrolRestoreSessionSampleThenRevocation();
}

// The key=value pairs of one text log line, values unquoted; fails the test
// on a line that does not read back.
std::vector<std::pair<std::string, std::string>> logfmt(std::string_view line) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t eq = line.find('=', i);
    EXPECT_NE(eq, std::string_view::npos) << line;
    if (eq == std::string_view::npos) break;
    std::string key(line.substr(i, eq - i)), value;
    i = eq + 1;
    if (i < line.size() && line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;  // the escape's letter stands for it
        value += line[i];
      }
      EXPECT_LT(i, line.size()) << "unterminated value: " << line;
      ++i;
    } else {
      const std::size_t end = std::min(line.find(' ', i), line.size());
      value = std::string(line.substr(i, end - i));
      i = end;
    }
    out.emplace_back(std::move(key), std::move(value));
    if (i < line.size()) {
      EXPECT_EQ(line[i], ' ') << line;
      ++i;
    }
  }
  return out;
}

// The same walk and a peer listing with the log on at debug, in text: every
// line reads back with time, level and event first, and none holds a secret
// the walk used or the hub was given.
TEST_F(DeviceFlow, LogAtDebugHoldsNoSecret) {
  registry.Answer("peers", Reply::JSON(200, R"({"data":[]})"));
  start(registry.URL(), R"(,"log":"text","log_level":"debug")");
  std::vector<std::string> secrets = enrolRestoreSessionSampleThenRevocation();
  ASSERT_EQ(secrets.size(), 3u);
  post(devices, "/control/peers", "{}", gatewayHeaders());
  hub->stop();
  EXPECT_EQ(hub->wait(), 0);
  const std::string err = hub->err();
  hub.reset();
  secrets.insert(secrets.end(), {kGatewayKey, "registry-secret"});
  for (const std::string& s : secrets) EXPECT_EQ(err.find(s), std::string::npos) << s;

  std::set<std::string> events;
  std::size_t start = 0;
  for (std::size_t nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1) {
    const auto fields = logfmt(std::string_view(err).substr(start, nl - start));
    ASSERT_GE(fields.size(), 3u) << err.substr(start, nl - start);
    EXPECT_EQ(fields[0].first, "time");
    Time t;
    EXPECT_TRUE(parseRFC3339(fields[0].second, t)) << fields[0].second;
    EXPECT_EQ(fields[1].first, "level");
    EXPECT_EQ(fields[2].first, "event");
    events.insert(fields[2].second);
  }
  EXPECT_EQ(start, err.size());
  EXPECT_EQ(events, (std::set<std::string>{"start", "device_enrolled", "device_request",
                                           "sessions_purged", "shutdown"}));
}

TEST_F(DeviceFlow, ChallengePathsTreatAnUnreachableRegistryAsRevoked) {
  start("http://" + loopback());  // nothing listens there
  const http::test::Reply r = post(devices, "/bootstrap/challenge", R"({"device_id":"dev-1"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"error\":{\"code\":\"CONNECT_DEVICE_REVOKED\"}}\n");
  // The peer listing maps the same failure as unavailable.
  const http::test::Reply peers = post(devices, "/control/peers", "{}", gatewayHeaders());
  EXPECT_EQ(peers.status, 503);
  EXPECT_EQ(peers.body, "{\"error\":{\"code\":\"CONNECT_REGISTRY_UNAVAILABLE\"}}\n");
}

}  // namespace
}  // namespace qx::devices::test
