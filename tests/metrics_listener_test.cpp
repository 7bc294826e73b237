// The hub's metrics listener on the real binary: present only with
// "metrics_listen", serving GET /metrics alone, sharing the start-up errors
// and the shutdown of the other listeners.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "internal/platform/metrics/testing/exposition.h"
#include "tests/testing/device_hub.h"

namespace qx::devices::test {
namespace {

std::string config(const std::string& devices, const std::string& extra = "") {
  return R"({"registry_url":"http://127.0.0.1:9","registry_key":"rk","gateway_key":"gk","listen":")" +
         devices + "\"" + extra + "}";
}

Reply request(const std::string& address, const std::string& method, const std::string& target) {
  Client c(address);
  EXPECT_TRUE(c.connected()) << address;
  c.send(method + " " + target +
         " HTTP/1.1\r\nHost: hub\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  return c.read();
}

TEST(MetricsListener, WithoutTheKeyTheHubListensOnTwoPortsOnly) {
  TempDir dir;
  const std::string service = loopback(), devices = loopback();
  HubProcess hub({"-listen", service, "-device-config", dir.write("hub.json", config(devices))});
  ASSERT_TRUE(hub.ready(service) && hub.ready(devices)) << hub.err();
  // The listeners start one after the other: a third one would be bound
  // moments after the second answers, so look for a while.
  const std::set<int> two{portOf(service), portOf(devices)};
  for (const auto until = std::chrono::steady_clock::now() + 500ms;
       std::chrono::steady_clock::now() < until;) {
    ASSERT_EQ(listeningPorts(hub.pid()), two);
    std::this_thread::sleep_for(10ms);
  }
  // The metrics path is not a route of the other listeners.
  EXPECT_EQ(request(service, "GET", "/metrics").status, 404);
  hub.stop();
  EXPECT_EQ(hub.wait(), 0);
  EXPECT_EQ(hub.err(), "");
}

// A hub with all three listeners, each on a free loopback port.
class ScrapedHub : public ::testing::Test {
 protected:
  void SetUp() override {
    hub.emplace(std::vector<std::string>{
        "-listen", service, "-device-config",
        dir.write("hub.json", config(devices, R"(,"metrics_listen":")" + scrape + "\""))});
    ASSERT_TRUE(hub->ready(service) && hub->ready(devices) && hub->ready(scrape)) << hub->err();
  }

  TempDir dir;
  const std::string service = loopback(), devices = loopback(), scrape = loopback();
  std::optional<HubProcess> hub;
};

TEST_F(ScrapedHub, ServesGetMetricsAndRefusesTheRest) {
  EXPECT_EQ(listeningPorts(hub->pid()),
            (std::set<int>{portOf(service), portOf(devices), portOf(scrape)}));

  const Reply r = request(scrape, "GET", "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  for (const char* want : {"\nquorix_hub_build_info{version=\"", "\nprocess_open_fds ",
                           "\nprocess_cpu_seconds_total ", "\nprocess_start_time_seconds "}) {
    EXPECT_NE(r.body.find(want), std::string::npos) << want << " in\n" << r.body;
  }
  const struct {
    const char* method;
    const char* target;
    int status;
  } refused[] = {
      {"POST", "/metrics", 405}, {"PUT", "/metrics", 405},           {"GET", "/", 404},
      {"GET", "/healthz", 404},  {"POST", "/bootstrap/enroll", 404}, {"GET", "/metrics/x", 404},
      {"POST", "/readyz", 405},  {"GET", "/livez/x", 404},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Reply no = request(scrape, c.method, c.target);
    EXPECT_EQ(no.status, c.status);
    if (c.status == 405) {
      EXPECT_EQ(no.header("Allow"), "GET, HEAD");
    }
  }
  // The health routes: the process serves, and its registry (nothing
  // listens at its address) is down, found by the probe, which writes
  // nothing without "log".
  EXPECT_EQ(request(scrape, "GET", "/livez").status, 200);
  const Reply ready = request(scrape, "GET", "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, R"({"ready":false,"parts":[{"name":"registry","up":false}]})"
                        "\n");
  // The metrics listener goes with the others on a signal.
  hub->stop();
  EXPECT_EQ(hub->wait(), 0);
  EXPECT_EQ(hub->err(), "");
  EXPECT_FALSE(Client(scrape).connected());
}

// What the hub counts reaches the scrape, and the whole text passes the
// Prometheus project's checker.
TEST_F(ScrapedHub, TheScrapeOfABusyHubCountsItsRequestsAndPassesPromtool) {
  EXPECT_EQ(post(devices, "/bootstrap/enroll", "{}").status, 400);
  EXPECT_EQ(post(devices, "/exchange/session", "{}").status, 403);
  EXPECT_EQ(request(service, "GET", "/healthz").status, 200);
  // The registry at port 9 never answers.
  EXPECT_EQ(post(service, "/control/peers", "{}").status, 403);

  // A request's duration is recorded once its answer is written, which can
  // be a moment after the client has read it: scrape until the last one is in.
  Reply r;
  const auto timed = [](std::string_view route) {
    return "quorix_hub_device_request_duration_seconds_count{route=\"" + std::string(route) + "\"}";
  };
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    r = request(scrape, "GET", "/metrics");
    if (r.status != 200) break;
    auto series = metrics::parseExposition(r.body);
    if (series[timed("/bootstrap/enroll")] == 1 && series[timed("/exchange/session")] == 1 &&
        series[timed("/control/peers")] == 1) {
      break;
    }
  }
  ASSERT_EQ(r.status, 200);
  metrics::expectSeries(
      r.body,
      {
          {"quorix_hub_http_requests_total{listener=\"device\",status=\"400\"}", 1},
          {"quorix_hub_http_requests_total{listener=\"device\",status=\"403\"}", 1},
          {"quorix_hub_http_requests_total{listener=\"service\",status=\"200\"}", 1},
          {"quorix_hub_http_requests_total{listener=\"service\",status=\"403\"}", 1},
          {"quorix_hub_device_refusals_total{code=\"CONNECT_ENROLLMENT_INVALID\"}", 1},
          {"quorix_hub_device_refusals_total{code=\"FORBIDDEN\"}", 2},
          {"quorix_hub_device_request_duration_seconds_count{route=\"/bootstrap/enroll\"}", 1},
          {"quorix_hub_slots_in_use", 0},
          {"quorix_hub_sessions", 0},
      });
  // The scrape's own connection is open now; the others have closed, or are
  // closing.
  EXPECT_LE(metrics::parseExposition(r.body)["quorix_hub_open_connections{listener=\"device\"}"],
            2);

  EXPECT_EQ(metrics::promtoolVerdict(r.body), "");
  hub->stop();
  EXPECT_EQ(hub->wait(), 0);
  EXPECT_EQ(hub->err(), "");
}

TEST(MetricsListener, AnAddressInUseEndsTheStart) {
  TempDir dir;
  const std::string service = loopback(), devices = loopback();
  HubProcess hub(
      {"-listen", service, "-device-config",
       dir.write("hub.json", config(devices, R"(,"metrics_listen":")" + service + "\""))});
  EXPECT_EQ(hub.wait(), 1);
  EXPECT_EQ(hub.err(),
            "quorix-connect-hub: listen tcp " + service + ": bind: address already in use\n");
  EXPECT_FALSE(Client(devices).connected());
}

TEST(MetricsListener, AValueOfAnotherTypeMakesTheConfigurationInvalid) {
  TempDir dir;
  const std::string service = loopback(), devices = loopback();
  HubProcess hub({"-listen", service, "-device-config",
                  dir.write("hub.json", config(devices, R"(,"metrics_listen":9100)"))});
  EXPECT_EQ(hub.wait(), 1);
  EXPECT_EQ(hub.err(), "quorix-connect-hub: device configuration invalid\n");
}

}  // namespace
}  // namespace qx::devices::test
