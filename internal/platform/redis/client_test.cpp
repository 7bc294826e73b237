/*
 * Tests the Redis client end to end against a test server that can be stopped, started again and
 * paused. Each command is a coroutine run on an IoThread, and its error and reply come back
 * together as an Answer. ClientTest repeats its cases with oneThreadPerContext off and on, while
 * login and TCP are tested once each. A Client must be destroyed before the contexts it was used
 * from, which fixes the order of members and locals.
 */
#include "internal/platform/redis/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <optional>
#include <thread>

#include "internal/platform/http/testing/test_client.h"
#include "internal/platform/redis/testing/io_thread.h"
#include "internal/platform/redis/testing/test_server.h"

namespace qx::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test::IoThread;

// One command's error and reply.
struct Answer {
  Error err;
  Reply reply;
};

// The caller keeps c alive until the Answer is back; args is taken by value, so the coroutine owns
// it across suspensions.
asio::awaitable<Answer> send(Client& c, std::vector<std::string> args) {
  Answer a;
  a.err = co_await c.command(std::move(args), a.reply);
  co_return a;
}

asio::awaitable<Answer> evalOnce(Client& c, const Script& script, std::string key) {
  Answer a;
  std::vector<std::string> keys{std::move(key)}, args{"arg"};
  a.err = co_await c.eval(script, std::move(keys), std::move(args), a.reply);
  co_return a;
}

// Sets a key of its own and reads it back; counts what came back wrong.
asio::awaitable<void> setThenGet(Client& c, int i, std::atomic<int>& wrong,
                                 std::atomic<int>& done) {
  const std::string key = "key-" + std::to_string(i), value = std::to_string(i);
  Reply r;
  std::vector<std::string> set{"SET", key, value}, get{"GET", key};
  if (Error e = co_await c.command(std::move(set), r)) ++wrong;
  if (Error e = co_await c.command(std::move(get), r); e || r.str != value) ++wrong;
  ++done;
}

ClientOptions optionsFor(const std::string& url) {
  ClientOptions o;
  EXPECT_TRUE(parseEndpoint(url, o.endpoint).ok());
  return o;
}

// Each case runs with connections on strands and on the callers' own
// single-threaded contexts (the hub's layout).
class ClientTest : public ::testing::TestWithParam<bool> {
 protected:
  ClientOptions options(const std::string& url) const {
    ClientOptions o = optionsFor(url);
    o.oneThreadPerContext = GetParam();
    return o;
  }
  Answer call(Client& c, std::vector<std::string> args) { return io.run(send(c, std::move(args))); }
  Answer call(std::vector<std::string> args) { return call(*client, std::move(args)); }

  // Members are destroyed in reverse: client first, then io, then server. The client needs to go
  // before io, and its initializer already reads server.url().
  test::TestServer server;
  IoThread io;
  std::unique_ptr<Client> client = std::make_unique<Client>(options(server.url()));
};

INSTANTIATE_TEST_SUITE_P(Executors, ClientTest, ::testing::Bool(), [](const auto& info) {
  return info.param ? "OneThreadPerContext" : "Strand";
});

TEST_P(ClientTest, RepliesOfEveryKindComeBackAsSent) {
  ASSERT_TRUE(server.running());
  // The length is given because the text holds NULs, at which a plain C string would end. Its
  // CRLFs and "$3" look like the protocol's own framing, so a reader that split on them instead of
  // counting bytes would return something else.
  const std::string binary("a\r\nb\0c$3\r\n\0", 11);
  Answer a = call({"SET", "k", binary});
  ASSERT_TRUE(a.err.ok()) << a.err.text();
  EXPECT_EQ(a.reply.type, Reply::Type::Status);
  EXPECT_EQ(a.reply.str, "OK");
  a = call({"GET", "k"});
  EXPECT_EQ(a.reply.type, Reply::Type::String);
  EXPECT_EQ(a.reply.str, binary);
  a = call({"GET", "missing"});
  EXPECT_TRUE(a.reply.isNil());
  a = call({"INCRBY", "n", "-5"});
  EXPECT_EQ(a.reply.type, Reply::Type::Integer);
  EXPECT_EQ(a.reply.integer, -5);
  // The server's refusal is a reply, not a failure to reach it.
  a = call({"INCR", "k"});
  EXPECT_TRUE(a.err.ok());
  EXPECT_TRUE(a.reply.isError());
  a = call({"RPUSH", "l", "x", ""});
  a = call({"LRANGE", "l", "0", "-1"});
  ASSERT_EQ(a.reply.type, Reply::Type::Array);
  ASSERT_EQ(a.reply.elements.size(), 2u);
  EXPECT_EQ(a.reply.elements[0].str, "x");
  EXPECT_EQ(a.reply.elements[1].str, "");
  EXPECT_EQ(call({}).err.text(), "redis command invalid");
}

TEST_P(ClientTest, ScriptsRunBySha1AndAgainAfterTheServerForgetsThem) {
  const Script script("return {KEYS[1], ARGV[1], redis.call('INCR', KEYS[1])}");
  auto eval = [&](std::string key) { return io.run(evalOnce(*client, script, std::move(key))); };
  for (int round = 0; round < 2; ++round) {
    Answer a = eval("counter");
    ASSERT_TRUE(a.err.ok());
    ASSERT_EQ(a.reply.type, Reply::Type::Array) << a.reply.str;
    ASSERT_EQ(a.reply.elements.size(), 3u);
    EXPECT_EQ(a.reply.elements[0].str, "counter");
    EXPECT_EQ(a.reply.elements[1].str, "arg");
    // The first call of a round finds the script unknown and goes on to EVAL; the second runs by
    // digest. SCRIPT FLUSH drops scripts but not keys, so the counter goes on: 1 and 2 in round 0,
    // 3 and 4 in round 1. A NOSCRIPT answer runs nothing, so the retry does not count twice.
    EXPECT_EQ(a.reply.elements[2].integer, round * 2 + 1);
    a = eval("counter");
    EXPECT_EQ(a.reply.elements[2].integer, round * 2 + 2);
    ASSERT_TRUE(call({"SCRIPT", "FLUSH"}).err.ok());
  }
}

TEST_P(ClientTest, ConcurrentCallsShareOneConnectionPerContextAndKeepTheirOrder) {
  // Two contexts, each with a thread: every call gets its own reply back even
  // with thousands in flight at once.
  IoThread second;
  constexpr int kCalls = 2000;
  std::atomic<int> wrong{0}, done{0};
  std::vector<std::future<void>> futures;
  for (int i = 0; i < kCalls; ++i) {
    // Odd calls run on io and even ones on second, 1000 each. The coroutines hold references to
    // wrong and done, so the futures must be waited for before those go.
    futures.push_back(asio::co_spawn(i % 2 ? io.io() : second.io(),
                                     setThenGet(*client, i, wrong, done), asio::use_future));
  }
  for (auto& f : futures) f.get();
  EXPECT_EQ(done.load(), kCalls);
  EXPECT_EQ(wrong.load(), 0);
  const Answer clients = call({"CLIENT", "LIST"});
  // CLIENT LIST prints one line per connection. The call itself runs on io and reuses that
  // connection, so two lines mean one for each context.
  EXPECT_EQ(std::count(clients.reply.str.begin(), clients.reply.str.end(), '\n'), 2)
      << clients.reply.str;
  // second is a local and would otherwise be destroyed before client, a member of the fixture.
  client.reset();  // before the second context goes
}

TEST(ClientAuthTest, LogsInAndSelectsTheDatabaseBeforeAnythingElse) {
  test::TestServer server({.password = "p@ss word", .tcpPort = 0});
  ASSERT_TRUE(server.running());
  IoThread io;
  const std::string socket = server.socket();
  auto client = [&](const std::string& url) { return std::make_unique<Client>(optionsFor(url)); };
  auto send1 = [&](Client& c, std::vector<std::string> args) {
    return io.run(send(c, std::move(args)));
  };
  // The password is percent-encoded in the URL: %40 is '@', which also separates the login from
  // what follows, and %20 is the space.
  auto db3 = client("unix://:p%40ss%20word@" + socket + "?db=3");
  auto db0 = client("unix://:p%40ss%20word@" + socket);
  ASSERT_TRUE(send1(*db3, {"SET", "where", "three"}).err.ok());
  // Nil shows that the two clients use different databases: had SELECT been skipped, both would
  // share database 0.
  EXPECT_TRUE(send1(*db0, {"GET", "where"}).reply.isNil());
  EXPECT_EQ(send1(*db3, {"GET", "where"}).reply.str, "three");
  // A refused login ends the call as unavailable, not with the server's text.
  auto wrong = client("unix://:nope@" + socket);
  EXPECT_EQ(send1(*wrong, {"GET", "where"}).err.text(), kUnavailable);
  EXPECT_TRUE(send1(*db3, {"GET", "where"}).err.ok());
}

TEST(ClientTcpTest, ReachesTheServerOverTcp) {
  const int port = http::test::freePort();
  test::TestServer server({.password = {}, .tcpPort = port});
  ASSERT_TRUE(server.running());
  IoThread io;
  Client c(optionsFor("redis://127.0.0.1:" + std::to_string(port) + "/1"));
  Answer a = io.run(send(c, {"PING"}));
  ASSERT_TRUE(a.err.ok());
  EXPECT_EQ(a.reply.str, "PONG");
}

TEST_P(ClientTest, StoppedServerFailsCallsAtOnceAndIsFoundAgainWhenBack) {
  ASSERT_TRUE(call({"SET", "k", "1"}).err.ok());
  server.stop();
  EXPECT_EQ(call({"GET", "k"}).err.text(), kUnavailable);
  // Within the back-off, calls fail without trying to connect.
  EXPECT_EQ(call({"GET", "k"}).err.text(), kUnavailable);
  ASSERT_TRUE(server.start());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  Answer a;
  // The back-off may refuse several calls before one connects again; 10 s is well above the
  // default maxBackoff of 2 s. PING needs no key, so the test does not depend on data surviving
  // the restart.
  do {
    std::this_thread::sleep_for(20ms);
    a = call({"PING"});
  } while (a.err && std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(a.err.ok());
  EXPECT_EQ(a.reply.str, "PONG");
}

TEST_P(ClientTest, FrozenServerMeetsTheDeadlineAndTheConnectionIsReplaced) {
  ClientOptions o = options(server.url());
  o.callTimeout = 200ms;
  o.minBackoff = 10ms;
  Client c(o);
  // Opens the connection before the freeze, so that the GET below times out on an established
  // connection and not while connecting.
  ASSERT_TRUE(call(c, {"SET", "k", "v"}).err.ok());
  server.pause();
  EXPECT_EQ(call(c, {"GET", "k"}).err.text(), kUnavailable);
  server.resume();
  // The late reply of the abandoned call never reaches a later call.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  Answer a;
  do {
    std::this_thread::sleep_for(20ms);
    // The reply given up on was "v"; ECHO asks for another text, so a reply matched to the wrong
    // call would show.
    a = call(c, {"ECHO", "fresh"});
  } while (a.err && std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(a.err.ok());
  EXPECT_EQ(a.reply.str, "fresh");
}

TEST_P(ClientTest, SlowRepliesWithinTheirOwnDeadlineAreNeverCutByAnEarlierOne) {
  // Each BLPOP answers nil after 250 ms, inside the 400 ms deadline, while
  // the deadline of the call before passes. The server checks blocked calls
  // every 10 ms at hz 100 (every 100 ms by default).
  ClientOptions o = options(server.url());
  o.callTimeout = 400ms;
  Client c(o);
  ASSERT_TRUE(call(c, {"CONFIG", "SET", "hz", "100"}).err.ok());
  // The calls take up about 0-250, 250-500 and 500-750 ms. The first one's deadline passes at 400
  // ms, during the second, and the second's at 650 ms, during the third; a deadline that outlived
  // its call would end the next one.
  for (int i = 0; i < 3; ++i) {
    const Answer a = call(c, {"BLPOP", "never-filled", "0.25"});
    ASSERT_TRUE(a.err.ok()) << "call " << i << ": " << a.err.text();
    EXPECT_TRUE(a.reply.isNil());
  }
}

}  // namespace
}  // namespace qx::redis
