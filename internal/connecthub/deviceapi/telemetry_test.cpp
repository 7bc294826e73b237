/*
 * Sends samples through the whole request handler and checks both the HTTP answer and the calls
 * that reach a scripted registry. The fixture scripts the "device" and "sample" answers and issues
 * a session, whose token the tests present. A sample looks up the device first and is relayed
 * afterwards, so the list of recorded actions tells how far a request got. One test runs the
 * handler on its own io_context, to cancel a request while the body workers are held. The last
 * test covers the peers route in the same way.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>

#include "internal/connecthub/deviceapi/body_work.h"

#include "internal/connecthub/deviceapi/testing/fixture.h"
#include "internal/connectprotocol/protocol/protocol.h"

namespace qx::devices {
namespace {

using test::FakeRequest;
using test::FakeResponse;
using test::request;
using namespace std::chrono_literals;

class TelemetryTest : public ::testing::Test, public test::FlowFixture {
 protected:
  TelemetryTest() {
    registry->answer("device", deviceJSON());
    // The 5 differs from the sequence the relay test sends, so an answer that merely echoed the
    // sample would show. The extra member must not reach the device.
    registry->answer("sample", R"({"sequence":5,"ignored":true})");
    token = issue("dev-1", kDeviceAddr);
  }

  std::string issue(const std::string& id, const std::string& address) {
    protocol::Device d;
    d.ID = id;
    d.Address = address;
    protocol::Session s;
    EXPECT_TRUE(test::sync(api->sessions().issue(d, s)).ok());
    return s.Token;
  }
  // The connection comes from the gateway, with its key, and the device's own address travels in
  // kPeerHeader. A session issued for another address needs its peer passed explicitly, or the
  // lookup refuses it.
  FakeResponse sample(std::string body, const std::string& tok,
                      const std::string& peer = kDeviceAddr) {
    FakeRequest r = request("/exchange/sample");
    r.from(std::string(kGatewayAddr) + ":50000").set(kGatewayKeyHeader, kGatewayKey);
    r.set(kPeerHeader, peer).set("Authorization", "Bearer " + tok);
    r.withBody(std::move(body));
    return test::serveOnce(handler, r);
  }
  // With n = 0 this gives an empty list, not a missing one. The entries are identical, ids
  // included, since the tests that use it depend on number and size alone.
  static std::string miners(std::size_t n) {
    std::string out = R"({"sequence":1,"at":"2025-01-02T03:04:05Z","miners":[)";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += ',';
      out += R"({"id":"m","address":"a","available":true,"at":"2025-01-02T03:04:05Z"})";
    }
    return out + "]}";
  }

  std::string token;
};

TEST_F(TelemetryTest, SampleIsRelayedAsRewrittenAndTheAcknowledgementReturned) {
  const std::string body =
      R"({"Sequence":7,"at":"2025-01-02T10:00:00.120+02:00","miners":[)"
      R"({"id":"m\u002d1","address":"<10.0.0.5>","model":"","serial_conflict":false,)"
      R"("power_watts":0,"uptime_seconds":12,"boot_time_precision_seconds":0,)"
      R"("available":false,"hashrate_th":1.50,"temperature":1e2,"at":"2025-01-02T08:00:00+00:00"},)"
      R"({"id":"m2","address":"b","available":true,"temperature":0.0000001,)"
      R"("at":"2025-01-02T08:00:00.000000000Z","booted_at":null}]})";
  const FakeResponse w = sample(body, token);
  ASSERT_EQ(w.status, 200) << w.body;
  // The unknown member is dropped without an error: the acknowledgement is read leniently, where
  // an unknown member in a sample is refused.
  EXPECT_EQ(w.body, "{\"data\":{\"sequence\":5}}\n");
  const auto sent = registry->calls();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].input, R"({"device_id":"dev-1"})");
  EXPECT_EQ(sent[1].action, "sample");
  EXPECT_EQ(sent[1].input,
            R"({"device_id":"dev-1","sample":{"sequence":7,"at":"2025-01-02T10:00:00.12+02:00",)"
            R"("miners":[{"id":"m-1","address":"\u003c10.0.0.5\u003e","power_watts":0,)"
            R"("uptime_seconds":12,"available":false,"hashrate_th":1.5,"temperature":100,)"
            R"("at":"2025-01-02T08:00:00Z"},{"id":"m2","address":"b","available":true,)"
            R"("temperature":1e-7,"at":"2025-01-02T08:00:00Z"}]}})");
}

TEST_F(TelemetryTest, NullAcknowledgementIsSequenceZero) {
  registry->answer("sample", "null");
  // Null leaves the acknowledgement at its defaults. Zero is acceptable here although a sample
  // with sequence 0 is refused.
  EXPECT_EQ(sample(miners(0), token).body, "{\"data\":{\"sequence\":0}}\n");
}

TEST_F(TelemetryTest, BoundsAndStrictDecoding) {
  struct Case {
    const char* name;
    std::string body;
    bool relayed;
  } cases[] = {
      {"sequence 1", R"({"sequence":1})", true},
      {"sequence 2147483647", R"({"sequence":2147483647})", true},
      {"sequence 0", R"({"sequence":0})", false},
      {"sequence 2147483648", R"({"sequence":2147483648})", false},
      {"sequence -1", R"({"sequence":-1})", false},
      {"sequence 1.5", R"({"sequence":1.5})", false},
      {"no miners member", R"({"sequence":3,"at":"2025-01-02T03:04:05Z"})", true},
      {"empty miners", R"({"sequence":3,"miners":[]})", true},
      {"65536 miners", miners(65536), true},
      {"65537 miners", miners(65537), false},
      {"unknown top-level member", R"({"sequence":3,"extra":1})", false},
      {"unknown member in a metric", R"({"sequence":3,"miners":[{"id":"m","x":1}]})", false},
      {"uptime as a fraction", R"({"sequence":3,"miners":[{"uptime_seconds":1.0}]})", false},
      {"two values", R"({"sequence":3} {"sequence":4})", false},
      {"empty body", "", false},
  };
  for (const auto& c : cases) {
    // A new registry starts with no recorded calls, so the checks on actions see this row alone.
    // The session is issued again after make(), because the token must belong to the API now in
    // use.
    registry = std::make_shared<test::ScriptedRegistry>();
    registry->answer("device", deviceJSON());
    registry->answer("sample", R"({"sequence":1})");
    make();
    token = issue("dev-1", kDeviceAddr);
    const FakeResponse w = sample(c.body, token);
    if (c.relayed) {
      EXPECT_EQ(w.status, 200) << c.name << ": " << w.body;
      EXPECT_EQ(registry->actions().back(), "sample") << c.name;
    } else {
      EXPECT_EQ(w.status, 400) << c.name;
      EXPECT_EQ(w.body, errorBody("CONNECT_SAMPLE_INVALID")) << c.name;
      // The device is looked up even for a bad body, since its standing is decided before the body
      // is read; the sample call must not follow.
      EXPECT_EQ(registry->actions(), std::vector<std::string>{"device"}) << c.name;
    }
  }
}

TEST_F(TelemetryTest, RevokedOrMovedDeviceLosesEverySession) {
  for (const bool revoked : {true, false}) {
    registry = std::make_shared<test::ScriptedRegistry>();
    make();
    const std::string first = issue("dev-1", kDeviceAddr);
    const std::string second = issue("dev-1", kDeviceAddr);
    const std::string other = issue("dev-2", "10.240.0.3");
    // Revoked, or now at another address than the session's.
    registry->answer("device", revoked ? deviceJSON(kDeviceAddr, true) : deviceJSON("10.240.0.4"));
    registry->answer("sample", "null");
    // The body could never decode, so 403 in place of 400 shows that revocation is decided first.
    const FakeResponse w = sample("this is not JSON", first);
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.body, errorBody("CONNECT_DEVICE_REVOKED"));
    // The second token was never presented before, so its 401 shows that the purge works by device
    // and not by the token in the request.
    for (const auto& t : {first, second}) {
      const FakeResponse again = sample(miners(1), t);
      EXPECT_EQ(again.status, 401) << revoked;
      EXPECT_EQ(again.body, errorBody("CONNECT_SESSION_REQUIRED"));
    }
    // The answer must now describe dev-2 at its session's own address; otherwise dev-2 would be
    // taken for a moved device and purged too.
    registry->answer("device", deviceJSON("10.240.0.3", false, "dev-2"));
    EXPECT_EQ(sample(miners(1), other, "10.240.0.3").status, 200);
    // The first request made one lookup, the two refused with 401 made none, and dev-2's made a
    // lookup and a relay.
    EXPECT_EQ(registry->actions(), (std::vector<std::string>{"device", "device", "sample"}));
  }
}

TEST_F(TelemetryTest, RegistryFailuresAreMapped) {
  struct Case {
    const char* name;
    std::function<void()> script;
    int status;
    const char* code;
  } cases[] = {
      {"device lookup unreachable",
       [&] { registry->fail("device", "CONNECT_REGISTRY_UNAVAILABLE"); }, 503,
       "CONNECT_REGISTRY_UNAVAILABLE"},
      {"unknown device", [&] { registry->fail("device", "CONNECT_DEVICE_NOT_FOUND"); }, 400,
       "CONNECT_DEVICE_NOT_FOUND"},
      {"sample refused", [&] { registry->fail("sample", "CONNECT_SAMPLE_STALE"); }, 400,
       "CONNECT_SAMPLE_STALE"},
      {"acknowledgement of the wrong kind", [&] { registry->answer("sample", "[]"); }, 503,
       "CONNECT_REGISTRY_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    // The working answers are restored before the row's script overrides one of them, so a failure
    // scripted by one row does not carry into the next. The same token serves all rows, as a
    // registry failure does not end the session.
    registry->answer("device", deviceJSON());
    registry->answer("sample", "null");
    c.script();
    const FakeResponse w = sample(miners(1), token);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, errorBody(c.code)) << c.name;
  }
}

// Checks that cancelling a request ends its wait for a body worker: the answer must come while the
// workers are still held, and the request's slot must be given back.
TEST_F(TelemetryTest, ClientGoneWhileALargeSampleWaitsStopsWaitingAndFreesTheSlot) {
  // Both workers busy until the test lets them go: a large sample waits.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Counted down from inside the held work, so wait() returns only once each worker is really
  // occupied and not merely has work queued.
  std::latch busy(kBodyWorkers);
  boost::asio::io_context other;
  for (unsigned i = 0; i < kBodyWorkers; ++i) {
    boost::asio::co_spawn(
        other,
        [&]() -> boost::asio::awaitable<void> {
          auto hold = [&] {
            busy.count_down();
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return open; });
            return 0;
          };
          // A context of its own that nothing cancels, so the worker stays held until open is set.
          co_await api->workers().run(Context(), std::move(hold));
        },
        boost::asio::detached);
  }
  // The holding coroutines run on a separate io_context and thread, leaving io below to the
  // request and its timer.
  std::thread holder([&] { other.run(); });
  busy.wait();
  // Lets the workers go however the test ends.
  struct Release {
    // Runs on an early return from a failed ASSERT too. It is declared after the mutex, the
    // condition variable, the io_context and the thread, so it runs before they are destroyed; a
    // std::thread still joinable at that point would end the process.
    std::function<void()> fn;
    ~Release() { fn(); }
  } release{[&] {
    {
      // open changes under the lock, so a worker between its check and its sleep cannot miss the
      // wake-up.
      const std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
    // The pool's threads post to other: they are joined before it goes.
    handler = {};
    api.reset();
    // Has to come after open is set: run() returns only when the held coroutines finish, so
    // joining earlier would wait for ever.
    holder.join();
  }};

  const std::string body = miners(4096);  // well above what is worked on inline
  // A body small enough to be worked on inline would never wait for a worker, and the test would
  // prove nothing.
  ASSERT_GT(body.size(), kInlineBody);
  FakeRequest r = request("/exchange/sample");
  r.from(std::string(kGatewayAddr) + ":50000").set(kGatewayKeyHeader, kGatewayKey);
  r.set(kPeerHeader, kDeviceAddr).set("Authorization", "Bearer " + token).withBody(body);
  FakeResponse w;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { co_await handler(r, w); }, boost::asio::detached);
  // The timer shares io with the handler, so the cancel runs on the same thread, after the handler
  // has had 50 ms to reach its wait.
  boost::asio::steady_timer gone(io, std::chrono::milliseconds(50));
  gone.async_wait([&](auto) { r.context().cancel(); });
  // Answered with the workers still held (the bound only keeps a broken
  // build from hanging here).
  io.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(w.sent()) << "still waiting for the worker after the client left";

  // The relay yields no result for a cancelled request, which is answered as an unavailable
  // registry.
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(registry->actions(), std::vector<std::string>{"device"});  // nothing relayed
  // Every slot is free again.
  for (int i = 0; i < DeviceAPI::kSlots; ++i) EXPECT_TRUE(api->acquireSlot()) << i;
  // Taking all the slots above succeeds only if the cancelled request returned its own; they are
  // handed back here so that none stays taken.
  for (int i = 0; i < DeviceAPI::kSlots; ++i) api->releaseSlot();
}

TEST_F(TelemetryTest, PeersTakeNoParametersAndPassTheListThrough) {
  const std::string list = "[" + deviceJSON() + "," + deviceJSON("10.240.0.3", true, "dev-0") + "]";
  // data is what the registry would answer and answer is what the client must get. A null body
  // counts as an empty object, a list passes through byte for byte, and null and [] stay distinct.
  struct Case {
    const char* name;
    std::string body, data;
    int status;
    std::string answer;
  } cases[] = {
      {"empty object", "{}", list, 200, "{\"data\":" + list + "}\n"},
      {"null in white space", " \n null \t", "null", 200, "{\"data\":null}\n"},
      {"empty list stays empty", "{ }", "[]", 200, "{\"data\":[]}\n"},
      {"a member", R"({"limit":1})", "[]", 400, errorBody("BAD_REQUEST")},
      {"an array", "[]", "[]", 400, errorBody("BAD_REQUEST")},
      {"empty body", "", "[]", 400, errorBody("BAD_REQUEST")},
      {"two values", "{} {}", "[]", 400, errorBody("BAD_REQUEST")},
      {"a list of the wrong kind", "{}", "{}", 503, errorBody("CONNECT_REGISTRY_UNAVAILABLE")},
  };
  for (const auto& c : cases) {
    registry->answer("peers", c.data);
    const FakeResponse w = post("/control/peers", c.body, "10.9.9.9");
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.answer) << c.name;
  }
  // The last row's call did reach the registry, with an empty object as input; it was the
  // registry's answer that had the wrong kind.
  EXPECT_EQ(registry->calls().back().input, "{}");
  registry->fail("peers", "CONNECT_REGISTRY_NOT_READY");
  EXPECT_EQ(post("/control/peers", "{}", "10.9.9.9").body, errorBody("CONNECT_REGISTRY_NOT_READY"));
}

}  // namespace
}  // namespace qx::devices
