// The HTTP/1.1 client: one connection to one host, over plain TCP or TLS, that
// sends requests and reads their answers one after another, and a blocking
// wrapper for programs without an event loop of their own.
//
// What it promises:
//   - A request goes out as given: request line, then the headers in the
//     order given, then Content-Length when the body is not empty or the
//     method is POST, PUT or OPTIONS, then the body. Nothing else is added.
//     A header whose name is not a token or whose value could end its line
//     (validHeaderValue in text.h) is refused, and nothing is sent.
//   - An answer is read whole (Read, with a body limit) or piece by piece
//     (ReadHead, then ReadSome into the caller's memory), so a caller can stop
//     early. Reusable() says whether the connection may carry another request:
//     only when the answer was read to its end, the server keeps the
//     connection and sent nothing beyond.
//   - Failures are values: an Error whose text is the system's message for
//     the fault. IsTimeout and IsBodyTooLarge tell the two the client causes
//     itself apart.
//   - A deadline (ExpiresAt) bounds every operation that follows; it closes
//     the connection when it passes. Close() stops every pending operation at
//     once: they complete with an error.
//
// A connection is not thread-safe: one operation of each direction at a
// time, on the executor it was made with.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/core/error.h"

namespace qx::http {

struct ClientHeader {
  std::string_view name;
  std::string_view value;
};

struct ClientRequest {
  boost::beast::http::verb method = boost::beast::http::verb::post;
  std::string_view target;
  std::span<const ClientHeader> headers;
  std::string_view body;
};

struct ClientResponse {
  unsigned status = 0;
  std::string body;
  bool keepAlive = false;  // the server keeps the connection open
};

// True for the error of an operation that the deadline ended.
[[nodiscard]] bool IsTimeout(const Error& err);
// True for the error of a Read whose body is over its limit.
[[nodiscard]] bool IsBodyTooLarge(const Error& err);

class ClientConnection {
 public:
  explicit ClientConnection(const boost::asio::any_io_executor& ex);
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // The deadline of every operation from now on; none by default.
  void ExpiresAt(std::chrono::steady_clock::time_point deadline);

  // Connects to the first of endpoints that accepts, from source when given.
  // The error is the last endpoint's. noDelay turns Nagle's algorithm off: a
  // connection that carries many requests would otherwise wait for a delayed
  // acknowledgement between a request's pieces.
  boost::asio::awaitable<Error> Connect(std::span<const boost::asio::ip::tcp::endpoint> endpoints,
                                        std::optional<boost::asio::ip::address> source = {},
                                        bool noDelay = false);

  // Puts TLS over the connected socket, to verify the server as host (an IP
  // address when literal, otherwise a name, also sent as the server name).
  // False when the name cannot be set. ssl() is then the session's handle
  // until the handshake, e.g. to offer a session for resumption.
  [[nodiscard]] bool StartTls(boost::asio::ssl::context& ctx, const std::string& host,
                              bool literal);
  boost::asio::awaitable<Error> Handshake();
  SSL* ssl();  // null without TLS

  boost::asio::awaitable<Error> Send(const ClientRequest& request);

  // The whole answer, its body at most bodyLimit bytes.
  boost::asio::awaitable<Error> Read(std::uint64_t bodyLimit, ClientResponse& out);

  // The head of the answer (interim 1xx answers other than 101 skipped),
  // then its body through ReadSome until BodyDone(). Heard() says whether
  // any byte of an answer arrived, also after a failure.
  boost::asio::awaitable<Error> ReadHead(std::uint32_t headerLimit);
  unsigned Status() const;
  bool Heard() const;
  // Reads up to size bytes of the body into data; got is how many came, also
  // with an error.
  boost::asio::awaitable<Error> ReadSome(char* data, std::size_t size, std::size_t& got);
  bool BodyDone() const;
  bool Reusable() const;

  // True while the server has neither closed the connection nor sent
  // anything unasked. Never blocks.
  bool Quiet();
  // Closes the connection; pending operations complete with an error.
  void Close();
  boost::asio::ip::tcp::socket& socket() { return tcp_.socket(); }

 private:
  using Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

  boost::beast::tcp_stream tcp_;
  std::unique_ptr<boost::asio::ssl::stream<boost::beast::tcp_stream&>> tls_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;  // the answer being read piece by piece
  bool heard_ = false;
};

// A ClientConnection for a caller without an event loop: each call runs to
// its end on a context of the client's own. Exceptions (out of memory)
// propagate.
class BlockingClient {
 public:
  BlockingClient();
  ~BlockingClient();
  BlockingClient(const BlockingClient&) = delete;
  BlockingClient& operator=(const BlockingClient&) = delete;

  bool Connected() const { return conn_ != nullptr; }
  // Connects anew (dropping any connection held) with deadline over it.
  Error Connect(std::span<const boost::asio::ip::tcp::endpoint> endpoints,
                std::optional<boost::asio::ip::address> source,
                std::optional<std::chrono::steady_clock::time_point> deadline,
                bool noDelay = false);
  void ExpiresAt(std::chrono::steady_clock::time_point deadline);
  // TLS over the connection, as ClientConnection::StartTls and Handshake.
  [[nodiscard]] bool StartTls(boost::asio::ssl::context& ctx, const std::string& host,
                              bool literal);
  Error Handshake();
  Error Send(const ClientRequest& request);
  Error Read(std::uint64_t bodyLimit, ClientResponse& out);
  // Shuts the connection down and drops it.
  void Close();

 private:
  Error run(boost::asio::awaitable<Error> op);

  boost::asio::io_context io_;
  std::unique_ptr<ClientConnection> conn_;
};

}  // namespace qx::http
