/*
 * Sends fake requests through the device API's handler and checks which of admission's steps
 * answers, with what status and body, and whether the request body was read. Many tests use a path
 * without a route, so that a 404 means the request got through admission and anything else names
 * the step that stopped it. The limits checked are 120 requests in a client's window, 16 requests
 * in progress and bodies of 32 MiB. InFlight holds requests halfway on a timer to fill the slots,
 * while the other request tests serve one request after another. The last two tests call
 * registryStatus and decodeStrict directly, without the handler.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <list>
#include <string>

#include "internal/connecthub/deviceapi/branches.h"
#include "internal/connecthub/deviceapi/device_api.h"
#include "internal/connecthub/deviceapi/testing/fixture.h"

namespace qx::devices {
namespace {

using test::FakeRequest;
using test::FakeResponse;
using test::request;
using test::ScriptedRegistry;
using test::serveOnce;

// FlowFixture supplies the handler, the API, the registry and the settings. A test that changes a
// setting calls make() afterwards, so that the API it then asks is built with the change.
class PipelineTest : public ::testing::Test, public test::FlowFixture {
 protected:
  // Sets both marks of the gateway, its address and its key.
  // GatewayPathsNeedTheGatewayBootstrapPathsDoNot shows that either one alone is refused.
  static FakeRequest fromGateway(std::string target) {
    FakeRequest r = request(std::move(target));
    r.from(std::string(kGatewayAddr) + ":50000").set(kGatewayKeyHeader, kGatewayKey);
    return r;
  }
  FakeResponse serve(FakeRequest& r) { return serveOnce(handler, r); }
};

TEST_F(PipelineTest, OnlyBarePostsToCanonicalPathsAreAdmitted) {
  struct Case {
    const char* method;
    const char* target;
    int want;  // 400 refused by the rule; 404 admitted (no such branch)
  } cases[] = {
      {"GET", "/bootstrap/nowhere", 400},
      {"HEAD", "/bootstrap/nowhere", 400},
      {"post", "/bootstrap/nowhere", 400},
      {"POST", "/bootstrap/nowhere?x=1", 400},
      {"POST", "/bootstrap/nowhere?", 400},
      {"POST", "/bootstrap/%6Eowhere", 400},  // an escaped letter
      {"POST", "/bootstrap%2Fnowhere", 400},  // an escaped slash
      {"POST", "/bootstrap/caf%c3%a9", 400},  // lower-case hexadecimal digits
      {"POST", "/bootstrap/%7Euser", 400},    // "~" needs no escape
      {"POST", "/bootstrap/nowhere", 404},
      {"POST", "/bootstrap/caf%C3%A9", 404},     // non-ASCII escaped canonically
      {"POST", "/bootstrap/a%20b", 404},         // a space must be escaped
      {"POST", "/bootstrap/$&+,-.:;=@_~", 404},  // the bytes that stand as they are
      {"POST", "/bootstrap/%22q%22", 404},
  };
  for (const auto& c : cases) {
    FakeRequest r = request(c.target, c.method);
    const FakeResponse w = serve(r);
    EXPECT_EQ(w.status, c.want) << c.method << " " << c.target;
    if (c.want == 400) {
      EXPECT_EQ(w.body, errorBody("BAD_REQUEST")) << c.target;
      // A refusal by the rule has to come before the body is touched, so a malformed request costs
      // no read.
      EXPECT_EQ(r.bodyReads, 0) << c.target;
    }
  }
  // Refusals by the rule are neither counted nor given a slot: only the
  // admitted requests above reached the window of their client.
  for (int i = 0; i < 120 - 5; ++i) {
    // Five rows of the table expect 404, so these 115 requests bring the client to 120. If a 400
    // were counted too, one of them would already get 429.
    FakeRequest probe = request("/bootstrap/nowhere");
    ASSERT_EQ(serve(probe).status, 404) << i;
  }
  FakeRequest last = request("/bootstrap/nowhere");
  EXPECT_EQ(serve(last).status, 429);
  // All 16 slots can be taken, so neither the refused nor the answered requests kept one.
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(api->acquireSlot());
}

TEST_F(PipelineTest, RequestBeyondTheWindowIsRateLimited) {
  for (int i = 0; i < 120; ++i) {
    FakeRequest r = request("/bootstrap/nowhere");
    ASSERT_EQ(serve(r).status, 404);
  }
  // The 121st request from the same client, one more than the window holds.
  FakeRequest r = request("/bootstrap/nowhere");
  const FakeResponse w = serve(r);
  EXPECT_EQ(w.status, 429);
  EXPECT_EQ(w.body, errorBody("CONNECT_RATE_LIMITED"));
}

// Requests started on one io_context, answered as the test lets them.
struct InFlight {
  // Keeps a reference, so the handler must outlive this object. A temporary passed here would
  // dangle.
  explicit InFlight(const http::Handler& h) : handler(h) {}

  // Starts a request and runs what is ready; the request stays in flight
  // while it waits on the gate.
  FakeResponse& start(FakeRequest& r, bool holdSend = false) {
    // The answer is created in a list because a suspended request keeps a reference to it while
    // later requests add more; a vector could move it.
    FakeResponse& w = answers.emplace_back();
    if (holdSend) w.sendGate = &gate;
    // The handler works on r and w by reference across its suspensions, so r must live until its
    // answer is written. fill keeps its requests in held for this reason.
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { co_await handler(r, w); },
        boost::asio::detached);
    io.restart();  // the context stops whenever it runs out of work
    // poll runs what is ready and doesn't wait, so it returns once the request has finished or is
    // suspended on the gate.
    io.poll();
    return w;
  }
  // Sixteen requests from clients of their own, held on the gate.
  void fill(const std::string& target, bool holdSend) {
    for (int i = 0; i < 16; ++i) {
      FakeRequest& r = held.emplace_back(request(target));
      // With an address each, the sixteen requests count against sixteen windows, so the slots are
      // what runs out and not one client's window.
      r.from("198.51.100." + std::to_string(i) + ":1");
      // Without holdSend the request stops while reading its body; with it, the request stops
      // while writing its answer. Both points lie after the slot is taken.
      if (!holdSend) r.bodyGate = &gate;
      start(r, holdSend);
    }
  }
  void release() {
    // Cancelling completes the waits pending now. The expiry stays an hour away, so a request that
    // reaches the gate later would wait again.
    gate.cancel();
    io.restart();
    io.poll();
  }

  const http::Handler& handler;
  boost::asio::io_context io;
  // Declared after io, which it is built from. The hour is far longer than a test takes, so
  // waiting requests go on when release cancels the timer, not because it ran out.
  boost::asio::steady_timer gate{io, std::chrono::hours(1)};
  // A list, like answers, so that adding a request leaves references to the earlier ones valid.
  std::list<FakeRequest> held;
  std::list<FakeResponse> answers;
};

TEST_F(PipelineTest, SixteenRequestsInProgressAndTheSeventeenthIsRefusedAtOnce) {
  InFlight f(handler);
  f.fill("/bootstrap/nowhere", false);  // each waits in its body read
  FakeRequest extra = request("/bootstrap/nowhere");
  // It comes back with an answer although the gate is still closed: a request without a slot is
  // refused, not queued.
  const FakeResponse& refused = f.start(extra);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, errorBody("CONNECT_API_CAPACITY"));
  EXPECT_EQ(extra.bodyReads, 0);

  f.release();  // the 16 finish their answers and give their slots back
  // Stops before the last answer, which belongs to the seventeenth request and was checked above.
  for (auto it = f.answers.begin(); it != std::prev(f.answers.end()); ++it) {
    EXPECT_EQ(it->status, 404);
  }
  FakeRequest again = request("/bootstrap/nowhere");
  EXPECT_EQ(f.start(again).status, 404);
}

TEST_F(PipelineTest, RefusedRequestsHoldTheirSlotUntilTheAnswerIsWritten) {
  InFlight f(handler);
  // Untrusted requests for a gateway path: refused after taking a slot, and
  // their answers are slow to write.
  f.fill("/exchange/session", true);
  // The sixteen refusals are decided but not yet written, and this well-formed request still finds
  // no slot.
  FakeRequest bootstrap = request("/bootstrap/nowhere");
  EXPECT_EQ(f.start(bootstrap).status, 503);

  f.release();
  for (auto it = f.answers.begin(); it != std::prev(f.answers.end()); ++it) {
    EXPECT_EQ(it->status, 403);
    EXPECT_EQ(it->body, errorBody("FORBIDDEN"));
  }
  // Taking all 16 shows that writing the answers gave the slots back.
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(api->acquireSlot()) << i;
}

// /control/unknown from a stranger gets 403 and not 404: the gateway check comes before the route
// matters, so the answer doesn't tell which gateway paths exist.
TEST_F(PipelineTest, GatewayPathsNeedTheGatewayBootstrapPathsDoNot) {
  struct Case {
    const char* target;
    bool trusted;
    int want;
  } cases[] = {
      {"/exchange/session", false, 403},  {"/control/peers", false, 403},
      {"/control/unknown", false, 403},   {"/exchange/unknown", true, 404},
      {"/bootstrap/unknown", false, 404},
  };
  for (const auto& c : cases) {
    FakeRequest r = c.trusted ? fromGateway(c.target) : request(c.target);
    const FakeResponse w = serve(r);
    EXPECT_EQ(w.status, c.want) << c.target;
    // The 404 rows have had their body read, while a 403 is given before the read.
    EXPECT_EQ(r.bodyReads > 0, c.want != 403) << c.target;
  }
  // The right key from another address, and the gateway's address without
  // its key, are both refused.
  FakeRequest other = request("/exchange/session");
  other.from("192.0.2.2:5000").set(kGatewayKeyHeader, kGatewayKey);
  EXPECT_EQ(serve(other).status, 403);
  FakeRequest keyless = request("/exchange/session");
  keyless.from(std::string(kGatewayAddr) + ":5000");
  EXPECT_EQ(serve(keyless).status, 403);
}

TEST_F(PipelineTest, WithoutAGatewaySourceOnlyBootstrapPathsAreServed) {
  gatewaySource = "";
  make();
  // The request still carries the gateway's address and key, so the refusal comes from the missing
  // setting and not from the request.
  FakeRequest exchange = fromGateway("/exchange/challenge");
  EXPECT_EQ(serve(exchange).body, errorBody("FORBIDDEN"));
  FakeRequest control = fromGateway("/control/peers");
  EXPECT_EQ(serve(control).status, 403);
  FakeRequest bootstrap = request("/bootstrap/unknown");
  EXPECT_EQ(serve(bootstrap).status, 404);
}

TEST_F(PipelineTest, WithoutARegistryEveryActionIsUnavailable) {
  registry = nullptr;
  make();
  FakeRequest r = fromGateway("/control/peers");
  // An empty object is what the peers branch accepts, so the request gets as far as the registry
  // call and the 503 comes from there, not from decoding.
  r.withBody("{}");
  const FakeResponse w = serve(r);
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, errorBody("CONNECT_REGISTRY_UNAVAILABLE"));
}

TEST_F(PipelineTest, SampleWithoutSessionIsRefusedBeforeItsBodyIsRead) {
  FakeRequest r = fromGateway("/exchange/sample");
  r.set("Authorization", "Bearer " + randomToken()).set(kPeerHeader, "10.240.0.2");
  // One byte over the limit would give 413 if the body were read, so the 401 shows that the
  // session is checked first.
  r.withBody(std::string(DeviceAPI::kMaxBody + 1, ' '));
  const FakeResponse w = serve(r);
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body, errorBody("CONNECT_SESSION_REQUIRED"));
  EXPECT_EQ(r.bodyReads, 0);
  // The session is looked up in the hub's own store; the registry isn't asked about an unknown
  // token.
  EXPECT_TRUE(registry->calls().empty());
}

// Where several checks would refuse a request, the first in admission's
// order answers: the rule, the window, the gateway, the session, the body.
TEST_F(PipelineTest, TheFirstFailingCheckOfAdmissionAnswers) {
  // The client 192.0.2.10 has used up its window; 192.0.2.11 has not.
  for (int i = 0; i < 120; ++i) {
    FakeRequest r = request("/bootstrap/nowhere");
    ASSERT_EQ(serve(r).status, 404);
  }
  // Each row fails the step it is named for, and the first four would fail later steps as well, so
  // the code in the answer tells which step came first. The GET row, for instance, also comes from
  // a client with a full window, lacks the gateway's marks and has no session, yet gets 400.
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* from;  // nullptr: the gateway
    bool session;      // a valid session token
    std::size_t body;
    int want;
    const char* code;
  } cases[] = {
      {"rule before window", "GET", "/exchange/sample", "192.0.2.10:1", false, 0, 400,
       "BAD_REQUEST"},
      {"window before gateway", "POST", "/exchange/sample", "192.0.2.10:1", false, 0, 429,
       "CONNECT_RATE_LIMITED"},
      {"gateway before session", "POST", "/exchange/sample", "192.0.2.11:1", false, 0, 403,
       "FORBIDDEN"},
      {"session before body", "POST", "/exchange/sample", nullptr, false, DeviceAPI::kMaxBody + 1,
       401, "CONNECT_SESSION_REQUIRED"},
      {"body after session", "POST", "/exchange/sample", nullptr, true, DeviceAPI::kMaxBody + 1,
       413, "CONNECT_PAYLOAD_TOO_LARGE"},
      {"body before route", "POST", "/exchange/nowhere", nullptr, false, DeviceAPI::kMaxBody + 1,
       413, "CONNECT_PAYLOAD_TOO_LARGE"},
  };
  // The last row carries an unknown token but gets 413, not 401: a path without a route isn't
  // asked for a session, though its body is still limited.
  const std::string token = randomToken();
  // Puts the session straight into the store, so the test needs no proof. Its address equals the
  // peer header sent below, and it has 15 minutes left on the test clock.
  DeviceAPIPeer::store(*api, token,
                       {"dev-1", "10.240.0.2", clock.now.add(std::chrono::minutes(15))});
  for (const Case& c : cases) {
    FakeRequest r = c.from ? request(c.target, c.method) : fromGateway(c.target);
    // Such a row also lacks the gateway's key, so it can't pass for the gateway by its other
    // headers.
    if (c.from) r.from(c.from);
    r.set(kPeerHeader, "10.240.0.2");
    r.set("Authorization", "Bearer " + (c.session ? token : randomToken()));
    r.withBody(std::string(c.body, ' '));
    const FakeResponse w = serve(r);
    EXPECT_EQ(w.status, c.want) << c.name;
    EXPECT_EQ(w.body, errorBody(c.code)) << c.name;
  }
  // Every row was stopped in admission, so none of them may have led to a registry call.
  EXPECT_TRUE(registry->calls().empty());
}

TEST_F(PipelineTest, BodiesUpTo32MiBAreRead) {
  FakeRequest exact = request("/bootstrap/unknown");
  exact.withBody(std::string(DeviceAPI::kMaxBody, ' '));
  // 404 means the full body was accepted and the request went on to the missing route.
  EXPECT_EQ(serve(exact).status, 404);
  // 32 * 1024 * 1024 bytes, the limit that the handler gave to the body read.
  EXPECT_EQ(exact.bodyLimit, 33554432u);

  FakeRequest over = request("/bootstrap/unknown");
  over.withBody(std::string(DeviceAPI::kMaxBody + 1, ' '));
  const FakeResponse w = serve(over);
  EXPECT_EQ(w.status, 413);
  EXPECT_EQ(w.body, errorBody("CONNECT_PAYLOAD_TOO_LARGE"));

  FakeRequest aborted = request("/bootstrap/unknown");
  // A read that fails gets the same 413 as a body that is too long; this request has no oversized
  // body.
  aborted.bodyFails = true;
  EXPECT_EQ(serve(aborted).status, 413);
}

TEST_F(PipelineTest, EveryAnswerIsOneJSONLineWithTheSecurityHeaders) {
  std::vector<FakeRequest> requests;
  requests.emplace_back(request("/bootstrap/unknown", "GET"));  // 400
  requests.emplace_back(request("/exchange/session"));          // 403
  requests.emplace_back(request("/bootstrap/unknown"));         // 404
  // The reference from emplace_back is used within this statement only, because the next insertion
  // may move the elements.
  requests.emplace_back(request("/bootstrap/unknown"))
      .withBody(std::string(DeviceAPI::kMaxBody + 1, 'x'));
  requests.emplace_back(fromGateway("/exchange/sample"));                 // 401
  requests.emplace_back(request("/bootstrap/challenge")).withBody("[]");  // branch refusal
  for (auto& r : requests) {
    const FakeResponse w = serve(r);
    EXPECT_EQ(w.sends, 1) << r.target();
    EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8") << r.target();
    EXPECT_EQ(w.header("Cache-Control"), "no-store") << r.target();
    EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff") << r.target();
    ASSERT_FALSE(w.body.empty());
    // The first newline is the last byte, so the JSON itself has no line breaks.
    EXPECT_EQ(w.body.find('\n'), w.body.size() - 1) << r.target();
  }
}

TEST(RegistryFailureTest, CodesAndStatuses) {
  // CONNECT_ with nothing after it is the shortest text that is passed on. Without the underscore,
  // or with the prefix in small letters, the text is replaced and the status becomes 503.
  struct Case {
    const char* err;
    int status;
    const char* code;
  } cases[] = {
      {"CONNECT_REGISTRY_UNAVAILABLE", 503, "CONNECT_REGISTRY_UNAVAILABLE"},
      {"CONNECT_REGISTRY_RESPONSE_INVALID", 503, "CONNECT_REGISTRY_RESPONSE_INVALID"},
      {"CONNECT_REGISTRY_REJECTED", 400, "CONNECT_REGISTRY_REJECTED"},
      {"CONNECT_GATEWAY_NOT_READY", 503, "CONNECT_GATEWAY_NOT_READY"},
      {"CONNECT_CODE_USED", 400, "CONNECT_CODE_USED"},
      {"CONNECT_", 400, "CONNECT_"},
      {"CONNECT_not_ready", 400, "CONNECT_not_ready"},  // letter case matters
      {"CONNECT", 503, "CONNECT_REGISTRY_UNAVAILABLE"},
      {"connect_REGISTRY_REJECTED", 503, "CONNECT_REGISTRY_UNAVAILABLE"},
      {"json: cannot read a string into an integer", 503, "CONNECT_REGISTRY_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    // A named object, because the code returned below can be a view into its text.
    const Error err(c.err);
    const auto [status, code] = registryStatus(err);
    EXPECT_EQ(status, c.status) << c.err;
    EXPECT_EQ(code, c.code) << c.err;
  }
}

// A record with one known member, enough to tell an unknown key, a wrong type and a missing value
// apart.
struct idRecord {
  std::string DeviceID;
};

}  // namespace
}  // namespace qx::devices

// The specialisation has to stand outside qx::devices, in a namespace that encloses qx::json, and
// before the first decode of idRecord. That is why the namespaces are closed and opened again
// around it.
template <>
struct qx::json::Fields<qx::devices::idRecord> {
  static constexpr auto list = std::tuple{field("device_id", &qx::devices::idRecord::DeviceID)};
};

namespace qx::devices {
namespace {

// White space may follow the value, but a second value may not. null is accepted and leaves the
// record as it was, so its id stays empty, and keys match in any letter case.
TEST(DecodeStrictTest, ExactlyOneValueAndOnlyKnownKeys) {
  struct Case {
    const char* body;
    bool ok;
    const char* id;
  } cases[] = {
      {"{} \n\t ", true, ""},
      {"null", true, ""},
      {R"({"device_id":"d-1"})", true, "d-1"},
      {R"({"DEVICE_ID":"d-2"})", true, "d-2"},
      {"{}{}", false, ""},
      {"{} 1", false, ""},
      {"", false, ""},
      {"   ", false, ""},
      {R"({"device_id":"d","other":1})", false, ""},
      {R"({"device_id":1})", false, ""},
      {"[]", false, ""},
  };
  // The requests below refer to these objects, so they are made once here and outlive each q.
  FakeRequest r = request();
  FakeResponse w;
  UnavailableRegistry registry;
  const Clock clock = [] { return Time::now(); };
  const Sessions sessions(std::make_shared<MemorySessionStore>(clock), clock);
  const LeaseSettings leases;
  work::Pool workers(1);
  for (const auto& c : cases) {
    // The initialiser stops at the bootstrap flag; the metrics, session and events that
    // serveAdmitted passes are left at their defaults.
    deviceRequest q{registry, sessions, leases, clock, workers, r, w, c.body, true};
    idRecord out;
    EXPECT_EQ(q.decodeStrict(out), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(out.DeviceID, c.id) << c.body;
    }
  }
}

}  // namespace
}  // namespace qx::devices
