/*
 * Runs an HTTP server on a loopback port and talks to it over sockets with raw request text, so
 * the checks are on what goes over the wire. A test hands start() a handler; start() listens,
 * records the bound address and runs serve() on a thread of its own, and TearDown() closes, joins
 * and destroys in that order. Handlers run on the pool's threads while the test body runs on its
 * own, so what the two share is atomic, guarded by a mutex, or read after a join. Where timing
 * matters, a test first waits for a flag from the handler before it takes the next step.
 */
#include "internal/platform/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/platform/http/io_pool.h"
#include "internal/platform/http/memory_budget.h"
#include "internal/platform/http/testing/server_probe.h"
#include "internal/platform/http/testing/test_client.h"

namespace qx::http {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using test::Client;
using test::get;
using test::kHang;
using test::Reply;
using test::waitFor;

// Suspends the coroutine and not its thread: the pool has few I/O threads, and a blocking sleep
// would stop the other connections that run on the same one.
awaitable<void> sleepFor(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Polls pred from inside a handler until it holds or kHang passes.
awaitable<bool> waitUntil(std::function<bool()> pred) {
  // pred is held by value in the coroutine frame, but what it captures by reference has to live
  // until the caller's co_await ends.
  const auto end = std::chrono::steady_clock::now() + kHang;
  // The condition is tested before the clock, so one that already holds gives true without a
  // suspension, even if the time has just run out.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await sleepFor(2ms);
  }
  co_return true;
}

// Checks that the server keeps the connection for another request (all test
// handlers answer GET /next with its path), or ends it of its own accord: the
// client does not hang up first, since a kept connection would end then too.
void expectReused(Client& client, bool reused) {
  if (reused) {
    // A whole exchange proves more than an open socket: body bytes left over and parsed as a
    // request would give some other answer than /next.
    client.send(get("/next"));
    EXPECT_EQ(client.read().body, "/next");
  } else {
    EXPECT_TRUE(client.closedByServer());
  }
}

// Every server test runs on both pool layouts: strands on one shared
// context, and one context per thread (the hub's layout).
class ServerTest : public ::testing::TestWithParam<IoPool::Layout> {
 protected:
  // Brings the server up in the order listen, address, serve. Port 0 lets the kernel pick a free
  // port, so the real one is known only after listen(). A client may connect as soon as this
  // returns, even before serve() runs, since a listening socket queues connections.
  void start(Handler handler, ServerOptions options = {}) {
    if (options.address.empty()) options.address = "127.0.0.1:0";
    server_ = std::make_unique<Server>(pool_, options, std::move(handler));
    const Error e = server_->listen();
    // A failed ASSERT returns from start() only; the calling test runs on, with addr_ empty and no
    // serving thread.
    ASSERT_FALSE(e) << e.text();
    addr_ = server_->address();
    serving_ = std::thread([this] { served_ = server_->serve(); });
  }
  // close() has to come first, since it makes serve() return and the join end, and the join has to
  // come before reset(), as the thread still uses server_. Some tests join serving_ themselves,
  // hence the joinable check, and a test that builds its own server leaves server_ null.
  void TearDown() override {
    if (!server_) return;
    server_->close();
    if (serving_.joinable()) serving_.join();
    server_.reset();
  }

  // A handler that answers with the path it saw, reading no body.
  static Handler echoPath() {
    return [](Request& req, Response& res) -> awaitable<void> {
      co_await res.send(200, std::string(req.path()));
    };
  }

  // Starts a server whose handler waits until its request's context is
  // cancelled, and puts one request into it.
  std::unique_ptr<Client> startRequestAwaitingCancel() {
    // Returns once the handler is running, so a close or shutdown that follows surely meets a
    // request in progress. The caller has to keep the returned client: if it hung up, that would
    // cancel the context too.
    start([this](Request& req, Response& res) -> awaitable<void> {
      Context ctx = req.context();
      started_ = true;
      // Stays false when the wait gives up, so cancelled_ means that the cancellation was really
      // seen.
      cancelled_ = co_await waitUntil([&] { return ctx.cancelled(); });
      co_await res.send(200, "");
    });
    auto c = std::make_unique<Client>(addr_);
    c->send(get("/"));
    EXPECT_TRUE(waitFor([&] { return started_.load(); }));
    return c;
  }

  // Declared ahead of server_ so that it is destroyed after it: the server's state keeps pointers
  // to the pool's contexts.
  IoPool pool_{2, GetParam()};
  // Set by handlers on I/O threads and polled by the test body, hence atomic.
  std::atomic<bool> started_{false}, cancelled_{false};
  std::unique_ptr<Server> server_;
  std::thread serving_;
  // A plain value written by the serving thread, so it may be read only after serving_ has been
  // joined.
  Error served_;
  std::string addr_;
};

TEST_P(ServerTest, AnswersWithHeadersLengthAndDate) {
  start([](Request& req, Response& res) -> awaitable<void> {
    res.setHeader("Content-Type", "text/plain");
    res.setHeader("X-Twice", "first");
    res.setHeader("x-twice", "second");  // replaces, whatever the case
    co_await res.send(201, "hello");
  });
  Client c(addr_);
  c.send(get("/"));
  Reply r = c.read();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.header("Content-Length"), "5");
  EXPECT_EQ(r.header("Content-Type"), "text/plain");
  EXPECT_EQ(r.header("X-Twice"), "second");
  // Looking up one header cannot show a duplicate, so all fields are counted without regard to
  // case: X-Twice and x-twice have to end up as one field.
  int twice = 0;
  for (const auto& h : r.headers) twice += equalFold(h.first, "x-twice");
  EXPECT_EQ(twice, 1);
  EXPECT_TRUE(r.has("Date"));
  // HTTP/1.1 keeps a connection by default, so an answer that keeps it has no need to say so.
  EXPECT_FALSE(r.has("Connection"));
}

// A handler that returns without calling send() leaves the answer to the server. The explicit
// length of 0 matters: without it the client could not tell where the answer ends on a connection
// that stays open.
TEST_P(ServerTest, HandlerWithoutAnswerGivesEmpty200) {
  start([](Request&, Response&) -> awaitable<void> { co_return; });
  Client c(addr_);
  c.send(get("/"));
  Reply r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_EQ(r.body, "");
}

TEST_P(ServerTest, HeadSendsHeadersWithoutBody) {
  std::atomic<int> calls{0};
  start([&](Request& req, Response& res) -> awaitable<void> {
    ++calls;
    // The text depends on the method, so the test shows that the handler sees HEAD itself, and a
    // stray "hello" could not pass for the second answer.
    co_await res.send(200, req.method() == "HEAD" ? "hello" : "other");
  });
  Client c(addr_);
  c.send("HEAD / HTTP/1.1\r\nHost: test\r\n\r\n");
  // The reader has to be told about HEAD: Content-Length: 5 gives the length of a body that does
  // not follow.
  Reply r = c.read(/*head=*/true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "5");
  // No stray body bytes: the next answer on the connection starts cleanly.
  c.send(get("/"));
  EXPECT_EQ(c.read().body, "other");
  EXPECT_EQ(calls, 2);
}

// Carriage return and line feed each become one space, so "a\r\nSet-Cookie: b" arrives as a single
// value with two spaces after the a. A field whose name holds a space is dropped whole, and the
// answer is still sent.
TEST_P(ServerTest, HeaderValuesCannotForgeHeaders) {
  start([](Request&, Response& res) -> awaitable<void> {
    res.setHeader("X-Value", "a\r\nSet-Cookie: b");
    res.setHeader("Bad Name", "x");
    co_await res.send(200, "");
  });
  Client c(addr_);
  c.send(get("/"));
  Reply r = c.read();
  EXPECT_EQ(r.header("X-Value"), "a  Set-Cookie: b");
  EXPECT_FALSE(r.has("Set-Cookie"));
  EXPECT_FALSE(r.has("Bad Name"));
}

TEST_P(ServerTest, RequestAccessors) {
  std::mutex mu;
  std::vector<std::string> seen;
  start([&](Request& req, Response& res) -> awaitable<void> {
    std::unique_lock lock(mu);
    seen = {std::string(req.method()),
            std::string(req.target()),
            std::string(req.rawPath()),
            std::string(req.path()),
            std::string(req.rawQuery()),
            req.hasQuery() ? "?" : "-",
            std::string(req.header("x-test")),
            req.hasHeader("X-TEST") ? "has" : "-",
            req.hasHeader("X-Other") ? "has" : "-",
            std::string(req.remoteAddr())};
    lock.unlock();  // the coroutine may resume on another thread
    co_await res.send(200, "");
  });
  Client c(addr_);
  // One request covers raw and decoded forms. The target and rawPath() keep their escapes, while
  // path() turns %20 into a space and %2F into a slash, giving "/a b//". The query stays as sent,
  // so %41 is not decoded. Of the two x-test fields the first wins, and names match in any case.
  c.send("PATCH /a%20b/%2F?x=%41&y HTTP/1.1\r\nHost: test\r\nX-Test: v1\r\nx-test: v2\r\n\r\n");
  c.read();
  std::lock_guard lock(mu);
  // Stops here if the handler never ran, since the lines below index into seen.
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen[0], "PATCH");
  EXPECT_EQ(seen[1], "/a%20b/%2F?x=%41&y");
  EXPECT_EQ(seen[2], "/a%20b/%2F");
  EXPECT_EQ(seen[3], "/a b//");
  EXPECT_EQ(seen[4], "x=%41&y");
  EXPECT_EQ(seen[5], "?");
  EXPECT_EQ(seen[6], "v1");
  EXPECT_EQ(seen[7], "has");
  EXPECT_EQ(seen[8], "-");
  // The client's port is chosen by its system, so only the prefix up to the colon can be compared.
  EXPECT_EQ(seen[9].rfind("127.0.0.1:", 0), 0u) << seen[9];
}

TEST_P(ServerTest, RemoteAddrOfIPv6Client) {
  std::mutex mu;
  std::string remote;
  ServerOptions o;
  o.address = "[::1]:0";
  // Built by hand instead of through start(), because a listen error here means a host without
  // IPv6 and has to skip the test, not fail it. serving_ is not started then, which TearDown()
  // allows for.
  server_ = std::make_unique<Server>(pool_, o, [&](Request& req, Response& res) -> awaitable<void> {
    {
      // The inner block releases the lock before the co_await: a std::mutex has to be unlocked by
      // the thread that locked it.
      std::lock_guard lock(mu);
      remote = std::string(req.remoteAddr());
    }
    co_await res.send(200, "");
  });
  if (Error e = server_->listen()) GTEST_SKIP() << "no IPv6 loopback: " << e.text();
  addr_ = server_->address();
  EXPECT_EQ(addr_.rfind("[::1]:", 0), 0u) << addr_;
  serving_ = std::thread([this] { served_ = server_->serve(); });
  Client c(addr_);
  c.send(get("/"));
  c.read();
  std::lock_guard lock(mu);
  EXPECT_EQ(remote.rfind("[::1]:", 0), 0u) << remote;
}

TEST_P(ServerTest, KeepAliveAndPipelining) {
  start(echoPath());
  Client c(addr_);
  c.send(get("/one"));
  EXPECT_EQ(c.read().body, "/one");
  // Two requests in one write come back in order.
  c.send(get("/two") + get("/three"));
  EXPECT_EQ(c.read().body, "/two");
  EXPECT_EQ(c.read().body, "/three");
}

// The answer names Connection only where the outcome differs from the version's default or from
// what the client asked. A plain 1.0 request is closed without a word, as 1.0 does by default; a
// 1.0 client that asked for keep-alive and is kept reads "keep-alive".
TEST_P(ServerTest, ConnectionPersistenceByVersion) {
  struct Case {
    const char* name;
    std::string request;
    std::string connectionHeader;
    bool staysOpen;
  } cases[] = {
      {"1.1 default", get("/"), "", true},
      {"1.1 close", get("/", "Connection: close\r\n"), "close", false},
      {"1.0 default", "GET / HTTP/1.0\r\n\r\n", "", false},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", true},
      // A transfer coding from a 1.0 client ends the connection, and a
      // client that asked to keep it is told.
      {"1.0 keep-alive chunked",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "close", false},
      {"1.0 chunked", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "", false},
  };
  start(echoPath());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(addr_);
    client.send(c.request);
    Reply r = client.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Connection"), c.connectionHeader);
    expectReused(client, c.staysOpen);
  }
}

// Bad syntax and ambiguous framing give 400, transfer codings the server does not implement give
// 501, and an unknown expectation gives 417. In each case the connection has to end, because the
// server can no longer be sure where a next request would begin.
TEST_P(ServerTest, MalformedRequestsAreRefusedAndClosed) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"not http", "NOT HTTP AT ALL\r\n\r\n", 400},
      {"bad escape", get("/a%zz"), 400},
      {"truncated escape", get("/a%4"), 400},
      {"relative target", get("healthz"), 400},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n", 400},
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400},
      {"gzip coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nabc", 501},
      {"chunked not last", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       501},
      {"unknown expectation",
       "POST / HTTP/1.1\r\nHost: a\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nx", 417},
      // A proxy that does not unfold would frame this body differently.
      {"folded transfer coding",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip,\r\n chunked\r\n\r\n0\r\n\r\n", 400},
      {"folded length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n 3\r\n\r\nabc", 400},
  };
  std::atomic<int> calls{0};
  start([&](Request&, Response& res) -> awaitable<void> {
    ++calls;
    co_await res.send(200, "handled");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A connection of its own for each case, since every refusal here ends the one it came on.
    Client client(addr_);
    client.send(c.request);
    Reply r = client.read();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(client.closedByServer());
  }
  // The refusals come from the server itself; not one of these requests may reach the handler.
  EXPECT_EQ(calls, 0);
}

TEST_P(ServerTest, HeaderSizeLimit) {
  start(echoPath());
  {
    Client c(addr_);
    // The limit lies near 1 MiB, or 1048576 bytes. This value has 1047552, which leaves 1024 for
    // the request line and the other fields; the one below has 1049600 and is over the limit by
    // itself.
    c.send(get("/", "X-Big: " + std::string((1 << 20) - 1024, 'a') + "\r\n"));
    EXPECT_EQ(c.read().status, 200);
  }
  Client c(addr_);
  // Sent from a second thread, because the server may answer before it has read everything. A send
  // that blocked on full socket buffers would keep this thread from reading the 431.
  std::thread writer(
      [&] { c.send(get("/", "X-Big: " + std::string((1 << 20) + 1024, 'a') + "\r\n")); });
  Reply r = c.read();
  writer.join();
  EXPECT_EQ(r.status, 431);
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(c.closedByServer());
}

// A client that ends its side right behind its last bytes: one readiness
// event can bring both, and the end of the stream must not be lost behind
// the data. No deadline is set, so only the end can close the connection.
TEST_P(ServerTest, EndOfStreamThatArrivesWithTheLastBytesClosesTheConnection) {
  start(echoPath());
  struct Case {
    const char* name;
    std::string tail;
    bool answered;  // the tail is a whole request
  } cases[] = {
      {"a last whole request", get("/last"), true},
      {"half a request head", "GET /half HTTP/1.1\r\nHo", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(addr_);
    client.send(get("/first"));
    ASSERT_EQ(client.read().body, "/first");  // the server has drained the socket and waits
    // Hold every I/O thread while the tail and the end arrive, so that the
    // server learns of both from one event.
    auto held = std::make_shared<std::atomic<unsigned>>(0);
    // Shared ownership, since a posted task may still be in its last poll when this iteration has
    // ended.
    auto released = std::make_shared<std::atomic<bool>>(false);
    // One task for each thread. With the shared layout all go to context 0, and as a task blocks
    // its thread, the second has to be taken by the other thread. With one context per thread,
    // tasks 0 and 1 go to contexts 0 and 1.
    for (unsigned i = 0; i < pool_.threads(); ++i) {
      boost::asio::post(pool_.context(i % pool_.contexts()), [held, released] {
        ++*held;
        // Blocks on purpose, where a handler would use waitUntil(): a suspended coroutine would
        // free the thread to handle the socket event.
        waitFor([&] { return released->load(); });
      });
    }
    EXPECT_TRUE(waitFor([&] { return held->load() == pool_.threads(); }));
    client.send(c.tail);
    // Ends only the client's sending side, so the answer to a last whole request can still be
    // read.
    client.shutdownWrite();
    std::this_thread::sleep_for(20ms);  // loopback delivers long before this
    *released = true;
    if (c.answered) {
      EXPECT_EQ(client.read().body, "/last");
    }
    EXPECT_TRUE(client.closedByServer());
  }
}

// The handler reads the body with a limit of 8 bytes and answers
// "<status>:<body>".
Handler bodyReader(std::size_t limit = 8) {
  // Any path but /body is answered without reading, which gives expectReused() its answer for
  // /next. The limit is captured by value because the handler outlives this call.
  return [limit](Request& req, Response& res) -> awaitable<void> {
    if (req.path() != "/body") {
      co_await res.send(200, std::string(req.path()));
      co_return;
    }
    Body b = co_await req.readBody(limit);
    // Indexed by the numeric value of BodyStatus, so the order here has to follow the order of the
    // enum.
    const char* names[] = {"ok", "too-large", "failed"};
    co_await res.send(b.status == BodyStatus::Ok ? 200 : 413,
                      std::string(names[static_cast<int>(b.status)]) + ":" + b.data);
  };
}

// The limit of 8 is inclusive and counts body bytes only: chunks of 3 and 5 make 8 and pass,
// although an extension and a trailer come with them, while 5 and 4 make 9 and fail. Data read
// before the limit was passed is not handed out. A body refused or broken leaves no sure start for
// a next request, so the connection ends.
TEST_P(ServerTest, BodyReadsWithLimit) {
  struct Case {
    const char* name;
    std::string headersAndBody;
    std::string answer;
    bool staysOpen;
  } cases[] = {
      {"no body", "\r\n", "ok:", true},
      {"exact length", "Content-Length: 8\r\n\r\n12345678", "ok:12345678", true},
      {"one over", "Content-Length: 9\r\n\r\n123456789", "too-large:", false},
      {"chunked exact",
       "Transfer-Encoding: chunked\r\n\r\n3;ext=1\r\n123\r\n5\r\n45678\r\n0\r\nX-Trailer: "
       "t\r\n\r\n",
       "ok:12345678", true},
      {"chunked over", "Transfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n4\r\n6789\r\n0\r\n\r\n",
       "too-large:", false},
      {"bad chunk size", "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "failed:", false},
  };
  start(bodyReader());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(addr_);
    client.send("POST /body HTTP/1.1\r\nHost: test\r\n" + c.headersAndBody);
    Reply r = client.read();
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.header("Connection"), c.staysOpen ? "" : "close");
    expectReused(client, c.staysOpen);
  }
}

// A handler may ask whether the body is all here before it reads it: only
// what has come with the head counts, and a chunked body is never known to
// be complete.
TEST_P(ServerTest, BodyArrivedOnlyWhenAllOfItCameWithTheHead) {
  struct Case {
    const char* name;
    std::string headAndBody, rest, answer;
  } cases[] = {
      {"no body", "\r\n", "", "here:"},
      {"body with its head", "Content-Length: 4\r\n\r\nabcd", "", "here:abcd"},
      {"body after its head", "Content-Length: 4\r\n\r\n", "abcd", "coming:abcd"},
      {"part of the body with its head", "Content-Length: 4\r\n\r\nab", "cd", "coming:abcd"},
      {"chunked, all with its head", "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", "",
       "coming:abcd"},
  };
  start([this](Request& req, Response& res) -> awaitable<void> {
    // Has to be asked before readBody(), which would wait for the missing bytes.
    const bool arrived = req.bodyArrived();
    // Raised after the question was put. The client sends the rest only once it sees this, so
    // bytes sent later cannot have counted as arrived.
    started_ = true;
    Body b = co_await req.readBody(64);
    co_await res.send(200, (arrived ? "here:" : "coming:") + b.data);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one server and one flag; without the reset the wait below would pass on the
    // previous case's value.
    started_ = false;
    Client client(addr_);
    client.send("POST /body HTTP/1.1\r\nHost: test\r\n" + c.headAndBody);
    ASSERT_TRUE(waitFor([&] { return started_.load(); }));
    if (!c.rest.empty()) client.send(c.rest);
    EXPECT_EQ(client.read().body, c.answer);
  }
}

TEST_P(ServerTest, OversizedBodyStillGetsItsAnswer) {
  // The client is still sending when the answer comes: the server must not
  // reset the connection under it.
  start(bodyReader());
  Client c(addr_);
  const std::string body(4 << 20, 'x');
  // Writes 4 MiB against a limit of 8 bytes, so the server has no reason to take it all before it
  // answers. The thread leaves the test free to read while the send is still under way.
  std::thread writer([&] {
    c.send("POST /body HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n");
    c.send(body);
  });
  // A TCP reset can make the client's system throw away data that has arrived but was not read,
  // and the 413 would be lost with it.
  Reply r = c.read();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.header("Connection"), "close");
  c.shutdownWrite();
  writer.join();
}

TEST_P(ServerTest, UnreadBodyIsNeverTakenForTheNextRequest) {
  std::mutex mu;
  std::vector<std::string> paths;
  start([&](Request& req, Response& res) -> awaitable<void> {
    {
      std::lock_guard lock(mu);
      paths.emplace_back(req.path());
    }
    co_await res.send(200, std::string(req.path()));
    // Asked for after an answer that kept the connection: the body is over
    // the limit, so it is left unread or cut.
    if (req.path() == "/late") (void)co_await req.readBody(1);
  });
  // The body is itself a whole valid request. If the server kept the connection and left these
  // bytes in its buffer, it would run them as one.
  const std::string smuggled = get("/smuggled");
  // Wraps the body as one chunk and the closing empty chunk; the size is in hex, so a body of 10
  // bytes begins with "a".
  const auto chunked = [](const std::string& body) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    const char* connection;  // what the answer says
    bool staysOpen;
  } cases[] = {
      {"short body drained",
       "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(smuggled.size()) +
           "\r\n\r\n" + smuggled,
       "", true},
      {"short chunked body drained",
       "POST /b HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(smuggled), "",
       true},
      {"long body closes",
       "POST /c HTTP/1.1\r\nHost: t\r\nContent-Length: 300000\r\n\r\n" + smuggled, "close", false},
      {"awaiting 100-continue closes",
       "POST /d HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n", "close",
       false},
      {"body refused by its length after the answer closes",
       "POST /late HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(smuggled.size()) +
           "\r\n\r\n" + smuggled,
       "", false},
      {"body cut after the answer closes",
       "POST /late HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(smuggled),
       "", false},
  };
  // The short bodies are read and thrown away, so the connection can go on. The declared 300000
  // bytes are too many for that, and a client that waits for 100-continue may or may not send its
  // body, so neither connection can be kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(addr_);
    client.send(c.request);
    Reply r = client.read();
    EXPECT_EQ(r.status, 200);
    // Both /late answers go out before the body is refused, so they cannot announce the close, and
    // the connection has to end all the same.
    EXPECT_EQ(r.header("Connection"), c.connection);
    expectReused(client, c.staysOpen);
  }
  std::lock_guard lock(mu);
  // Looks at what the handler saw as well, since on a closed connection a smuggled request might
  // run without the client ever reading its answer.
  for (const auto& p : paths) EXPECT_NE(p, "/smuggled");
}

TEST_P(ServerTest, ContinueIsSentOnlyWhenTheBodyIsRead) {
  start(bodyReader());
  Client c(addr_);
  // The body is held back until the 100 has been read. If reading the body did not bring that
  // interim answer, both sides would wait for each other.
  c.send("POST /body HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  Reply interim = c.read();
  EXPECT_EQ(interim.status, 100);
  c.send("abcd");
  Reply r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok:abcd");
  // An HTTP/1.0 client gets no interim answer.
  Client old(addr_);
  // The body goes out with the head, as this client waits for nothing. The first reply read has to
  // be the final one already.
  old.send("POST /body HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nwxyz");
  Reply r2 = old.read();
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(r2.body, "ok:wxyz");
}

TEST_P(ServerTest, ContextCancelledWhenClientGoesAway) {
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"no body", get("/")},
      {"after body", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"},
  };
  std::atomic<int> started{0}, cancelled{0};
  start([&](Request& req, Response& res) -> awaitable<void> {
    // Read first, so that the second case shows a hang-up being noticed even after the body has
    // been consumed.
    co_await req.readBody(100);
    Context ctx = req.context();
    ++started;
    if (co_await waitUntil([&] { return ctx.cancelled(); })) ++cancelled;
    co_await res.send(200, "late");
  });
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counters run on over the cases, so n is 1 and then 2, and each wait looks for the
    // increment of its own case.
    ++n;
    {
      Client client(addr_);
      client.send(c.request);
      // The handler has to be running before the client goes away at the end of this block; a
      // request dropped earlier might never reach it.
      ASSERT_TRUE(waitFor([&] { return started == n; }));
    }
    EXPECT_TRUE(waitFor([&] { return cancelled == n; }));
  }
}

TEST_P(ServerTest, PipelinedBytesDoNotCancelAndAreKept) {
  std::atomic<bool> secondArrived{false};
  std::atomic<int> cancelledSeen{0};
  start([&](Request& req, Response& res) -> awaitable<void> {
    Context ctx = req.context();
    if (req.path() == "/first") {
      // Wait until the client has written the next request, then a little
      // more so the watch has read it.
      co_await waitUntil([&] { return secondArrived.load(); });
      co_await sleepFor(50ms);
    }
    if (ctx.cancelled()) ++cancelledSeen;
    co_await res.send(200, std::string(req.path()));
  });
  Client c(addr_);
  c.send(get("/first"));
  // Gives the server time to read the first request alone, so the second arrives while the first
  // handler is running.
  std::this_thread::sleep_for(20ms);
  c.send(get("/second"));
  // Set after send() has returned, so the handler's extra wait begins when the bytes are already
  // on their way.
  secondArrived = true;
  EXPECT_EQ(c.read().body, "/first");
  EXPECT_EQ(c.read().body, "/second");
  EXPECT_EQ(cancelledSeen, 0);
}

TEST_P(ServerTest, CloseCancelsRunningHandlers) {
  auto c = startRequestAwaitingCancel();
  server_->close();
  EXPECT_TRUE(waitFor([&] { return cancelled_.load(); }));
  EXPECT_TRUE(c->closedByServer());
  // The join makes served_ readable and leaves nothing for TearDown() to join.
  serving_.join();
  EXPECT_EQ(served_.text(), kServerClosed);
}

TEST_P(ServerTest, Timeouts) {
  ServerOptions o;
  o.readHeaderTimeout = 200ms;
  o.readTimeout = 400ms;
  o.writeTimeout = 300ms;
  o.idleTimeout = 200ms;
  std::atomic<bool> bigSent{false};
  start(
      [&](Request& req, Response& res) -> awaitable<void> {
        if (req.path() == "/slow") {
          // The write deadline of 300 ms may not count the handler's own time: after 700 ms the
          // answer still has to go out in full.
          co_await sleepFor(700ms);  // longer than every deadline
        } else if (req.path() == "/body") {
          Body b = co_await req.readBody(100);
          co_await res.send(b.status == BodyStatus::Failed ? 408 : 200, "");
          co_return;
        } else if (req.path() == "/big") {
          // 64 MiB is more than the socket buffers take, so with a client that does not read, the
          // write stalls until its deadline. send() then returns, and bigSent shows it.
          co_await res.send(200, std::string(64 << 20, 'x'));
          bigSent = true;
          co_return;
        }
        co_await res.send(200, "ok");
      },
      o);
  {
    SCOPED_TRACE("headers never finish");
    Client c(addr_);
    // The blank line that ends the head is missing, so the request is never complete.
    c.send("GET / HTTP/1.1\r\nHost: t\r\n");
    EXPECT_TRUE(c.closedByServer());
  }
  {
    SCOPED_TRACE("idle keep-alive connection");
    Client c(addr_);
    c.send(get("/"));
    EXPECT_EQ(c.read().status, 200);
    EXPECT_TRUE(c.closedByServer());
  }
  {
    SCOPED_TRACE("body never finishes: the handler still answers");
    Client c(addr_);
    // Only 3 of the 10 promised bytes come. The read deadline makes readBody() report a failure
    // and does not end the handler, which can therefore still send its 408.
    c.send("POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
    Reply r = c.read();
    EXPECT_EQ(r.status, 408);
    EXPECT_EQ(r.header("Connection"), "close");
  }
  {
    SCOPED_TRACE("a slow handler's answer is still written");
    Client c(addr_);
    c.send(get("/slow"));
    EXPECT_EQ(c.read().body, "ok");
  }
  {
    SCOPED_TRACE("a client that stops reading is cut off");
    Client c(addr_);
    c.send(get("/big"));
    // Nothing is read until the server has given up; reading earlier would empty the buffers and
    // let the write go on.
    EXPECT_TRUE(waitFor([&] { return bigSent.load(); }));
    EXPECT_LT(c.readAll(), std::size_t{64} << 20);
    // Reset rather than closed: the kernel would otherwise keep trying to
    // deliver the rest for minutes.
    EXPECT_TRUE(c.endedByReset());
  }
}

TEST_P(ServerTest, GracefulShutdownWaitsForRequestsInProgress) {
  std::atomic<bool> started{false}, release{false};
  start([&](Request& req, Response& res) -> awaitable<void> {
    if (req.path() == "/slow") {
      started = true;
      co_await waitUntil([&] { return release.load(); });
    }
    co_await res.send(200, std::string(req.path()));
  });
  // Answered once and then left alone, this connection is kept alive between two requests, the
  // kind a shutdown can end at once.
  Client idle(addr_);
  idle.send(get("/fast"));
  EXPECT_EQ(idle.read().body, "/fast");
  Client busy(addr_);
  busy.send(get("/slow"));
  ASSERT_TRUE(waitFor([&] { return started.load(); }));

  std::atomic<bool> done{false};
  Error result;
  std::thread stopper([&] {
    result = server_->shutdown(std::chrono::steady_clock::now() + kHang);
    done = true;
  });
  EXPECT_TRUE(idle.closedByServer());
  // Has to return while /slow is still held, since release is set only further down: serve() ends
  // with the accept loop and does not wait for the last request.
  serving_.join();
  EXPECT_EQ(served_.text(), kServerClosed);
  // The listener is closed already, although the shutdown still waits for the busy connection.
  EXPECT_FALSE(Client(addr_).connected());
  EXPECT_FALSE(done);

  release = true;
  Reply r = busy.read();
  EXPECT_EQ(r.body, "/slow");
  EXPECT_EQ(r.header("Connection"), "close");
  // result is a plain value written by the stopper thread, so it is read only after this join.
  stopper.join();
  EXPECT_FALSE(result) << result.text();
  EXPECT_TRUE(busy.closedByServer());
}

TEST_P(ServerTest, ShutdownDeadlinePasses) {
  auto c = startRequestAwaitingCancel();
  const Error e = server_->shutdown(std::chrono::steady_clock::now() + 200ms);
  EXPECT_EQ(e.text(), kDeadlineExceeded);
  // Running out of time cancels nothing; the request goes on until close() is called, which is
  // what cancels it.
  EXPECT_FALSE(cancelled_);
  server_->close();
  EXPECT_TRUE(waitFor([&] { return cancelled_.load(); }));
}

TEST_P(ServerTest, ListenErrorsAndLifecycle) {
  start(echoPath());
  {
    // addr_ is held by the fixture's server, so binding it a second time has to fail.
    Server other(pool_, ServerOptions{.address = addr_}, echoPath());
    EXPECT_EQ(other.listen().text(), "listen tcp " + addr_ + ": bind: address already in use");
  }
  struct Case {
    std::string address, error;
  } cases[] = {
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
      {"1:2:3", "listen tcp: address 1:2:3: too many colons in address"},
  };
  for (const auto& c : cases) {
    Server bad(pool_, ServerOptions{.address = c.address}, echoPath());
    EXPECT_EQ(bad.listen().text(), c.error);
  }
  {
    // Shut down before serving: serve reports the server closed at once.
    Server early(pool_, ServerOptions{.address = "127.0.0.1:0"}, echoPath());
    ASSERT_FALSE(early.listen());
    EXPECT_FALSE(early.shutdown(std::chrono::steady_clock::now() + 1s));
    // Being closed is final: after the shutdown neither serve() nor listen() starts the server
    // again.
    EXPECT_EQ(early.serve().text(), kServerClosed);
    EXPECT_EQ(early.listen().text(), kServerClosed);
  }
}

TEST_P(ServerTest, IdleConnectionKeepsOnlySmallBuffers) {
  start([](Request& req, Response& res) -> awaitable<void> {
    if (req.path() == "/long-answer-header") res.setHeader("X-Long", std::string(200 << 10, 'v'));
    co_await res.send(200, std::string(req.path()));
  });
  constexpr std::size_t kSmall = 64 << 10;
  std::string manyFields;
  // 200000 fields of 4 bytes make 800000 bytes, which stays below the header limit while the
  // number of fields is very large.
  for (int i = 0; i < 200000; ++i) manyFields += "a:\r\n";
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"many empty fields", get("/many", manyFields)},
      {"one huge field", get("/huge", "X-Huge: " + std::string(900 << 10, 'h') + "\r\n")},
      {"long answer header", get("/long-answer-header")},
      {"long escaped path", get("/" +
                                [] {
                                  std::string p;
                                  // Each escape takes 3 bytes and decodes to one, so 90000 bytes
                                  // of target become a path of 30000.
                                  for (int i = 0; i < 30000; ++i) p += "%41";
                                  return p;
                                }())},
  };
  // Each case makes memory grow in a different way: by the number of fields, by the size of one
  // field, by the answer's header, and by a path that has to be decoded.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(addr_);
    std::thread writer([&] { client.send(c.request); });
    EXPECT_EQ(client.read().status, 200);
    writer.join();
    // The connection gives its growth back once it waits for the next
    // request, and stays usable.
    EXPECT_TRUE(waitFor([&] { return ServerProbe::maxRetainedBytes(*server_) <= kSmall; }))
        << ServerProbe::maxRetainedBytes(*server_);
    // Checked only after the wait above: the client can have its answer before the connection has
    // shrunk.
    EXPECT_EQ(ServerProbe::headerBudgetUsed(*server_), 0u);
    expectReused(client, true);
  }
}

TEST_P(ServerTest, HeaderBuffersArePaidFromASharedBudget) {
  // 256 KiB in all. The test keeps its own reference so that it can watch used() while the server
  // draws on it.
  auto budget = std::make_shared<MemoryBudget>(256 << 10);
  ServerOptions o;
  o.headerBudget = budget;
  start(echoPath(), o);
  // One client holds most of the budget with a header it never finishes.
  Client hog(addr_);
  // The field has no line end and the head no blank line, so the server has to hold on to all that
  // it has read.
  hog.send("GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(200 << 10, 'a'));
  // Sending alone does not spend the budget; the server has to have read the bytes before the next
  // case means anything.
  ASSERT_TRUE(waitFor([&] { return budget->used() >= (200u << 10); }));
  const std::string mid = get("/mid", "X-Mid: " + std::string(40 << 10, 'b') + "\r\n");
  {
    SCOPED_TRACE("a large header finds the budget spent");
    Client c(addr_);
    // With at least 200 KiB taken, at most 56 KiB are left, and the server has to refuse this
    // header of some 40 KiB instead of waiting for memory. The same request passes once the hog is
    // gone.
    c.send(mid);
    Reply r = c.read();
    EXPECT_EQ(r.status, 431);
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(c.closedByServer());
  }
  {
    SCOPED_TRACE("an ordinary header needs no budget");
    Client c(addr_);
    // 4 KiB fits into a connection's first buffer, which is not paid from the budget, so ordinary
    // clients are still served while it is spent.
    c.send(get("/small", "X-Small: " + std::string(4 << 10, 'c') + "\r\n"));
    EXPECT_EQ(c.read().body, "/small");
  }
  hog.close();
  // The budget comes back when the server notices the close, which takes a moment, and the case
  // below depends on it.
  ASSERT_TRUE(waitFor([&] { return budget->used() == 0; })) << budget->used();
  {
    SCOPED_TRACE("the budget is back once the hog is gone");
    Client c(addr_);
    c.send(mid);
    EXPECT_EQ(c.read().body, "/mid");
  }
  EXPECT_TRUE(waitFor([&] { return budget->used() == 0; })) << budget->used();
}

TEST_P(ServerTest, ShutdownAnswersRequestsThatHaveArrived) {
  // One I/O thread, held by a handler while the requests arrive and the
  // shutdown begins: every connection looks idle, but its request is there.
  IoPool pool(1, GetParam());
  std::atomic<bool> blocking{false};
  Server server(pool, ServerOptions{.address = "127.0.0.1:0"},
                [&](Request& req, Response& res) -> awaitable<void> {
                  if (req.path() == "/block") {
                    blocking = true;
                    // Blocks the thread itself, unlike sleepFor(): with a single I/O thread
                    // nothing else can run meanwhile. The 300 ms have to cover the sends below and
                    // the start of the shutdown.
                    std::this_thread::sleep_for(300ms);
                  }
                  co_await res.send(200, std::string(req.path()));
                });
  ASSERT_FALSE(server.listen());
  const std::string addr = server.address();
  Error served;
  std::thread serving([&] { served = server.serve(); });
  constexpr int kClients = 32;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(addr));
    // One exchange first, so that each connection is accepted and waits as a kept-alive one before
    // the thread is held.
    clients.back()->send(get("/warm"));
    EXPECT_EQ(clients.back()->read().body, "/warm");
  }
  Client blocker(addr);
  blocker.send(get("/block"));
  ASSERT_TRUE(waitFor([&] { return blocking.load(); }));
  // These bytes stay in the socket buffers, as the only I/O thread is asleep, so the server has
  // not yet read them when the shutdown begins.
  for (int i = 0; i < kClients; ++i) clients[i]->send(get("/late" + std::to_string(i)));
  Error result;
  std::thread stopper([&] { result = server.shutdown(std::chrono::steady_clock::now() + kHang); });
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    // A shutdown that went by the idle state alone would drop these connections without an answer.
    // Each request has to be served, with word that the connection ends.
    Reply r = clients[i]->read();
    EXPECT_EQ(r.body, "/late" + std::to_string(i));
    EXPECT_EQ(r.header("Connection"), "close");
  }
  EXPECT_EQ(blocker.read().body, "/block");
  stopper.join();
  EXPECT_FALSE(result) << result.text();
  // Joined here and not by TearDown(), which returns at once because server_ is not used in this
  // test.
  serving.join();
  EXPECT_EQ(served.text(), kServerClosed);
}

TEST_P(ServerTest, ConnectionWithoutARequestDoesNotHoldShutdown) {
  start(echoPath());
  Client silent(addr_);
  Client partial(addr_);
  // The head has begun but lacks its blank line, which is sent only after the shutdown is under
  // way.
  partial.send("GET /partial HTTP/1.1\r\nHost: t\r\n");
  // Accepted in order: once this is answered, the others are accepted too.
  Client probe(addr_);
  probe.send(get("/probe"));
  EXPECT_EQ(probe.read().body, "/probe");
  Error result;
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    result = server_->shutdown(std::chrono::steady_clock::now() + 3s);
    done = true;
  });
  // A connection that has sent nothing is ended at once, while the one with a begun request still
  // holds the shutdown.
  EXPECT_TRUE(silent.closedByServer());
  // A request that has begun is in progress: it is waited for and answered.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done);
  partial.send("\r\n");
  Reply r = partial.read();
  EXPECT_EQ(r.body, "/partial");
  EXPECT_EQ(r.header("Connection"), "close");
  stopper.join();
  EXPECT_FALSE(result) << result.text();
}

TEST_P(ServerTest, BodyBelowTheMinimumRateIsCut) {
  ServerOptions o;
  // Far longer than the test takes, so that only the minimum rate can cut a body here.
  o.readTimeout = 60s;
  o.minBodyRate = 1000;
  o.minBodyRateGrace = 200ms;
  std::atomic<int> failedReads{0};
  start(
      [&](Request& req, Response& res) -> awaitable<void> {
        if (req.method() == "GET") {
          co_await res.send(200, std::string(req.path()));
          co_return;
        }
        if (req.path() == "/unread") {
          co_await res.send(200, "unread");
          co_return;
        }
        // The limit is far above each body used here, so a status other than Ok can only be a
        // failed read.
        Body b = co_await req.readBody(1 << 20);
        if (b.status == BodyStatus::Failed) ++failedReads;
        co_await res.send(b.status == BodyStatus::Ok ? 200 : 408, std::to_string(b.data.size()));
      },
      o);
  // Builds the head alone; each case sends as much of the promised body as it wants, and when it
  // wants.
  const auto post = [](const char* path, std::size_t length) {
    return std::string("POST ") + path +
           " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  {
    SCOPED_TRACE("stalled after a few bytes");
    Client c(addr_);
    c.send(post("/", 100) + "0123456789");
    Reply r = c.read();
    EXPECT_EQ(r.status, 408);
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(c.closedByServer());
  }
  {
    SCOPED_TRACE("a trickle far below the rate");
    Client c(addr_);
    c.send(post("/", 100));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      // One byte every 50 ms is about 20 bytes a second against the 1000 required. The whole body
      // would take 5 seconds, and stop ends the loop as soon as the answer is in.
      for (int i = 0; i < 100 && !stop; ++i) {
        c.send("x");
        std::this_thread::sleep_for(50ms);
      }
    });
    Reply r = c.read();
    stop = true;
    trickle.join();
    EXPECT_EQ(r.status, 408);
  }
  {
    SCOPED_TRACE("an unread body that stalls is not drained for ever");
    Client c(addr_);
    // The handler answers without reading, and the server then tries to drain the rest of the
    // body. Only 3 of 1000 bytes come, so the rate has to apply to this draining too.
    c.send(post("/unread", 1000) + "abc");
    EXPECT_EQ(c.read().body, "unread");
    EXPECT_TRUE(c.closedByServer());
  }
  {
    SCOPED_TRACE("a body that keeps up passes, pauses and all");
    Client c(addr_);
    c.send(post("/", 3000));
    // 1000 bytes every 300 ms are about 3300 a second, above the 1000 required. Each pause is
    // longer than the grace of 200 ms, so the rate has to be judged over the body as a whole: 300
    // ms after the start, 300 bytes are due and 1000 have come.
    for (int i = 0; i < 3; ++i) {
      c.send(std::string(1000, 'y'));
      std::this_thread::sleep_for(300ms);
    }
    Reply r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "3000");
    expectReused(c, true);
  }
  // The stalled body and the trickle. The unread one does not count, since its handler never calls
  // readBody().
  EXPECT_EQ(failedReads, 2);
}

// Runs each test once for each layout. The last argument ends the test names in Shared or
// PerThread instead of an index, so a failure shows at once which layout it belongs to.
INSTANTIATE_TEST_SUITE_P(Layouts, ServerTest,
                         ::testing::Values(IoPool::Layout::Shared, IoPool::Layout::PerThread),
                         [](const ::testing::TestParamInfo<IoPool::Layout>& info) {
                           return info.param == IoPool::Layout::Shared ? "Shared" : "PerThread";
                         });

}  // namespace
}  // namespace qx::http
