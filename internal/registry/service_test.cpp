/*
 * Tests the registry service through a real HTTP server on loopback, with a SQLite store in a
 * temporary directory. Requests take two routes: call goes through the hub's typed client, while
 * post and exchange send hand-written bodies and headers that the client would not produce. Where
 * an answer does not show enough, the tests go to the store or the database file directly. The
 * fixture starts a fresh store, service and server for each test and stops them in a fixed order.
 */
#include "internal/registry/service.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "internal/connecthub/registryclient/registry_http.h"
#include "internal/platform/base64/base64.h"
#include "internal/platform/http/io_pool.h"
#include "internal/platform/http/server.h"
#include "internal/platform/json/json.h"
#include "internal/registry/codes.h"
#include "internal/registry/inputs.h"
#include "internal/registry/sqlite.h"
#include "internal/registry/testing/support.h"

namespace qx::registry {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr char kKey[] = "test-key-0123456789abcdef";

// 32 equal bytes in base64, which makes 44 characters; different fill values give different keys.
std::string key(uint8_t fill) {
  return base64::encodeStd(std::string(32, static_cast<char>(fill)));
}

// A registry service on a loopback port over a fresh database.
class ServiceTest : public ::testing::Test {
 protected:
  // Each part needs the one before it: the service refers to the store, and the server calls the
  // service's handler.
  void SetUp() override {
    StoreOptions o;
    o.path = dir_.file("registry.db");
    ASSERT_TRUE(Store::open(std::move(o), store_).ok());
    service_.emplace(*store_, kKey, blocking_.get_executor());
    http::ServerOptions so;
    so.address = "127.0.0.1:0";
    server_.emplace(io_.context(), so, service_->handler());
    ASSERT_TRUE(server_->listen().ok());
    const std::string addr = server_->address();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    // serve ends only when TearDown closes the server.
    serving_ = std::thread([this] { (void)server_->serve(); });
  }

  // Google Test runs this even when an ASSERT ended SetUp early, so the server and the thread may
  // not exist yet. close has to come before the join, because it is what makes serve return.
  void TearDown() override {
    if (server_) server_->close();
    if (serving_.joinable()) serving_.join();
    // A store call's thread may still be letting go of its handle on an
    // I/O context after the answer went out; io_ is destroyed before
    // blocking_, so the calls must have ended first.
    blocking_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // One typed call through the hub's registry client.
  template <class In, class Out>
  Error call(std::string_view action, const In& in, Out& out, std::string k = kKey) {
    devices::RegistryHTTP reg(url(), std::move(k));
    // The coroutine runs on the I/O context while the test thread blocks on the future, so call
    // must not be used from an I/O thread.
    auto fut = asio::co_spawn(io_.context(), devices::call(reg, Context(), action, in, out),
                              asio::use_future);
    // A call that hangs turns into an Error after 60 seconds, which the test then reports as a
    // mismatch.
    if (fut.wait_for(60s) != std::future_status::ready) return Error("call did not finish");
    return fut.get();
  }

  // Codes come straight from the store because none of the six actions creates one. EXPECT is used
  // since ASSERT returns without a value and would not compile in a function that returns a
  // string.
  std::string code() {
    std::string c;
    Time expires;
    EXPECT_TRUE(store_->createCode({}, c, expires).ok());
    return c;
  }

  // Builds a complete input from an id: dev-1 gets the name "router dev-1", the request id
  // "req-dev-1" and a newly created code. Both keys are the same for every id, so devices made
  // here do not differ in their keys.
  EnrollInput enrollment(const std::string& id) {
    EnrollInput in;
    in.AWGPublicKey = key(2);
    in.Code = code();
    in.DeviceID = id;
    in.Name = "router " + id;
    in.Pools = {0, 1, 2};
    in.PublicKey = key(1);
    in.RequestID = "req-" + id;
    return in;
  }

  // Sends body as it stands, with the valid key unless other headers are given.
  HTTPReply post(std::string_view action, std::string_view body,
                 const std::vector<std::string>& headers = {std::string("Authorization: Bearer ") +
                                                            kKey}) {
    return exchange(port_, "POST", std::string(kActionPrefix) + std::string(action), headers, body);
  }

  // Members are destroyed in reverse order, so this order is part of the teardown: the server goes
  // before the I/O pool and the service, the service before the store it refers to, and the
  // directory with the database file last.
  TempDir dir_;
  std::unique_ptr<Store> store_;
  asio::thread_pool blocking_{2};
  std::optional<Service> service_;
  http::IoPool io_{2};
  std::optional<http::Server> server_;
  std::thread serving_;
  int port_ = 0;
};

// Walks one device through all six actions in an order where later steps rely on earlier ones:
// nothing else can succeed for dev-1 until it is enrolled.
TEST_F(ServiceTest, HubClientRunsEveryAction) {
  protocol::Device enrolled;
  ASSERT_EQ(call("enroll", enrollment("dev-1"), enrolled), Error());
  EXPECT_EQ(enrolled.ID, "dev-1");
  // The registry is new, so the first device gets the address right after the exchange's own
  // 10.240.0.1.
  EXPECT_EQ(enrolled.Address, "10.240.0.2");
  EXPECT_EQ(enrolled.Exchange, "10.240.0.1");

  protocol::Device fetched;
  ASSERT_EQ(call("device", DeviceInput{"dev-1"}, fetched), Error());
  EXPECT_EQ(fetched, enrolled);
  EXPECT_EQ(call("device", DeviceInput{"dev-404"}, fetched), Error(codes::kDeviceNotFound));

  protocol::Challenge ch;
  ch.Purpose = "session";
  ch.DeviceID = "dev-1";
  ch.Nonce = std::string(43, 'n');
  ch.Expires = Time::now().utc().add(std::chrono::minutes(1));
  json::Any ignored;
  // The same ch is sent three times. The first call issues it, the second uses it up, and the
  // third must fail although its contents have not changed.
  ASSERT_EQ(call("challenge", ch, ignored), Error());
  ASSERT_EQ(call("consume", ch, ignored), Error());
  EXPECT_EQ(call("consume", ch, ignored), Error(codes::kChallengeInvalid));  // replayed

  SampleInput s;
  s.DeviceID = "dev-1";
  s.Sample.emplace();
  s.Sample->Sequence = 42;
  // The two-hour offset and the power reading of 0.0 are details that decoding and encoding again
  // could lose, which the byte comparison below would show.
  s.Sample->At = Time::fromUnix(1700000000, 120000000, 7200);
  s.Sample->Miners.emplace();
  protocol::Metric miner;
  miner.ID = "m1";
  miner.Address = "192.168.1.20";
  miner.PowerWatts = 0.0;
  s.Sample->Miners->push_back(std::move(miner));
  protocol::Acknowledgement ack;
  ASSERT_EQ(call("sample", s, ack), Error());
  EXPECT_EQ(ack.Sequence, 42u);
  std::vector<StoredSample> kept;
  // The acknowledgement carries back the sequence alone, so the stored body is read from the store
  // itself.
  ASSERT_TRUE(store_->samples("dev-1", 1, kept).ok());
  ASSERT_EQ(kept.size(), 1u);
  std::string sent;
  ASSERT_TRUE(json::encode(*s.Sample, sent).ok());
  EXPECT_EQ(kept[0].body, sent);  // stored as the hub wrote it, offset and zero power included

  std::optional<std::vector<protocol::Device>> peers;
  ASSERT_EQ(call("peers", PeersInput{}, peers), Error());
  ASSERT_TRUE(peers.has_value());
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ((*peers)[0], enrolled);

  // The client returns the service's code as its Error, so a refused key can be told apart from a
  // failed connection.
  EXPECT_EQ(call("device", DeviceInput{"dev-1"}, fetched, "wrong-key-0123456789"),
            Error(codes::kUnauthorized));
}

// Twelve clients enroll at once. The service has two blocking threads, so at most two of these
// store calls run at the same time while the others wait their turn.
TEST_F(ServiceTest, ConcurrentEnrollmentsOverHTTPGetDistinctAddresses) {
  constexpr int kClients = 12;
  std::vector<EnrollInput> inputs;
  // Inputs are prepared before any thread starts, because enrollment creates a code in the store.
  // The threads then compete only in the enroll calls.
  for (int i = 0; i < kClients; ++i) inputs.push_back(enrollment("c" + std::to_string(i)));
  // Both vectors get their full size now, so each thread writes its own element and nothing is
  // moved. That is why no lock is needed.
  std::vector<Error> errs(kClients);
  std::vector<protocol::Device> devs(kClients);
  std::vector<std::thread> ts;
  for (int i = 0; i < kClients; ++i) {
    // i is copied because the loop changes it while the threads run; the vectors are shared by
    // reference.
    ts.emplace_back([&, i] { errs[i] = call("enroll", inputs[i], devs[i]); });
  }
  // Results may be read only after every join, which also orders the threads' writes before the
  // checks.
  for (auto& t : ts) t.join();
  std::set<std::string> addresses;
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(errs[i], Error());
    addresses.insert(devs[i].Address);
  }
  // The set drops duplicates, so two devices sharing an address would leave 11 entries, not 12.
  EXPECT_EQ(addresses.size(), static_cast<size_t>(kClients));
}

// Checks the exact status and bytes of an answer for each way a request can be refused before or
// by the store, along with a few that must pass.
TEST_F(ServiceTest, AnswersCarryTheEnvelopeAndTheCodesStatus) {
  const std::string auth = std::string("Authorization: Bearer ") + kKey;
  // No case stores a device, so the peers cases see an empty list wherever they stand in the
  // table. A reply of CONNECT_DEVICE_NOT_FOUND proves that the input was decoded and reached the
  // store, which is how the surrogate pair is shown to be accepted. The body null is fine for
  // peers but not for device, whose id is required. The last case decodes and is then stopped by
  // run's own check for a missing sample.
  const struct {
    const char* name;
    const char* method;
    std::string path;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"peers of an empty registry",
       "POST",
       "/quorix/internal/bpi/peers",
       {auth},
       "{}",
       200,
       "{\"data\":[]}\n"},
      {"null input", "POST", "/quorix/internal/bpi/peers", {auth}, "null", 200, "{\"data\":[]}\n"},
      {"scheme in lower case",
       "POST",
       "/quorix/internal/bpi/peers",
       {std::string("Authorization: bearer ") + kKey},
       "{}",
       200,
       "{\"data\":[]}\n"},
      {"no key",
       "POST",
       "/quorix/internal/bpi/peers",
       {},
       "{}",
       401,
       "{\"error\":\"CONNECT_REGISTRY_UNAUTHORIZED\"}\n"},
      {"wrong key",
       "POST",
       "/quorix/internal/bpi/peers",
       {"Authorization: Bearer nope"},
       "{}",
       401,
       "{\"error\":\"CONNECT_REGISTRY_UNAUTHORIZED\"}\n"},
      {"key with a suffix",
       "POST",
       "/quorix/internal/bpi/peers",
       {auth + "x"},
       "{}",
       401,
       "{\"error\":\"CONNECT_REGISTRY_UNAUTHORIZED\"}\n"},
      {"other scheme",
       "POST",
       "/quorix/internal/bpi/peers",
       {std::string("Authorization: Basic ") + kKey},
       "{}",
       401,
       "{\"error\":\"CONNECT_REGISTRY_UNAUTHORIZED\"}\n"},
      {"GET",
       "GET",
       "/quorix/internal/bpi/peers",
       {auth},
       "",
       405,
       "{\"error\":\"CONNECT_REGISTRY_METHOD_NOT_ALLOWED\"}\n"},
      {"unknown action",
       "POST",
       "/quorix/internal/bpi/delete",
       {auth},
       "{}",
       404,
       "{\"error\":\"CONNECT_REGISTRY_ACTION_UNKNOWN\"}\n"},
      {"no action",
       "POST",
       "/quorix/internal/bpi/",
       {auth},
       "{}",
       404,
       "{\"error\":\"CONNECT_REGISTRY_ACTION_UNKNOWN\"}\n"},
      {"other path",
       "POST",
       "/peers",
       {auth},
       "{}",
       404,
       "{\"error\":\"CONNECT_REGISTRY_ACTION_UNKNOWN\"}\n"},
      {"unknown device",
       "POST",
       "/quorix/internal/bpi/device",
       {auth},
       R"({"device_id":"x"})",
       404,
       "{\"error\":\"CONNECT_DEVICE_NOT_FOUND\"}\n"},
      {"not JSON",
       "POST",
       "/quorix/internal/bpi/device",
       {auth},
       "device x",
       400,
       "{\"error\":\"CONNECT_REGISTRY_REQUEST_INVALID\"}\n"},
      {"member the action lacks",
       "POST",
       "/quorix/internal/bpi/device",
       {auth},
       R"({"device_id":"x","force":true})",
       400,
       "{\"error\":\"CONNECT_REGISTRY_REQUEST_INVALID\"}\n"},
      {"member given twice",
       "POST",
       "/quorix/internal/bpi/device",
       {auth},
       R"({"device_id":"x","device_id":"y"})",
       400,
       "{\"error\":\"CONNECT_REGISTRY_REQUEST_INVALID\"}\n"},
      {"member given twice in another case",
       "POST",
       "/quorix/internal/bpi/device",
       {auth},
       R"({"device_id":"x","Device_ID":"x"})",
       400,
       "{\"error\":\"CONNECT_REGISTRY_REQUEST_INVALID\"}\n"},
      {"null for the device id",
       "POST",
       "/quorix/internal/bpi/device",
       {auth},
       R"({"device_id":null})",
       400,
       "{\"error\":\"CONNECT_REGISTRY_REQUEST_INVALID\"}\n"},
      {"null for the whole input",
       "POST",
       "/quorix/internal/bpi/device",
       {auth},
       "null",
       400,
       "{\"error\":\"CONNECT_REGISTRY_REQUEST_INVALID\"}\n"},
      {"null inside the sample",
       "POST",
       "/quorix/internal/bpi/sample",
       {auth},
       R"({"device_id":"x","sample":{"sequence":1,"at":null,"miners":[]}})",
       400,
       "{\"error\":\"CONNECT_REGISTRY_REQUEST_INVALID\"}\n"},
      {"invalid UTF-8 in the id",
       "POST",
       "/quorix/internal/bpi/device",
       {auth},
       "{\"device_id\":\"dev-\xff\"}",
       400,
       "{\"error\":\"CONNECT_REGISTRY_REQUEST_INVALID\"}\n"},
      {"lone surrogate in the id",
       "POST",
       "/quorix/internal/bpi/device",
       {auth},
       R"({"device_id":"dev-\ud800"})",
       400,
       "{\"error\":\"CONNECT_REGISTRY_REQUEST_INVALID\"}\n"},
      {"lone surrogate in a nonce",
       "POST",
       "/quorix/internal/bpi/consume",
       {auth},
       R"({"purpose":"session","device_id":"x","nonce":"\udfff","expires":"2030-01-01T00:00:00Z"})",
       400,
       "{\"error\":\"CONNECT_REGISTRY_REQUEST_INVALID\"}\n"},
      {"a surrogate pair is fine",
       "POST",
       "/quorix/internal/bpi/device",
       {auth},
       R"({"device_id":"dev-\ud83d\ude00"})",
       404,
       "{\"error\":\"CONNECT_DEVICE_NOT_FOUND\"}\n"},
      {"two values",
       "POST",
       "/quorix/internal/bpi/peers",
       {auth},
       "{} {}",
       400,
       "{\"error\":\"CONNECT_REGISTRY_REQUEST_INVALID\"}\n"},
      {"sample without its sample",
       "POST",
       "/quorix/internal/bpi/sample",
       {auth},
       R"({"device_id":"x"})",
       400,
       "{\"error\":\"CONNECT_SAMPLE_INVALID\"}\n"},
  };
  // EXPECT lets the loop go on after a mismatch, and the case name in the message tells which row
  // failed. The content type is checked on errors too, since serve sets it before anything can be
  // refused.
  for (const auto& c : cases) {
    const HTTPReply r = exchange(port_, c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
    EXPECT_NE(r.headers.find("Content-Type: application/json; charset=utf-8"), std::string::npos)
        << c.name;
  }
}

TEST_F(ServiceTest, BodyOverTheLimitIsRefusedUnread) {
  // Declared one byte over 32 MiB and never sent: the answer comes at once.
  const HTTPReply r = exchange(port_, "POST", "/quorix/internal/bpi/sample",
                               {std::string("Authorization: Bearer ") + kKey}, "", kMaxBody + 1);
  // The declared length is 33554433 against a limit of 33554432. readBody reports TooLarge, and
  // serve answers without calling run.
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "{\"error\":\"CONNECT_REGISTRY_REQUEST_TOO_LARGE\"}\n");
}

TEST_F(ServiceTest, StorageTroubleIsUnavailable) {
  // The database file's tables vanish under the running service.
  std::unique_ptr<Conn> c;
  // A second connection to the same file does the damage, so the service's own connection learns
  // of it only at its next statement. The five seconds let the drops wait if that connection holds
  // a lock.
  ASSERT_TRUE(openSQLite(dir_.file("registry.db"), std::chrono::seconds(5), c).ok());
  ASSERT_TRUE(c->script("DROP TABLE samples; DROP TABLE challenges; DROP TABLE devices;").ok());
  const HTTPReply r = post("peers", "{}");
  // The database's own message stays out of the reply: the client sees the general code and its
  // 503.
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":\"CONNECT_REGISTRY_UNAVAILABLE\"}\n");
}

}  // namespace
}  // namespace qx::registry
