/*
 * Checks the HTTP client against a scripted server on real loopback sockets, so the exact bytes
 * sent and the handling of raw answers are both visible. Peer runs the script on its own thread
 * and records requests under a mutex; the tests drive BlockingClient from the test thread, and
 * readInPieces drives ClientConnection as a coroutine on a local io_context. The order is connect,
 * send, read, close, then look at what the peer received. Peer's destructor joins its thread, so
 * the client has to let go of the connection before the Peer goes out of scope.
 */
#include "internal/platform/http/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http/text.h"

namespace qx::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Added to the current time to make an absolute deadline, so a client that gets stuck ends with an
// error instead of blocking the test run.
constexpr auto kHang = 10s;

// A server on loopback that plays a script on its one connection: for each
// answer it reads one request (head and Content-Length body), keeps its exact
// bytes, and writes the answer as given; then it waits for the client to close
// unless close is set.
class Peer {
 public:
  // Port 0 lets the system choose a free port, so tests running side by side do not collide.
  explicit Peer(std::vector<std::string> answers, bool close = false)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Stored before the thread starts and not changed afterwards, which is why endpoints() reads
    // it without the mutex.
    endpoint_ = acceptor_.local_endpoint();
    // Started in the constructor body rather than the initializer list: mu_ and received_ are
    // declared after thread_ and must exist before the script uses them.
    thread_ = std::thread([this, answers = std::move(answers), close] {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      asio::streambuf in;
      for (const std::string& answer : answers) {
        // The count covers the head and its blank line only; the streambuf may already hold body
        // bytes past it, which stay there for the body step.
        const std::size_t head = asio::read_until(s, in, "\r\n\r\n", ec);
        if (ec) return;
        std::string text(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + head);
        in.consume(head);
        std::size_t length = 0;
        // The match is case-sensitive and the prefix is 16 characters long; stoul then stops at
        // the carriage return. Without the header the length stays 0 and no body is read.
        if (auto at = text.find("Content-Length: "); at != std::string::npos)
          length = std::stoul(text.substr(at + 16));
        // Only the missing part is read: with a length of 7 and 3 bytes already buffered, 4 more
        // are awaited.
        if (in.size() < length) asio::read(s, in, asio::transfer_exactly(length - in.size()), ec);
        text.append(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + length);
        in.consume(length);
        {
          // The request is recorded before its answer is written, so a client that has read the
          // answer is certain to find the request in received().
          std::lock_guard lock(mu_);
          received_.push_back(text);
        }
        // An empty answer writes nothing, but its place in the script still makes the peer read
        // one request first.
        asio::write(s, asio::buffer(answer), ec);
      }
      if (close) return;
      char byte;
      s.read_some(asio::buffer(&byte, 1), ec);  // until the client closes
    });
  }
  // Blocks until the script ends. Without close, that takes the client closing its side, or
  // sending one more byte.
  ~Peer() { thread_.join(); }
  std::vector<tcp::endpoint> endpoints() const { return {endpoint_}; }
  // Returns a copy made under the lock, since the script thread may still be appending.
  std::vector<std::string> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::endpoint endpoint_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> received_;
};

constexpr ClientHeader kRegistryLike[] = {{"Host", "127.0.0.1:9"},
                                          {"Authorization", "Bearer k\tey"},
                                          {"Content-Type", "application/json"}};

// The comparison is with the whole request text, so header order, the tab inside a value and the
// placing of Content-Length all count. The first body, {"x":1}, is 7 bytes; the GET case passes a
// span of one header, so only Host goes out.
TEST(HTTPClient, SendsTheRequestAsGivenAndReadsTheAnswer) {
  const struct {
    const char* name;
    ClientRequest request;
    std::string wire;
  } cases[] = {
      {"post with headers in order",
       {boost::beast::http::verb::post, "/a/b?c=1", kRegistryLike, "{\"x\":1}"},
       "POST /a/b?c=1 HTTP/1.1\r\nHost: 127.0.0.1:9\r\nAuthorization: Bearer k\tey\r\n"
       "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"x\":1}"},
      {"empty post still says its length",
       {boost::beast::http::verb::post, "/", {}, ""},
       "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
      {"get without a body has no length",
       {boost::beast::http::verb::get, "/healthz", std::span(kRegistryLike, 1), ""},
       "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer({"HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"});
    BlockingClient client;
    // An Error tests true when it holds a failure, so ASSERT_FALSE here means that the step
    // succeeded.
    ASSERT_FALSE(client.Connect(peer.endpoints(), {}, Clock::now() + kHang));
    ASSERT_FALSE(client.Send(c.request));
    ClientResponse res;
    ASSERT_FALSE(client.Read(1024, res));
    EXPECT_EQ(res.status, 201u);
    EXPECT_EQ(res.body, "ok");
    EXPECT_TRUE(res.keepAlive);
    client.Close();
    EXPECT_EQ(peer.received(), std::vector<std::string>{c.wire});
  }
}

// Control characters other than tab are refused in values, while bytes above 0x7f pass; a name
// must be a non-empty token. The NUL case gives its length of 3 explicitly, because a plain
// literal would end at the NUL.
TEST(HTTPClient, RefusesHeadersThatCouldForgeLinesAndSendsNothing) {
  const struct {
    ClientHeader header;
    bool ok;
  } cases[] = {
      {{"X-Key", "a\rb"}, false},
      {{"X-Key", "a\nb"}, false},
      {{"X-Key", std::string_view("a\0b", 3)}, false},
      {{"X-Key", "a\x7f"}, false},
      {{"X-Key", "a\x01"}, false},
      {{"X Key", "a"}, false},
      {{"X-Key:", "a"}, false},
      {{"", "a"}, false},
      {{"X-Key", "a\tb c"}, true},
      {{"X-Key", "\xc3\xa9"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header.name) + ": " + std::string(c.header.value));
    // The predicates from text.h and the client's own Send are held to the same expectation, so
    // the two cannot drift apart unnoticed.
    EXPECT_EQ(validHeaderValue(c.header.value) && isToken(c.header.name), c.ok);
    Peer peer({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, true);
    BlockingClient client;
    ASSERT_FALSE(client.Connect(peer.endpoints(), {}, Clock::now() + kHang));
    const ClientHeader headers[] = {c.header};
    const Error sent = client.Send({boost::beast::http::verb::post, "/", headers, "{}"});
    EXPECT_EQ(sent.ok(), c.ok) << sent.text();
    // After a refused Send the peer has no request to answer, so a Read would have nothing to wait
    // for.
    if (c.ok) {
      ClientResponse res;
      EXPECT_FALSE(client.Read(1024, res));
    }
    client.Close();
    EXPECT_EQ(peer.received().size(), c.ok ? 1u : 0u);
  }
}

// HTTP/1.1 keeps the connection unless told to close, and HTTP/1.0 closes unless told to keep it.
// The chunked case has no length, yet its last chunk marks the end, so it can be kept too.
TEST(HTTPClient, KeepsTheConnectionOnlyWhenBothSidesAllow) {
  const struct {
    std::string answer;
    unsigned status;
    std::string body;
    bool keepAlive;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", 200, "abc", true},
      {"HTTP/1.1 503 No\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx", 503, "x", false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\ny", 200, "y", false},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nz", 200, "z", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", 200, "ab",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // The peer ignores its own Connection header and stays open for two requests. The second
    // exchange therefore works even where keepAlive is false: the flag is a report to the caller,
    // and Send does not enforce it.
    Peer peer({c.answer, c.answer});
    BlockingClient client;
    ASSERT_FALSE(client.Connect(peer.endpoints(), {}, Clock::now() + kHang));
    ClientResponse res;
    ASSERT_FALSE(client.Send({boost::beast::http::verb::post, "/", {}, "1"}));
    ASSERT_FALSE(client.Read(1024, res));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.keepAlive, c.keepAlive);
    // The same connection carries a second request.
    ASSERT_FALSE(client.Send({boost::beast::http::verb::post, "/", {}, "2"}));
    ASSERT_FALSE(client.Read(1024, res));
    // The response object is used again, so this also shows that Read replaces the old body:
    // "abc", not "abcabc".
    EXPECT_EQ(res.body, c.body);
    client.Close();
    EXPECT_EQ(peer.received().size(), 2u);
  }
}

TEST(HTTPClient, FailuresAreValues) {
  // A body over its limit.
  {
    Peer peer({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n12345"});
    BlockingClient client;
    ASSERT_FALSE(client.Connect(peer.endpoints(), {}, Clock::now() + kHang));
    ASSERT_FALSE(client.Send({boost::beast::http::verb::post, "/", {}, ""}));
    ClientResponse res;
    // The limit is 4 and the answer announces 5 bytes, one too many.
    const Error err = client.Read(4, res);
    EXPECT_TRUE(IsBodyTooLarge(err)) << err.text();
    EXPECT_FALSE(IsTimeout(err));
    client.Close();
  }
  // A server that never answers: the deadline ends the read.
  {
    // Announces 5 bytes but sends 2 and then holds the connection open, so the body can never
    // complete and only the deadline can end the read.
    Peer peer({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n12"});
    BlockingClient client;
    // The deadline is set once, at Connect, and still governs the later Read.
    ASSERT_FALSE(client.Connect(peer.endpoints(), {}, Clock::now() + 200ms));
    ASSERT_FALSE(client.Send({boost::beast::http::verb::post, "/", {}, ""}));
    ClientResponse res;
    const auto start = Clock::now();
    const Error err = client.Read(1024, res);
    EXPECT_TRUE(IsTimeout(err)) << err.text();
    EXPECT_LT(Clock::now() - start, kHang);
    client.Close();
  }
  // The server closes without an answer.
  {
    // The peer takes the request in before closing, so the client meets an orderly end of stream
    // and not a reset caused by unread input.
    Peer peer({""}, true);
    BlockingClient client;
    ASSERT_FALSE(client.Connect(peer.endpoints(), {}, Clock::now() + kHang));
    ASSERT_FALSE(client.Send({boost::beast::http::verb::post, "/", {}, ""}));
    ClientResponse res;
    EXPECT_EQ(client.Read(1024, res).text(), "end of stream");
  }
  // Nobody listens on the first address: the next one is tried; with no
  // other, the error is the system's.
  {
    tcp::endpoint closed;
    {
      // Binding and then releasing a port yields an address that was just valid but no longer has
      // a listener.
      asio::io_context io;
      tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      closed = a.local_endpoint();
    }
    BlockingClient client;
    const tcp::endpoint only[] = {closed};
    EXPECT_EQ(client.Connect(only, {}, Clock::now() + kHang).text(), "Connection refused");
    EXPECT_FALSE(client.Connected());
    Peer peer({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    const tcp::endpoint both[] = {closed, peer.endpoints()[0]};
    // The client that failed to connect above is used again, so a failed Connect must leave it fit
    // for another try.
    ASSERT_FALSE(client.Connect(both, {}, Clock::now() + kHang));
    ASSERT_FALSE(client.Send({boost::beast::http::verb::post, "/", {}, ""}));
    ClientResponse res;
    EXPECT_FALSE(client.Read(1024, res));
    // Here the client outlives the Peer, which is declared later and destroyed first. Without this
    // close, the Peer's join would wait on a connection still open.
    client.Close();
  }
}

// Reads the answer piece by piece, as a caller that stops early does, and
// reports what it saw: status, body, whether the connection is reusable, and
// whether it stayed quiet afterwards.
struct Pieces {
  Error err;
  unsigned status = 0;
  std::string body;
  bool heard = false, done = false, reusable = false, quiet = false;
};

// Runs the coroutine to its end before returning, so capturing locals and parameters by reference
// is sound. On an error it returns early, and the fields not yet reached keep their defaults.
Pieces readInPieces(const std::vector<tcp::endpoint>& to, std::size_t stopAfter) {
  asio::io_context io;
  Pieces p;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ClientConnection c(io.get_executor());
        c.ExpiresAt(Clock::now() + kHang);
        if ((p.err = co_await c.Connect(to))) co_return;
        if ((p.err = co_await c.Send({boost::beast::http::verb::post, "/", {}, "{}"}))) co_return;
        p.err = co_await c.ReadHead(1 << 20);
        // Taken before the error check, so it also has a meaning when reading the head failed.
        p.heard = c.Heard();
        if (p.err) co_return;
        p.status = c.Status();
        // stopAfter is compared between pieces of at most 3 bytes, so the body may run past it by
        // up to 2 bytes.
        while (!c.BodyDone() && p.body.size() < stopAfter) {
          char piece[3];
          std::size_t got = 0;
          p.err = co_await c.ReadSome(piece, sizeof piece, got);
          // Appended before the error is looked at, so bytes delivered along with an error are not
          // lost.
          p.body.append(piece, got);
          if (p.err) co_return;
        }
        p.done = c.BodyDone();
        p.reusable = c.Reusable();
        p.quiet = c.Quiet();
      },
      asio::detached);
  io.run();
  return p;
}

// Reuse needs the answer read to its end with nothing after it. Stopping at "123" leaves "4567"
// unread, and "1HTTP" with a length of 1 leaves four stray bytes; both rule it out, although quiet
// is still true.
TEST(HTTPClient, ReadsInPiecesAndSaysWhenTheConnectionCanBeReused) {
  const struct {
    const char* name;
    std::string answer;
    bool close;
    std::size_t stopAfter;
    unsigned status;
    std::string body;
    bool reusable, quiet;
  } cases[] = {
      {"whole", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n1234567", false, 100, 200, "1234567",
       true, true},
      {"interim answers skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
       "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno",
       false, 100, 404, "no", true, true},
      {"stopped early", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n1234567", false, 3, 200, "123",
       false, true},
      {"bytes beyond the answer", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1HTTP", false, 100,
       200, "1", false, true},
      {"server asks to close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\n1",
       false, 100, 200, "1", false, true},
      {"server closed", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1", true, 100, 200, "1", true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer({c.answer}, c.close);
    const Pieces p = readInPieces(peer.endpoints(), c.stopAfter);
    ASSERT_FALSE(p.err) << p.err.text();
    EXPECT_TRUE(p.heard);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.body, c.body);
    EXPECT_EQ(p.reusable, c.reusable);
    // When the server closes, its end of stream may arrive before or after Quiet() looks, so the
    // result depends on timing and is not checked.
    if (!c.close) {
      EXPECT_EQ(p.quiet, c.quiet);
    }
  }
}

// Pairs an error with heard being false: the request was taken, but not one byte of an answer came
// back.
TEST(HTTPClient, NothingHeardWhenTheServerClosesBeforeAnswering) {
  Peer peer({""}, true);
  const Pieces p = readInPieces(peer.endpoints(), 100);
  EXPECT_TRUE(p.err);
  EXPECT_FALSE(p.heard);
}

}  // namespace
}  // namespace qx::http
