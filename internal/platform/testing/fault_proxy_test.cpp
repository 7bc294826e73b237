#include "internal/platform/testing/fault_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <list>
#include <string>
#include <thread>

namespace qx::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback server that sends back every byte it reads, on a thread per
// connection, and closes a connection when its client has finished.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopbackAddress(0);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        conns_.emplace_back([c] {
          char buf[16384];
          for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
            for (ssize_t off = 0; off < n;) {
              const ssize_t put = ::send(c, buf + off, n - off, MSG_NOSIGNAL);
              if (put <= 0) break;
              off += put;
            }
          }
          ::close(c);
        });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::thread acceptor_;
  std::list<std::thread> conns_;
};

// A client socket on port (-1 when the connect failed).
int dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopbackAddress(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Read {
  std::string bytes;
  int error = 0;     // errno of a failed read
  bool eof = false;  // the peer finished
};

// Reads until want bytes came, the stream ended or failed, or limit passed.
Read readFor(int fd, std::size_t want, std::chrono::milliseconds limit) {
  Read r;
  const auto end = Clock::now() + limit;
  while (r.bytes.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      r.error = errno;
      break;
    }
    if (n == 0) {
      r.eof = true;
      break;
    }
    r.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return r;
}

bool sendAll(int fd, const std::string& bytes) {
  for (std::size_t off = 0; off < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Polls cond every 10 ms for up to limit.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class FaultProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(proxy_.start({.targetPort = echo_.port()}).ok()); }

  // Sends text through a connection and reads its echo for up to limit.
  static Read roundTrip(int fd, const std::string& text, std::chrono::milliseconds limit = 10s) {
    EXPECT_TRUE(sendAll(fd, text));
    return readFor(fd, text.size(), limit);
  }

  EchoServer echo_;
  FaultProxy proxy_;
};

TEST_F(FaultProxyTest, PassCarriesBytesBothWaysAndTheEndOfEachStream) {
  const int fd = dial(proxy_.port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(roundTrip(fd, "hello").bytes, "hello");
  // A large message in both directions at once, in order.
  std::string big(3 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  std::thread writer([&] { EXPECT_TRUE(sendAll(fd, big)); });
  const Read r = readFor(fd, big.size(), 30s);
  if (r.bytes.size() != big.size()) ::shutdown(fd, SHUT_RDWR);  // a writer still blocked gives up
  writer.join();
  EXPECT_TRUE(r.bytes == big) << r.bytes.size() << " bytes of " << big.size();
  // The client finishes; the server closes in turn; the client sees the end.
  ::shutdown(fd, SHUT_WR);
  EXPECT_TRUE(readFor(fd, 1, 10s).eof);
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return proxy_.openConnections() == 0; }));
  EXPECT_EQ(proxy_.acceptedConnections(), 1u);
}

TEST_F(FaultProxyTest, LatencyDelaysEveryChunkThenEndsByItself) {
  const int fd = dial(proxy_.port());
  ASSERT_GE(fd, 0);
  proxy_.latency(200ms, 1500ms);
  EXPECT_EQ(proxy_.mode(), FaultProxy::Mode::Latency);
  const auto start = Clock::now();
  EXPECT_EQ(roundTrip(fd, "slow").bytes, "slow");
  // Delayed on the way there and on the way back.
  EXPECT_GE(Clock::now() - start, 400ms);
  EXPECT_TRUE(eventually([&] { return proxy_.mode() == FaultProxy::Mode::Pass; }, 5s));
  EXPECT_EQ(roundTrip(fd, "fast").bytes, "fast");
  ::close(fd);
}

TEST_F(FaultProxyTest, ResetBreaksOpenConnectionsAndRefusesNewOnesUntilItEnds) {
  const int open = dial(proxy_.port());
  ASSERT_GE(open, 0);
  EXPECT_EQ(roundTrip(open, "before").bytes, "before");
  proxy_.reset(1s);
  const Read broken = readFor(open, 1, 10s);
  EXPECT_EQ(broken.error, ECONNRESET) << broken.bytes << " eof " << broken.eof;
  ::close(open);

  // A new connection is accepted by the kernel and reset at once.
  const int refused = dial(proxy_.port());
  ASSERT_GE(refused, 0);
  const Read r = readFor(refused, 1, 10s);
  EXPECT_EQ(r.error, ECONNRESET);
  ::close(refused);

  EXPECT_TRUE(eventually([&] { return proxy_.mode() == FaultProxy::Mode::Pass; }, 5s));
  const int again = dial(proxy_.port());
  ASSERT_GE(again, 0);
  EXPECT_EQ(roundTrip(again, "after").bytes, "after");
  ::close(again);
  EXPECT_TRUE(eventually([&] { return proxy_.openConnections() == 0; }));
}

TEST_F(FaultProxyTest, BlackholeHoldsTheBytesAndDeliversThemWhenItEnds) {
  const int open = dial(proxy_.port());
  ASSERT_GE(open, 0);
  proxy_.blackhole(1500ms);
  // Both an open connection and a new one get no answer...
  const int fresh = dial(proxy_.port());
  ASSERT_GE(fresh, 0);
  EXPECT_EQ(roundTrip(open, "held", 500ms).bytes, "");
  EXPECT_EQ(roundTrip(fresh, "kept", 200ms).bytes, "");
  EXPECT_EQ(proxy_.mode(), FaultProxy::Mode::Blackhole);
  // ...and nothing is lost: once it ends, the held bytes arrive.
  EXPECT_EQ(readFor(open, 4, 10s).bytes, "held");
  EXPECT_EQ(readFor(fresh, 4, 10s).bytes, "kept");
  EXPECT_EQ(proxy_.mode(), FaultProxy::Mode::Pass);
  ::close(open);
  ::close(fresh);
}

TEST_F(FaultProxyTest, PassEndsAFaultEarly) {
  proxy_.blackhole(1h);
  proxy_.pass();
  EXPECT_EQ(proxy_.mode(), FaultProxy::Mode::Pass);
  const int fd = dial(proxy_.port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(roundTrip(fd, "x").bytes, "x");
  ::close(fd);
}

// A peer that stops reading must not make the proxy hold more than its
// bound: reading stops, the sender is pushed back by TCP, and every byte
// still arrives in order once the way opens.
TEST(FaultProxyBounds, BufferedBytesAreBoundedAndNothingIsLost) {
  EchoServer echo;
  FaultProxy proxy;
  ASSERT_TRUE(proxy.start({.targetPort = echo.port(), .maxBuffered = 16 * 1024}).ok());
  const int fd = dial(proxy.port());
  ASSERT_GE(fd, 0);
  proxy.blackhole(1s);
  std::string big(4 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  std::thread writer([&] { EXPECT_TRUE(sendAll(fd, big)); });
  const Read r = readFor(fd, big.size(), 60s);
  ::shutdown(fd, SHUT_RDWR);  // a writer still blocked gives up
  writer.join();
  EXPECT_TRUE(r.bytes == big) << r.bytes.size() << " bytes of " << big.size();
  ::close(fd);
}

TEST(FaultProxyBounds, ConnectionsOverTheBoundAreReset) {
  EchoServer echo;
  FaultProxy proxy;
  ASSERT_TRUE(proxy.start({.targetPort = echo.port(), .maxConnections = 2}).ok());
  const int a = dial(proxy.port()), b = dial(proxy.port());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_TRUE(eventually([&] { return proxy.openConnections() == 2; }));
  const int c = dial(proxy.port());
  ASSERT_GE(c, 0);
  EXPECT_EQ(readFor(c, 1, 10s).error, ECONNRESET);
  ::close(c);
  EXPECT_TRUE(sendAll(a, "a"));
  EXPECT_EQ(readFor(a, 1, 10s).bytes, "a");
  ::close(a);
  ::close(b);
}

TEST(FaultProxyLife, ATargetThatIsGoneResetsTheClient) {
  int port = 0;
  {
    EchoServer gone;
    port = gone.port();
  }
  FaultProxy proxy;
  ASSERT_TRUE(proxy.start({.targetPort = port}).ok());
  const int fd = dial(proxy.port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(readFor(fd, 1, 10s).error, ECONNRESET);
  ::close(fd);
  EXPECT_EQ(proxy.openConnections(), 0u);
}

TEST(FaultProxyLife, StopClosesEveryConnectionAndTheListener) {
  EchoServer echo;
  FaultProxy proxy;
  ASSERT_TRUE(proxy.start({.targetPort = echo.port()}).ok());
  const int port = proxy.port();
  const int fd = dial(port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(eventually([&] { return proxy.openConnections() == 1; }));
  proxy.blackhole(1h);  // a fault in force does not keep stop waiting
  proxy.stop();
  EXPECT_EQ(readFor(fd, 1, 10s).error, ECONNRESET);
  ::close(fd);
  EXPECT_EQ(dial(port), -1);
  proxy.stop();  // a second stop is harmless
  EXPECT_FALSE(proxy.start({.targetPort = 0}).ok());
}

}  // namespace
}  // namespace qx::test
