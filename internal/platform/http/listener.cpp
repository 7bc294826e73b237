/*
 * Turns a listen address into a bound, listening socket and then accepts connections on it until
 * it is closed or fails for good. openListener must succeed before acceptLoop runs, since the loop
 * waits on the acceptor opened there and quotes the bound address in its errors. Each accepted
 * descriptor becomes a Conn that is registered with the server state and started as its own
 * coroutine. Shortages pause the loop with a growing delay. Whatever ends it is stored in the
 * shared state under the mutex, and waiters are notified.
 */
#include "internal/platform/http/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <cstring>
#include <exception>

#include "internal/platform/http/conn.h"
#include "internal/platform/http/text.h"
#include "internal/platform/netip/hostport.h"

namespace qx::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using boost::system::error_code;

namespace {

// Completion errors come back as a tuple element instead of being thrown, so each wait can inspect
// its own error_code.
constexpr auto kOp = asio::as_tuple(asio::deferred);
constexpr auto kMaxBackoff = std::chrono::milliseconds(1000);

// System error texts start in lower case in our messages ("bind: address
// already in use").
std::string errorText(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = asciiLower(m[0]);
  return m;
}

// Resolves a listen address ("host:port", ":port", "") to one endpoint.
Error resolveListen(asio::io_context& io, std::string_view address, tcp::endpoint& out,
                    std::string& shown) {
  if (address.empty()) address = ":80";
  std::string_view host, port;
  if (Error e = netip::splitHostPort(address, host, port))
    return Error("listen tcp: address " + std::string(address) + ": " + e.text());
  unsigned portNum = 0;
  // Port 0 lets the kernel choose a free port; openListener reads the real one back after binding.
  if (port.empty()) {
    portNum = 0;
  } else if (auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
             ec == std::errc() && p == port.data() + port.size()) {
    // Only text that is a number from end to end gets here: "70000" is rejected, while "80x" or a
    // number too large for unsigned falls through to the service lookup.
    if (portNum > 65535)
      return Error("listen tcp: address " + std::string(address) + ": invalid port");
  } else {
    // A service name such as "http".
    struct servent ent, *res = nullptr;
    char buf[1024];
    const std::string name(port);
    if (getservbyname_r(name.c_str(), "tcp", &ent, buf, sizeof buf, &res) != 0 || res == nullptr)
      return Error("listen tcp: lookup tcp/" + name + ": unknown port");
    // The services database gives the port in network byte order.
    portNum = ntohs(static_cast<uint16_t>(res->s_port));
  }
  const auto p16 = static_cast<unsigned short>(portNum);
  if (host.empty()) {
    // Every interface: IPv6 dual-stack when the system has IPv6, else IPv4.
    tcp::acceptor probe(io);
    // Opening a throwaway IPv6 socket shows whether the system supports the family; nothing is
    // bound, and the probe closes on return.
    error_code ec;
    probe.open(tcp::v6(), ec);
    out = ec ? tcp::endpoint(tcp::v4(), p16) : tcp::endpoint(tcp::v6(), p16);
    shown = ":" + std::to_string(portNum);
    return {};
  }
  // A literal address needs no name lookup; only when parsing fails is the host resolved as a
  // name.
  error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (!ec) {
    out = tcp::endpoint(addr, p16);
    shown = formatEndpoint(out);
    return {};
  }
  tcp::resolver resolver(io);
  auto results = resolver.resolve(std::string(host), std::to_string(portNum),
                                  tcp::resolver::numeric_service, ec);
  if (ec || results.empty())
    return Error("listen tcp: lookup " + std::string(host) + ": no such host");
  // The first IPv4 result wins; without one, the resolver's first answer stands.
  out = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      out = r.endpoint();
      break;
    }
  }
  shown = formatEndpoint(out);
  return {};
}

// Errors that may pass by themselves, so the accept loop pauses on them instead of ending. ENFILE,
// the system-wide descriptor limit, is compared by its raw value.
bool temporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::try_again || ec.value() == ENFILE;
}

std::string formatSockaddr(const sockaddr_storage& addr, socklen_t len) {
  tcp::endpoint ep;
  // The raw address is copied straight into the endpoint's storage, so a longer one must be turned
  // away first; the result is then empty.
  if (len > ep.capacity()) return {};
  std::memcpy(ep.data(), &addr, len);
  ep.resize(len);
  return formatEndpoint(ep);
}

// Makes the connection for fd and starts it. False when it could not be
// made; fd is closed either way once the connection is gone.
bool startConnection(const std::shared_ptr<Server::State>& s, int fd, const sockaddr_storage& addr,
                     socklen_t len) {
  std::shared_ptr<Conn> conn;
  try {
    conn = std::make_shared<Conn>(s, formatSockaddr(addr, len), s->nextPlacement());
  } catch (...) {
    ::close(fd);
    return false;
  }
  // Until this call fd is a bare number that the catch above has to close. From here on conn owns
  // it, and closing it again by hand could hit a reused descriptor.
  conn->adopt(fd);
  if (!s->add(conn.get())) return true;  // closed meanwhile; the socket closes with conn
  try {
    asio::co_spawn(conn->executor(), Conn::start(conn), asio::detached);
  } catch (...) {
    return false;  // conn, and with it the socket, goes away here
  }
  return true;
}

// Takes every pending connection each time the listening socket is readable.
awaitable<Error> acceptUntilClosed(Server::State& s) {
  auto backoff = std::chrono::milliseconds(0);
  asio::steady_timer pause(s.acceptStrand);
  // The delay doubles from 5 ms: 5, 10, 20 and so on to 640, then stays at 1000. A successful
  // connection sets it back to zero.
  auto backOff = [&]() {
    backoff = std::min(backoff == backoff.zero() ? std::chrono::milliseconds(5) : backoff * 2,
                       kMaxBackoff);
    pause.expires_after(backoff);
    return pause.async_wait(kOp);
  };
  for (;;) {
    auto [ec] = co_await s.acceptor.async_wait(tcp::acceptor::wait_read, kOp);
    if (ec)
      co_return s.shuttingDown.load() ? Error(kServerClosed)
                                      : Error("accept tcp " + s.bound + ": " + errorText(ec));
    // One readiness event can stand for many queued connections, so accept repeats until EAGAIN.
    // This relies on the acceptor being non-blocking; otherwise the last call would block the
    // thread.
    for (;;) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      const int fd = ::accept4(s.acceptor.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const error_code aec(errno, boost::system::system_category());
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (s.shuttingDown.load()) co_return Error(kServerClosed);
        if (!temporaryAcceptError(aec))
          co_return Error("accept tcp " + s.bound + ": " + errorText(aec));
        // Out of descriptors or memory: wait and try again rather than end
        // the listener.
        co_await backOff();
        break;
      }
      // A connection that got in during shutdown is closed at once, and the loop goes on emptying
      // the queue.
      if (s.shuttingDown.load()) {
        ::close(fd);
        continue;
      }
      // Without Nagle's algorithm, small writes go out without waiting for earlier data to be
      // acknowledged.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (!startConnection(s.shared_from_this(), fd, addr, len)) {
        co_await backOff();
        break;
      }
      backoff = backoff.zero();
    }
  }
}

}  // namespace

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string out;
  if (addr.is_v6()) {
    out = "[" + addr.to_string() + "]";
  } else {
    out = addr.to_string();
  }
  out.push_back(':');
  appendInt(out, ep.port());
  return out;
}

Error openListener(Server::State& s) {
  tcp::endpoint ep;
  std::string shown;
  if (Error e = resolveListen(s.io, s.opts.address, ep, shown)) return e;
  const std::string prefix = "listen tcp " + shown + ": ";
  error_code ec;
  s.acceptor.open(ep.protocol(), ec);
  if (ec) return Error(prefix + "socket: " + errorText(ec));
  // Has to come before bind, because the system default may restrict the socket to IPv6.
  if (ep.address().is_v6() && ep.address().is_unspecified())
    s.acceptor.set_option(asio::ip::v6_only(false), ec);
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // Names the call that failed, for the error text below.
  const char* step = "bind: ";
  s.acceptor.bind(ep, ec);
  if (!ec) {
    step = "listen: ";
    s.acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  }
  if (!ec) s.acceptor.non_blocking(true, ec);  // connections are taken until EAGAIN
  if (ec) {
    Error e(prefix + step + errorText(ec));
    error_code ig;
    s.acceptor.close(ig);
    return e;
  }
  // Asks the socket itself, so that a requested port 0 shows up as the port really assigned.
  auto local = s.acceptor.local_endpoint(ec);
  s.bound = ec ? shown : formatEndpoint(local);
  if (!ec && local.address().is_v6() && local.address().is_unspecified())
    s.bound = "[::]:" + std::to_string(local.port());
  return {};
}

awaitable<void> acceptLoop(std::shared_ptr<Server::State> s) {
  Error result;
  try {
    result = co_await acceptUntilClosed(*s);
  } catch (const std::exception& e) {
    result = Error("accept tcp " + s->bound + ": " + e.what());
  } catch (...) {
    result = Error("accept tcp " + s->bound + ": unexpected failure");
  }
  // Taken only after the last co_await, so the mutex is never held across a suspension. The flag
  // and result change together under it, before the wake-up.
  std::lock_guard lock(s->mu);
  s->acceptDone = true;
  s->acceptResult = result;
  s->cv.notify_all();
}

}  // namespace qx::http
