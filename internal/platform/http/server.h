// An HTTP/1.1 server over plain TCP. Every connection runs as one coroutine,
// on a strand of a shared io_context or on one context of a per-thread pool
// (see io_pool.h); the handler sees the request headers first and reads the
// body only when it chooses to.
//
// What the server promises:
//   - four deadlines per connection: reading the request headers (from the
//     first byte of the request, or from accept for the first request),
//     reading the whole request including its body (same start), writing the
//     response (from the moment the handler sends it, so a slow handler's
//     answer is not thrown away; a client that stops reading is cut off), and
//     waiting idle between keep-alive requests; a zero duration means no
//     limit;
//   - headers over maxHeaderBytes get 431, and so does a header that needs
//     more buffer than the shared header budget has left; a malformed request
//     400 (a bad escape in the path, a missing Host, conflicting lengths, a
//     folded header line), a transfer coding other than plain "chunked" 501,
//     an unknown expectation 417; all close the connection;
//   - keep-alive for HTTP/1.1 (and HTTP/1.0 when asked for, unless it sent a
//     transfer coding), chunked request bodies, "Expect: 100-continue"
//     answered only when the handler reads the body; an answer after which
//     the connection closes says "Connection: close" (to an HTTP/1.0 client
//     only if it asked to keep the connection);
//   - optionally a minimum rate for request bodies: a body that falls behind
//     it after a grace period is cut (the handler sees a failed read) and its
//     connection closed;
//   - a body the handler left unread is never taken for the next request: a
//     small remainder is drained, anything more closes the connection;
//   - an idle connection keeps only small buffers, whatever its last request
//     needed;
//   - a client too slow to take its answer within the write deadline gets a
//     reset, so the unsent rest is not kept by the kernel;
//   - Request::context() is cancelled when the client goes away while the
//     handler runs, or when the server closes the connection;
//   - graceful shutdown (stop accepting, close idle connections, wait for the
//     requests in progress) under a deadline, and immediate close. A
//     connection that has not begun a request is idle; one whose request
//     bytes have arrived, read or not, is not, and its request is answered.
//
// All methods may be called from any thread that is not one of the
// io_context's own threads (they block).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/core/error.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/http/memory_budget.h"
#include "internal/platform/http/observer.h"

namespace boost::asio {
class io_context;
}

namespace qx::http {

class IoPool;

// What serve() returns once the server has been shut down or closed; any
// other result is a failure of the listener.
inline constexpr std::string_view kServerClosed = "http: Server closed";

// What shutdown() returns when its deadline passes first.
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

// The header budget of a server that is not given one.
inline constexpr std::size_t kDefaultHeaderBudget = std::size_t{64} << 20;

struct ServerOptions {
  // "host:port". An empty host (":8080") means every interface; an empty
  // address means every interface on port 80.
  std::string address;
  std::chrono::nanoseconds readHeaderTimeout{0};
  std::chrono::nanoseconds readTimeout{0};
  std::chrono::nanoseconds writeTimeout{0};
  std::chrono::nanoseconds idleTimeout{0};
  std::size_t maxHeaderBytes = 1 << 20;
  // Pays for every connection's header buffer beyond its first 8 KiB; servers
  // given the same budget share it. Null: a budget of kDefaultHeaderBudget
  // for this server alone.
  std::shared_ptr<MemoryBudget> headerBudget{};
  // Bytes per second a request body must keep up once minBodyRateGrace has
  // passed since the server began reading it (each byte buys 1/rate seconds
  // more); 0 means no minimum, only readTimeout.
  std::size_t minBodyRate = 0;
  std::chrono::nanoseconds minBodyRateGrace{0};
  // Told of every connection and answer; none by default.
  std::shared_ptr<ServerObserver> observer{};
};

class Server {
 public:
  // io must outlive the server and be run by at least one thread; each
  // connection gets a strand of it.
  Server(boost::asio::io_context& io, ServerOptions options, Handler handler);
  // Connections are spread over the pool's contexts (with strands when the
  // pool is Shared). pool must outlive the server.
  Server(IoPool& pool, ServerOptions options, Handler handler);
  // Closes the server and gives its connections a moment to end.
  // NOLINTNEXTLINE(bugprone-exception-escape): only a broken mutex throws; that ends the process
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Resolves the address, binds and listens. Errors read like
  // "listen tcp 127.0.0.1:9080: bind: address already in use". After
  // shutdown() or close() it returns kServerClosed.
  Error listen();
  // The bound address after listen() ("127.0.0.1:40123", "[::]:80").
  std::string address() const;
  // Accepts connections until shutdown() or close(); returns kServerClosed
  // then, or the error that ended the accept loop. Blocks.
  Error serve();
  // listen() then serve().
  Error listenAndServe();
  // Stops accepting new connections at once (what shutdown() does first), so
  // that several servers can stop together before each is waited for.
  void stopAccepting();
  // Stops accepting, closes idle connections and waits for the others to
  // finish their requests. Returns kDeadlineExceeded if some are still busy at
  // the deadline (they are left running; close() ends them).
  Error shutdown(std::chrono::steady_clock::time_point deadline);
  // Closes the listener and every connection at once, without waiting.
  void close();

  struct State;

 private:
  friend struct ServerProbe;
  std::shared_ptr<State> state_;
  Error setupError_;  // reported by listen()
};

}  // namespace qx::http
