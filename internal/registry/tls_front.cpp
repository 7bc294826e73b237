/*
 * Runs a single-threaded Asio event loop that ends TLS and copies the plain bytes to and from a
 * backend socket, one pair of sockets per client. open() loads the certificate, binds and queues
 * the accept loop, which moves once run() drives it. accept() spawns a serve() coroutine per
 * connection; that one shakes hands, connects to the backend, records who the client is and runs
 * two pipe() loops, one each way. The relays map is also read from other threads, so a mutex
 * guards it.
 */
#include "internal/registry/tls_front.h"

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace qx::registry {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes an await return its error code beside the result instead of throwing, hence the structured
// bindings below.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

// "host:port" into a TCP endpoint; host may be bracketed IPv6 or a name.
Error resolve(asio::io_context& io, const std::string& address, tcp::endpoint& out) {
  // The last colon splits off the port, so "[::1]:9443" gives host "::1" and port "9443"; ":9443"
  // leaves the host empty, which becomes 0.0.0.0.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return Error("address " + address + ": missing port");
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  error_code ec;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return Error("address " + address + ": " + ec.message());
  out = results.begin()->endpoint();
  return Error();
}

std::string endpointText(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

// Coroutines hold a plain pointer: the state outlives them, as destroying
// its io_context destroys every coroutine still pending.
struct TlsFront::State {
  asio::io_context io{1};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  tcp::endpoint backend;
  // Open relays by their loopback end ("127.0.0.1:port"): a number that
  // tells one relay from a later one on the same port, and the client.
  // Bounded by the open connections: a relay's entry goes when it ends.
  mutable std::mutex relaysMu;
  std::unordered_map<std::string, std::pair<uint64_t, std::string>> relays;
  uint64_t relayCount = 0;

  // Remembers the relay; returns its number.
  uint64_t remember(const std::string& local, std::string client) {
    std::lock_guard lock(relaysMu);
    relays[local] = {++relayCount, std::move(client)};
    return relayCount;
  }
  // The number guards a reused port: if relay 3 has ended and relay 4 already holds its port,
  // forget(local, 3) finds 4 in the entry and leaves it.
  void forget(const std::string& local, uint64_t number) {
    std::lock_guard lock(relaysMu);
    auto it = relays.find(local);
    if (it != relays.end() && it->second.first == number) relays.erase(it);
  }

  // Relays one direction until it ends, then closes both sockets so the
  // other direction ends too.
  template <class From, class To>
  static asio::awaitable<void> pipe(From& from, To& to, tcp::socket& a, tcp::socket& b) {
    // One chunk is in flight per direction: the next read waits for the write, so a slow receiver
    // holds back the sender.
    std::array<char, 16384> buf;
    for (;;) {
      auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), kUse);
      // Bytes that arrive together with an error are still passed on before the loop ends.
      if (n > 0) {
        auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kUse);
        if (wec) break;
      }
      if (rec) break;
    }
    error_code ignored;
    a.close(ignored);
    b.close(ignored);
  }

  static asio::awaitable<void> serve(State* self, tcp::socket socket) {
    // Shared because the timer's handler and the other direction's coroutine hold the stream too,
    // and may outlive this coroutine.
    auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), self->tls);
    auto inner = std::make_shared<tcp::socket>(self->io);
    asio::steady_timer deadline(self->io);
    deadline.expires_after(kHandshakeTimeout);
    deadline.async_wait([stream](error_code ec) {
      error_code ignored;
      if (!ec) stream->next_layer().close(ignored);
    });
    auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::server, kUse);
    // A cancelled wait calls its handler with an error set, which leaves the socket open. The
    // limit covers the handshake, not the backend connect.
    deadline.cancel();
    if (hec) co_return;
    auto [cec] = co_await inner->async_connect(self->backend, kUse);
    if (cec) co_return;
    // Known before the first byte reaches the backend, so every request on
    // the connection finds it.
    error_code lec, rec;
    const tcp::endpoint local = inner->local_endpoint(lec);
    const tcp::endpoint client = stream->next_layer().remote_endpoint(rec);
    if (lec || rec) co_return;
    const std::string relay = endpointText(local);
    const uint64_t number = self->remember(relay, endpointText(client));
    inner->set_option(tcp::no_delay(true));
    stream->next_layer().set_option(tcp::no_delay(true));
    tcp::socket& outer = stream->next_layer();
    // The captures keep both sockets alive for this direction. Whichever pipe ends first closes
    // both, which fails the other's pending read.
    asio::co_spawn(
        self->io,
        [stream, inner]() -> asio::awaitable<void> {
          co_await pipe(*inner, *stream, stream->next_layer(), *inner);
        },
        asio::detached);
    co_await pipe(*stream, *inner, outer, *inner);
    self->forget(relay, number);
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUse);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;  // a connection that failed before it was taken
      asio::co_spawn(io, serve(this, std::move(socket)), asio::detached);
    }
  }
};

Error TlsFront::open(const std::string& address, const std::string& certFile,
                     const std::string& keyFile, const std::string& backend,
                     std::unique_ptr<TlsFront>& out) {
  std::unique_ptr<TlsFront> front(new TlsFront());
  front->state_ = std::make_unique<State>();
  State& s = *front->state_;
  error_code ec;
  s.tls.use_certificate_chain_file(certFile, ec);
  if (ec) return Error("cannot use the certificate file " + certFile);
  s.tls.use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) return Error("cannot use the key file " + keyFile);
  if (SSL_CTX_check_private_key(s.tls.native_handle()) != 1)
    return Error("the key in " + keyFile + " does not match the certificate");
  SSL_CTX_set_min_proto_version(s.tls.native_handle(), TLS1_2_VERSION);
  if (Error err = resolve(s.io, backend, s.backend)) return err;
  tcp::endpoint ep;
  if (Error err = resolve(s.io, address, ep)) return err;
  s.acceptor.open(ep.protocol(), ec);
  // Has to precede bind to take effect. Each step runs only if the one before succeeded, so ec
  // keeps the first failure.
  if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(ep, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen tcp " + address + ": " + ec.message());
  // Only queued here: clients that connect before run() wait in the listen backlog.
  asio::co_spawn(s.io, s.accept(), asio::detached);
  out = std::move(front);
  return Error();
}

TlsFront::~TlsFront() { close(); }

std::string TlsFront::address() const {
  error_code ec;
  // Asks the socket, so a configured port 0 shows as the port the system chose; fails, giving "",
  // once the acceptor is closed.
  auto ep = state_->acceptor.local_endpoint(ec);
  if (ec) return "";
  return endpointText(ep);
}

std::string TlsFront::clientOf(std::string_view backendPeer) const {
  std::lock_guard lock(state_->relaysMu);
  auto it = state_->relays.find(std::string(backendPeer));
  return it == state_->relays.end() ? std::string() : it->second.second;
}

void TlsFront::run() { state_->io.run(); }

void TlsFront::stopAccepting() {
  // Posted so that the acceptor is closed on the loop's thread; the pending accept then ends with
  // operation_aborted and accept() returns. Once the last relay has ended too, run() returns by
  // itself.
  asio::post(state_->io, [s = state_.get()] {
    error_code ignored;
    s->acceptor.close(ignored);
  });
}

void TlsFront::close() {
  // Stops the loop without running what is pending; the sockets close when the State is destroyed.
  if (state_) state_->io.stop();
}

}  // namespace qx::registry
