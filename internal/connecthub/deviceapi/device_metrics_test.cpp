// The device API's counts after a known mix of requests: every kind of
// refusal, registry failures, a relayed sample; and the state gauges.
#include <gtest/gtest.h>

#include "internal/connecthub/deviceapi/testing/fixture.h"
#include "internal/connecthub/registryclient/registry_metrics.h"
#include "internal/platform/metrics/testing/exposition.h"

namespace qx::devices {
namespace {

using test::FakeRequest;
using test::FakeResponse;

// Rebuilds the base fixture's device API with metrics on. The registry wrapper and the API record
// into the same set, so one scrape shows both the device side and the registry calls behind it.
class DeviceMetricsTest : public ::testing::Test, public test::FlowFixture {
 protected:
  DeviceMetricsTest() {
    DeviceOptions o = options();
    // Only the API sees the metered wrapper. The tests go on scripting the inner registry, which
    // the wrapper calls.
    o.Registry = NewMeteredRegistry(registry, *metrics);
    o.Metrics = metrics;
    api = NewDeviceAPI(o);
    handler = api->Handler();
  }

  // Writes the whole set as text and parses it into series name and value. Indexing the result
  // with a series that was not written gives 0, because std::map inserts it, so a test for absence
  // has to use count().
  std::map<std::string, double> scrape() const {
    std::string text;
    metrics->write(text);
    return metrics::parseExposition(text);
  }

  FakeResponse send(FakeRequest& r) { return test::serveOnce(handler, r); }
  // Makes r look forwarded by the gateway: it comes from the gateway's address with the gateway's
  // key, and the peer header names the device. Changes r itself and returns it for chaining.
  FakeRequest& viaGateway(FakeRequest& r, const std::string& peer = kDeviceAddr) {
    return r.from(std::string(kGatewayAddr) + ":50000")
        .set("X-Quorix-Gateway-Key", kGatewayKey)
        .set("X-Quorix-Peer", peer);
  }

  // Initialised before the constructor's body, which already hands it to the registry wrapper and
  // the API.
  std::shared_ptr<metrics::MetricSet> metrics = std::make_shared<metrics::MetricSet>();
};

// Sends a fixed list of requests, then a request with no slot free, a client over its rate and one
// good sample, and compares exact totals at the end. Adding a request anywhere here changes
// several of the expected numbers.
TEST_F(DeviceMetricsTest, AKnownMixOfRequestsGivesKnownCounts) {
  registry->answer("device", deviceJSON());
  registry->answer("sample", R"({"sequence":1})");
  registry->fail("peers", "CONNECT_REGISTRY_UNAVAILABLE");
  registry->fail("challenge", "CONNECT_CHALLENGE_LIMIT");  // a code only the registry knows

  struct Step {
    std::string target, method = "POST";
    int status;
    bool gateway = false;
    std::string body = "{}";
    bool abort = false;
  };
  const Step steps[] = {
      {"/bootstrap/enroll", "GET", 400},                      // BAD_REQUEST
      {"/bootstrap/enroll?x", "POST", 400},                   // BAD_REQUEST
      {"/exchange/session", "POST", 403},                     // FORBIDDEN: no gateway
      {"/bootstrap/nothing", "POST", 404},                    // NOT_FOUND, route other
      {"/exchange/sample", "POST", 401, true},                // CONNECT_SESSION_REQUIRED
      {"/bootstrap/enroll", "POST", 413, false, "{}", true},  // CONNECT_PAYLOAD_TOO_LARGE
      {"/control/peers", "POST", 503, true},                  // registry unavailable
      {"/bootstrap/challenge", "POST", 400, false,
       R"({"device_id":"dev-1"})"},  // the registry's own code
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.method + " " + s.target);
    FakeRequest r(s.method, s.target);
    r.withBody(s.body);
    if (s.gateway) viaGateway(r);
    // A body that breaks off while being read is answered 413, with the same code as one that is
    // too large.
    if (s.abort) r.bodyFails = true;
    EXPECT_EQ(send(r).status, s.status);
  }
  // Every slot taken: the next request is refused at once.
  for (int i = 0; i < DeviceAPI::kSlots; ++i) ASSERT_TRUE(api->acquireSlot());
  // The gauge is read during the scrape, so it shows the slots taken directly above without a
  // request having run.
  EXPECT_EQ(scrape()["quorix_hub_slots_in_use"], 16);
  {
    // Refused for want of a slot, yet still timed: this is the fourth request in the count of
    // /bootstrap/enroll.
    FakeRequest r("POST", "/bootstrap/enroll");
    EXPECT_EQ(send(r).status, 503);
  }
  // Must come before the requests below, which would otherwise all get 503, and before the final
  // expectation of 0 slots.
  for (int i = 0; i < DeviceAPI::kSlots; ++i) api->releaseSlot();
  // One client over its window: 120 admitted, then refused.
  for (int i = 0; i < 121; ++i) {
    FakeRequest r("POST", "/bootstrap/unknown");
    // An address no earlier request used, so its window starts empty and exactly 120 requests fit.
    r.from("198.51.100.7:1000");
    EXPECT_EQ(send(r).status, i < 120 ? 404 : 429);
  }
  // A sample with a session, relayed with its three miners.
  protocol::Device d;
  // The session is issued straight into the store, so no session exchange adds to the counts. Its
  // device has the address that viaGateway names as the peer by default.
  d.ID = "dev-1";
  d.Address = kDeviceAddr;
  protocol::Session session;
  ASSERT_TRUE(test::sync(api->sessions().issue(d, session)).ok());
  {
    FakeRequest r("POST", "/exchange/sample");
    viaGateway(r).set("Authorization", "Bearer " + session.Token);
    // The same miner is sent three times and counts as three: entries are counted, not distinct
    // ids.
    std::string miner = R"({"id":"m","address":"a","available":true,"at":"2025-01-02T03:04:05Z"})";
    r.withBody(R"({"sequence":1,"at":"2025-01-02T03:04:05Z","miners":[)" + miner + "," + miner +
               "," + miner + "]}");
    const FakeResponse w = send(r);
    EXPECT_EQ(w.status, 200) << w.body;
  }

  std::string text;
  metrics->write(text);
  // /bootstrap/enroll has four requests: two answered 400, one 413 and one 503. NOT_FOUND has one
  // from the steps and 120 from the busy client, whose last request is the single
  // CONNECT_RATE_LIMITED; all 121 of its requests are timed under "other", the refused one
  // included. The series expected at 0 are registered before any event, so they are written even
  // when nothing has happened.
  metrics::expectSeries(
      text,
      {
          {"quorix_hub_device_refusals_total{code=\"BAD_REQUEST\"}", 2},
          {"quorix_hub_device_refusals_total{code=\"FORBIDDEN\"}", 1},
          {"quorix_hub_device_refusals_total{code=\"NOT_FOUND\"}", 121 - 1 + 1},
          {"quorix_hub_device_refusals_total{code=\"CONNECT_SESSION_REQUIRED\"}", 1},
          {"quorix_hub_device_refusals_total{code=\"CONNECT_PAYLOAD_TOO_LARGE\"}", 1},
          {"quorix_hub_device_refusals_total{code=\"CONNECT_API_CAPACITY\"}", 1},
          {"quorix_hub_device_refusals_total{code=\"CONNECT_RATE_LIMITED\"}", 1},
          {"quorix_hub_device_refusals_total{code=\"CONNECT_REGISTRY_UNAVAILABLE\"}", 1},
          {"quorix_hub_device_refusals_total{code=\"other\"}", 1},
          {"quorix_hub_device_refusals_total{code=\"CONNECT_PROOF_INVALID\"}", 0},
          {"quorix_hub_registry_calls_total{action=\"peers\",result=\"CONNECT_REGISTRY_"
           "UNAVAILABLE\"}",
           1},
          {"quorix_hub_registry_calls_total{action=\"challenge\",result=\"other\"}", 1},
          {"quorix_hub_registry_calls_total{action=\"challenge\",result=\"ok\"}", 0},
          // The challenge and the sample each look the device up first.
          {"quorix_hub_registry_calls_total{action=\"device\",result=\"ok\"}", 2},
          {"quorix_hub_registry_calls_total{action=\"sample\",result=\"ok\"}", 1},
          {"quorix_hub_registry_call_duration_seconds_count{action=\"sample\"}", 1},
          {"quorix_hub_registry_call_duration_seconds_count{action=\"peers\"}", 1},
          {"quorix_hub_registry_call_duration_seconds_count{action=\"enroll\"}", 0},
          {"quorix_hub_samples_relayed_total", 1},
          {"quorix_hub_sample_miners_total", 3},
          {"quorix_hub_device_request_duration_seconds_count{route=\"/bootstrap/enroll\"}", 4},
          {"quorix_hub_device_request_duration_seconds_count{route=\"/exchange/sample\"}", 2},
          {"quorix_hub_device_request_duration_seconds_count{route=\"other\"}", 1 + 121},
          {"quorix_hub_device_request_duration_seconds_count{route=\"/control/peers\"}", 1},
          {"quorix_hub_device_request_duration_seconds_bucket{route=\"/control/"
           "peers\",le=\"+Inf\"}",
           1},
          {"quorix_hub_sessions", 1},
          {"quorix_hub_rate_windows", 3},  // the default peer, the busy client, the device
          {"quorix_hub_slots_in_use", 0},
      });
}

TEST_F(DeviceMetricsTest, StateGaugesFollowTheTablesAndLeaveWithTheDeviceAPI) {
  protocol::Device d;
  d.ID = "dev-2";
  d.Address = "10.240.0.6";
  protocol::Session s;
  ASSERT_TRUE(test::sync(api->sessions().issue(d, s)).ok());
  // A second session for the same device is added beside the first rather than replacing it, hence
  // the 2 below.
  ASSERT_TRUE(test::sync(api->sessions().issue(d, s)).ok());
  EXPECT_EQ(scrape()["quorix_hub_sessions"], 2);
  // Purging goes by device id, so one call drops both sessions.
  ASSERT_TRUE(test::sync(api->sessions().purgeDevice("dev-2")).ok());
  EXPECT_EQ(scrape()["quorix_hub_sessions"], 0);
  // Without the device API there is nothing to report, and scraping is safe.
  api.reset();
  // The gauges hold the device API weakly, and their series go only when no owner is left; the
  // handler is therefore dropped along with api.
  handler = nullptr;
  const auto m = scrape();
  EXPECT_FALSE(m.count("quorix_hub_sessions"));
  EXPECT_FALSE(m.count("quorix_hub_slots_in_use"));
  // Counters belong to the set, so they outlast the device API. Only the gauges that read through
  // the weak pointer disappear.
  EXPECT_TRUE(m.count("quorix_hub_samples_relayed_total"));
}

// Stores kept in another process, as the shared store is: they cannot say
// how much they hold without being asked, and this one cannot be reached.
class UnreachableSessions final : public SessionStore {
 public:
  boost::asio::awaitable<Error> issue(SessionKey, deviceSession) override { co_return down(); }
  boost::asio::awaitable<Error> lookup(SessionKey, std::optional<deviceSession>&) override {
    co_return down();
  }
  boost::asio::awaitable<Error> purgeDevice(std::string) override { co_return down(); }
  boost::asio::awaitable<Error> count(std::size_t&) override { co_return down(); }

 private:
  // The one answer of every operation above, so a request that needs a session fails with the
  // store's own code.
  static Error down() { return Error(codes::kSessionStoreUnavailable); }
};

class RemoteWindows final : public RateWindows {
 public:
  // Admits everyone, so the request below gets past rate limiting and reaches the session store.
  boost::asio::awaitable<bool> admit(std::string) override { co_return true; }
  // A value that must never show up: a scrape that waited for this count would report 7 windows.
  boost::asio::awaitable<std::size_t> count() override { co_return 7; }
};

TEST_F(DeviceMetricsTest, AScrapeNeverWaitsOnStoresKeptElsewhere) {
  DeviceOptions o = options();
  // A fresh set, put in the member as well, so that scrape() reads what the new API records and
  // nothing registered for the fixture's first API.
  o.Metrics = metrics = std::make_shared<metrics::MetricSet>();
  o.SessionStore = std::make_shared<UnreachableSessions>();
  o.RateWindows = std::make_shared<RemoteWindows>();
  api = NewDeviceAPI(o);
  handler = api->Handler();

  FakeRequest r("POST", "/exchange/sample");
  viaGateway(r).set("Authorization", "Bearer " + std::string(43, 'a'));
  const FakeResponse w = send(r);
  // The token belongs to no session, but the answer is 503 and not 401: a store that cannot be
  // asked is not treated as one that found nothing.
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, errorBody("CONNECT_SESSION_STORE_UNAVAILABLE"));

  auto m = scrape();
  // The store's code is in the catalogue, so it has a label of its own and "other" stays at 0.
  EXPECT_EQ(m["quorix_hub_device_refusals_total{code=\"CONNECT_SESSION_STORE_UNAVAILABLE\"}"], 1);
  EXPECT_EQ(m["quorix_hub_device_refusals_total{code=\"other\"}"], 0);
  // Left out altogether rather than written as 0, which would read as a hub without sessions. The
  // slots are counted in the API itself, so their gauge needs no store.
  EXPECT_FALSE(m.count("quorix_hub_sessions"));
  EXPECT_FALSE(m.count("quorix_hub_rate_windows"));
  EXPECT_EQ(m["quorix_hub_slots_in_use"], 0);
}

// Without a metrics registry the device API answers exactly as before.
TEST(DeviceMetricsOff, AnswersAreTheSame) {
  test::FlowFixture plain;
  FakeRequest r("POST", "/bootstrap/nothing");
  const FakeResponse w = test::serveOnce(plain.handler, r);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, test::FlowFixture::errorBody("NOT_FOUND"));
  // A null pointer here is what turns each metrics hook into a mere null test.
  EXPECT_EQ(plain.api->metrics(), nullptr);
}

}  // namespace
}  // namespace qx::devices
