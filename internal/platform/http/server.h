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
//   - headers over maxHeaderBytes get 431, a malformed request 400 (a bad
//     escape in the path, a missing Host, conflicting lengths), a transfer
//     coding other than plain "chunked" 501, an unknown expectation 417; all
//     close the connection;
//   - keep-alive for HTTP/1.1 (and HTTP/1.0 when asked for), chunked request
//     bodies, "Expect: 100-continue" answered only when the handler reads the
//     body;
//   - a body the handler left unread is never taken for the next request: a
//     small remainder is drained, anything more closes the connection;
//   - Request::context() is cancelled when the client goes away while the
//     handler runs, or when the server closes the connection;
//   - graceful shutdown (stop accepting, close idle connections, wait for the
//     requests in progress) under a deadline, and immediate close.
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

struct ServerOptions {
  // "host:port". An empty host (":8080") means every interface; an empty
  // address means every interface on port 80.
  std::string address;
  std::chrono::nanoseconds readHeaderTimeout{0};
  std::chrono::nanoseconds readTimeout{0};
  std::chrono::nanoseconds writeTimeout{0};
  std::chrono::nanoseconds idleTimeout{0};
  std::size_t maxHeaderBytes = 1 << 20;
  // Told of every connection and answer; none by default.
  std::shared_ptr<ServerObserver> observer;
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
  // Stops accepting, closes idle connections and waits for the others to
  // finish their requests. Returns kDeadlineExceeded if some are still busy at
  // the deadline (they are left running; close() ends them).
  Error shutdown(std::chrono::steady_clock::time_point deadline);
  // Closes the listener and every connection at once, without waiting.
  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
  Error setupError_;  // reported by listen()
};

}  // namespace qx::http
