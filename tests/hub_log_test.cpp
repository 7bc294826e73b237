// The hub's log and its health on the metrics listener, on the real binary
// against a loopback registry and a real redis-server (with a password):
// every line parses and carries time, level and event; a registry or store
// that goes away and comes back gives one line each way however many
// requests fail in between, and /readyz follows it; standard error that
// nobody reads stalls no request, and what was dropped is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/connecthub/registryclient/testing/fake_registry.h"
#include "internal/connectprotocol/protocol/codes.h"
#include "internal/platform/core/time.h"
#include "internal/platform/json/json.h"
#include "internal/platform/redis/testing/test_server.h"
#include "tests/testing/device_hub.h"

namespace qx::devices::test {

// The members every line carries.
struct logLine {
  std::string time, level, event;
};

}  // namespace qx::devices::test

template <>
struct qx::json::Fields<qx::devices::test::logLine> {
  using T = qx::devices::test::logLine;
  static constexpr auto list =
      std::tuple{field("time", &T::time), field("level", &T::level), field("event", &T::event)};
};

namespace qx::devices::test {
namespace {

using devices::testing::FakeRegistry;
using devices::testing::Received;

constexpr const char* kGatewayKey = "gateway-secret-7f3a";
constexpr const char* kRegistryKey = "registry-secret-91c2";
constexpr const char* kRedisPassword = "redis-secret-44d0";

// The lines of a JSON log, each checked for its three members.
std::vector<logLine> parseJSONLines(const std::string& text) {
  std::vector<logLine> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string_view line(text.data() + start, nl - start);
    logLine l;
    EXPECT_TRUE(json::decode(line, l, json::Mode::Lenient).ok()) << line;
    Time t;
    EXPECT_TRUE(parseRFC3339(l.time, t) && l.time.ends_with("Z")) << line;
    EXPECT_TRUE(l.level == "debug" || l.level == "info" || l.level == "warn" || l.level == "error")
        << line;
    EXPECT_FALSE(l.event.empty()) << line;
    out.push_back(std::move(l));
  }
  EXPECT_EQ(start, text.size()) << "a line without its newline";
  return out;
}

std::size_t countEvent(const std::vector<logLine>& lines, std::string_view event) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const logLine& l) { return l.event == event; });
}

http::test::Reply get(const std::string& address, const std::string& path) {
  Client c(address);
  EXPECT_TRUE(c.connected()) << address;
  c.send("GET " + path + " HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n\r\n");
  return c.read();
}

class HubLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis.running()) << "redis-server did not start";
    // While the registry is down it closes every connection unanswered.
    registry.Answer("device", [this](const Received&) {
      devices::testing::Reply r =
          devices::testing::Reply::JSON(404, R"({"error":"CONNECT_DEVICE_NOT_FOUND"})");
      r.noAnswer = registryDown.load();
      return r;
    });
  }
  void start(const std::string& level) {
    const std::string config = R"({"registry_url":")" + registry.URL() + R"(","registry_key":")" +
                               kRegistryKey + R"(","gateway_key":")" + kGatewayKey +
                               R"(","gateway_source":"127.0.0.1","listen":")" + devices +
                               R"(","metrics_listen":")" + scrape + R"(","session_store":")" +
                               redis.url() + R"(","log":"json","log_level":")" + level + "\"}";
    hub = std::make_unique<HubProcess>(std::vector<std::string>{
        "-listen", service, "-device-config", dir.write("hub.json", config)});
    ASSERT_TRUE(hub->ready(devices) && hub->ready(scrape)) << hub->err();
  }
  // Stops the hub and gives back its lines, checked for secrets.
  std::vector<logLine> stop() {
    hub->stop();
    EXPECT_EQ(hub->wait(), 0);
    const std::string err = hub->err();
    for (const char* secret : {kGatewayKey, kRegistryKey, kRedisPassword}) {
      EXPECT_EQ(err.find(secret), std::string::npos) << secret;
    }
    return parseJSONLines(err);
  }

  // One device request that makes one registry call (an unknown device).
  int callRegistry() {
    return post(devices, "/bootstrap/challenge", R"({"device_id":"dev-1"})").status;
  }
  // One device request that asks the store for a session.
  int callStore() {
    return post(devices, "/exchange/sample", "{}",
                std::string(kGatewayKeyHeader) + ": " + kGatewayKey +
                    "\r\nAuthorization: Bearer unknown-token\r\n")
        .status;
  }
  // /readyz once its answer is want (within 20 s: a probe waits for 10 s
  // without a good call, and a store that is back for the client's
  // back-off).
  bool readyzBecomes(int want) {
    for (int i = 0; i < 200; ++i) {
      if (get(scrape, "/readyz").status == want) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  redis::test::TestServer redis{{.password = kRedisPassword}};
  FakeRegistry registry;
  std::atomic<bool> registryDown{false};
  TempDir dir;
  std::string service = loopback(), devices = loopback(), scrape = loopback();
  std::unique_ptr<HubProcess> hub;
};

TEST_F(HubLog, TransitionsGiveOneLineEachWayAndReadyzFollows) {
  start("info");
  EXPECT_EQ(get(scrape, "/livez").status, 200);
  const http::test::Reply ready = get(scrape, "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, R"({"ready":true,"parts":[{"name":"registry","up":true},)"
                        R"({"name":"session_store","up":true}]})"
                        "\n");

  // The registry goes away under traffic: /readyz says so at once.
  registryDown = true;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(callRegistry(), 403) << i;
  const http::test::Reply down = get(scrape, "/readyz");
  EXPECT_EQ(down.status, 503);
  EXPECT_NE(down.body.find(R"({"name":"registry","up":false})"), std::string::npos) << down.body;
  registryDown = false;
  EXPECT_EQ(callRegistry(), 403);
  EXPECT_EQ(get(scrape, "/readyz").status, 200);

  // The store goes away with no traffic at all: the probe finds it.
  redis.stop();
  ASSERT_TRUE(readyzBecomes(503));
  EXPECT_NE(get(scrape, "/readyz").body.find(R"({"name":"session_store","up":false})"),
            std::string::npos);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(callStore(), 503) << i;
  ASSERT_TRUE(redis.start());
  ASSERT_TRUE(readyzBecomes(200));
  EXPECT_EQ(callStore(), 401);

  const std::vector<logLine> lines = stop();
  EXPECT_EQ(countEvent(lines, "start"), 1u);
  EXPECT_EQ(countEvent(lines, "registry_unreachable"), 1u);
  EXPECT_EQ(countEvent(lines, "registry_reachable"), 1u);
  EXPECT_EQ(countEvent(lines, "store_unreachable"), 1u);
  EXPECT_EQ(countEvent(lines, "store_reachable"), 1u);
  EXPECT_EQ(countEvent(lines, "shutdown"), 1u);
  EXPECT_EQ(countEvent(lines, "device_request"), 0u) << "the access log is at debug";
  const std::string err = hub->err();
  EXPECT_NE(err.find(R"("event":"registry_reachable","failures":8)"), std::string::npos) << err;
}

// Standard error is a pipe the test does not read until the end: the
// hub's lines pile up, yet every request is answered, and the lines lost
// are counted in the log and in the metrics.
TEST_F(HubLog, UnreadStandardErrorStallsNoRequest) {
  start("debug");
  // Far more access lines than the pipe and the queue hold.
  for (int i = 0; i < 6000; ++i) {
    const int status = post(devices, "/bootstrap/none", "{}").status;
    ASSERT_TRUE(status == 404 || status == 429) << i << " " << status;
  }
  const http::test::Reply scraped = get(scrape, "/metrics");
  const std::size_t at = scraped.body.find("\nquorix_hub_log_lines_dropped_total ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(scraped.body.compare(at, 38, "\nquorix_hub_log_lines_dropped_total 0\n"), 0)
      << "nothing dropped";
  const std::vector<logLine> lines = stop();
  EXPECT_GE(countEvent(lines, "log_lines_dropped"), 1u);
  EXPECT_EQ(countEvent(lines, "shutdown"), 1u);
}

}  // namespace
}  // namespace qx::devices::test
