/*
 * Implements the client as coroutines on a Beast stream, with a TLS layer put over the same socket
 * when StartTls is called, so each transfer picks one of the two. The order is Connect, then
 * StartTls and Handshake if wanted, then Send followed by either Read or ReadHead and ReadSome.
 * Both ways of reading share buffer_, which carries bytes received beyond one answer over to the
 * next. BlockingClient runs these coroutines one at a time on its own io_context.
 */
#include "internal/platform/http/client.h"

#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <exception>

#include "internal/platform/http/text.h"

namespace qx::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

// Makes every awaited operation return its error code in a tuple instead of throwing, hence the
// std::tie calls below.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

Error failure(const error_code& ec) { return Error(ec.message()); }

// IsTimeout recognises the error by its text, so failure() must pass the message on unaltered; the
// same holds for the body limit.
const std::string& timeoutText() {
  static const std::string kText = error_code(beast::error::timeout).message();
  return kText;
}

const std::string& bodyLimitText() {
  static const std::string kText = error_code(bhttp::error::body_limit).message();
  return kText;
}

}  // namespace

bool IsTimeout(const Error& err) { return err.text() == timeoutText(); }
bool IsBodyTooLarge(const Error& err) { return err.text() == bodyLimitText(); }

ClientConnection::ClientConnection(const asio::any_io_executor& ex) : tcp_(ex) {}

void ClientConnection::ExpiresAt(std::chrono::steady_clock::time_point deadline) {
  // Kept as well as armed, because Connect arms the stream again before each attempt. All
  // endpoints share this one point in time; none gets a fresh allowance.
  deadline_ = deadline;
  tcp_.expires_at(deadline);
}

asio::awaitable<Error> ClientConnection::Connect(std::span<const tcp::endpoint> endpoints,
                                                 std::optional<asio::ip::address> source,
                                                 bool noDelay) {
  // Stands as the answer when endpoints is empty and the loop never runs.
  error_code last = asio::error::host_not_found;
  for (const tcp::endpoint& ep : endpoints) {
    error_code ec;
    // Every attempt needs a new socket: one left from a failed connect, or bound for another
    // address family, cannot serve the next endpoint.
    tcp_.socket().close(ec);
    if (deadline_) tcp_.expires_at(*deadline_);
    tcp_.socket().open(ep.protocol(), ec);
    // Port 0 lets the system pick the local port. A source of the other address family fails here,
    // and the loop moves on to the next endpoint.
    if (!ec && source) tcp_.socket().bind(tcp::endpoint(*source, 0), ec);
    if (!ec) std::tie(ec) = co_await tcp_.async_connect(ep, kUse);
    if (!ec) {
      if (noDelay) tcp_.socket().set_option(tcp::no_delay(true), ec);
      co_return Error();
    }
    last = ec;
    // Past the deadline, or closed by the caller: no other endpoint is tried.
    if (ec == beast::error::timeout || ec == asio::error::operation_aborted) break;
  }
  error_code ignored;
  tcp_.socket().close(ignored);
  co_return failure(last);
}

bool ClientConnection::StartTls(asio::ssl::context& ctx, const std::string& host, bool literal) {
  // The TLS stream refers to tcp_ rather than owning a socket, so the deadline and Close() act on
  // both layers.
  tls_ = std::make_unique<asio::ssl::stream<beast::tcp_stream&>>(tcp_, ctx);
  SSL* s = tls_->native_handle();
  // An address is only set for the certificate check, as server names sent in the handshake cannot
  // be IP addresses. A name is set twice: once to be sent, once to be checked. Whether a mismatch
  // ends the handshake depends on the verify mode of ctx.
  return literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str()) == 1
                 : SSL_set_tlsext_host_name(s, host.c_str()) == 1 &&
                       SSL_set1_host(s, host.c_str()) == 1;
}

asio::awaitable<Error> ClientConnection::Handshake() {
  if (!tls_) co_return Error("no TLS to shake hands on");
  auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, kUse);
  if (ec) co_return failure(ec);
  co_return Error();
}

SSL* ClientConnection::ssl() { return tls_ ? tls_->native_handle() : nullptr; }

asio::awaitable<Error> ClientConnection::Send(const ClientRequest& request) {
  // All headers are checked before the request is built, so a bad last one still leaves the wire
  // untouched.
  for (const ClientHeader& h : request.headers) {
    if (!isToken(h.name)) co_return Error("header name is not a token");
    if (!validHeaderValue(h.value)) co_return Error("header value holds a control character");
  }
  bhttp::request<bhttp::span_body<const char>> req{request.method, request.target, 11};
  // set() replaces an earlier field of the same name, so of duplicates only the last goes out.
  for (const ClientHeader& h : request.headers) req.set(h.name, h.value);
  // The body is a view, not a copy: the caller's memory must stay valid until Send completes.
  req.body() = {request.body.data(), request.body.size()};
  // Must follow the body, whose size it turns into Content-Length.
  req.prepare_payload();
  // Not one conditional expression: g++ 12 destroys the result of a co_await
  // inside ?: twice.
  error_code ec;
  if (tls_) {
    std::tie(ec, std::ignore) = co_await bhttp::async_write(*tls_, req, kUse);
  } else {
    std::tie(ec, std::ignore) = co_await bhttp::async_write(tcp_, req, kUse);
  }
  if (ec) co_return failure(ec);
  co_return Error();
}

asio::awaitable<Error> ClientConnection::Read(std::uint64_t bodyLimit, ClientResponse& out) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(bodyLimit);
  error_code ec;
  if (tls_) {
    std::tie(ec, std::ignore) = co_await bhttp::async_read(*tls_, buffer_, parser, kUse);
  } else {
    std::tie(ec, std::ignore) = co_await bhttp::async_read(tcp_, buffer_, parser, kUse);
  }
  // Recorded before the error check so that Heard() is also right after a failure.
  heard_ = parser.got_some();
  if (ec) co_return failure(ec);
  auto res = parser.release();
  out.status = res.result_int();
  out.body = std::move(res.body());
  out.keepAlive = res.keep_alive();
  co_return Error();
}

asio::awaitable<Error> ClientConnection::ReadHead(std::uint32_t headerLimit) {
  bool interim = false;  // an interim answer arrived before
  for (;;) {
    // A parser handles one message, so each answer, interim ones included, gets a new one.
    parser_.emplace();
    parser_->body_limit(boost::none);  // the caller decides how much it reads
    parser_->header_limit(headerLimit);
    error_code ec;
    if (tls_) {
      std::tie(ec, std::ignore) = co_await bhttp::async_read_header(*tls_, buffer_, *parser_, kUse);
    } else {
      std::tie(ec, std::ignore) = co_await bhttp::async_read_header(tcp_, buffer_, *parser_, kUse);
    }
    // A new parser knows nothing of an interim answer before it, and bytes of an incomplete head
    // may still sit in buffer_; both count as heard.
    heard_ = interim || parser_->got_some() || buffer_.size() > 0;
    if (ec) co_return failure(ec);
    interim = true;
    // A 103 followed by 200 goes round once more and returns at 200. 101 ends the loop because it
    // is the final HTTP answer before the protocol changes.
    const unsigned s = parser_->get().result_int();
    if (s < 100 || s >= 200 || s == 101) co_return Error();
  }
}

unsigned ClientConnection::Status() const { return parser_ ? parser_->get().result_int() : 0; }

bool ClientConnection::Heard() const { return heard_; }

asio::awaitable<Error> ClientConnection::ReadSome(char* data, std::size_t size, std::size_t& got) {
  // ReadHead must have succeeded first: parser_ is used here without a check.
  auto& body = parser_->get().body();
  body.data = data;
  body.size = size;
  body.more = true;
  error_code ec;
  if (tls_) {
    std::tie(ec, std::ignore) = co_await bhttp::async_read_some(*tls_, buffer_, *parser_, kUse);
  } else {
    std::tie(ec, std::ignore) = co_await bhttp::async_read_some(tcp_, buffer_, *parser_, kUse);
  }
  // The parser lowers body.size to the room left: with size 4096 and 4000 left, got is 96.
  // need_buffer only says that the caller's memory is full, so it counts as success and the next
  // call goes on from there.
  got = size - body.size;
  if (ec && ec != bhttp::error::need_buffer) co_return failure(ec);
  co_return Error();
}

bool ClientConnection::BodyDone() const { return parser_ && parser_->is_done(); }

bool ClientConnection::Reusable() const {
  // Judges the answer begun by ReadHead; Read uses a parser of its own and reports keepAlive in
  // ClientResponse.
  return parser_ && parser_->is_done() && parser_->keep_alive() && buffer_.size() == 0;
}

bool ClientConnection::Quiet() {
  if (!tcp_.socket().is_open()) return false;
  // Decrypted bytes already buffered would be taken for the next answer.
  if (tls_ && SSL_pending(tls_->native_handle()) > 0) return false;
  char byte;
  ssize_t n;
  do {
    // Peeking leaves the byte in the socket, and MSG_DONTWAIT keeps the call from blocking
    // whatever mode the socket is in.
    n = ::recv(tcp_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // Nothing to read is the only good answer: 0 is the end of the stream, a
  // byte is something the server sent unasked (a TLS close alert, say).
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void ClientConnection::Close() {
  error_code ignored;
  tcp_.socket().close(ignored);
}

BlockingClient::BlockingClient() = default;
BlockingClient::~BlockingClient() { Close(); }

Error BlockingClient::run(asio::awaitable<Error> op) {
  Error result;
  std::exception_ptr thrown;
  // Capturing locals by reference works because io_.run() below returns only after the coroutine
  // has finished.
  asio::co_spawn(io_, std::move(op), [&](const std::exception_ptr& e, Error err) {
    thrown = e;
    result = std::move(err);
  });
  // A context that ran out of work stays stopped; without the restart, the second operation would
  // never run.
  io_.restart();
  io_.run();
  if (thrown) {
    // An exception may leave a message half sent or half read, so the connection is dropped before
    // it is passed on.
    Close();
    std::rethrow_exception(thrown);
  }
  return result;
}

Error BlockingClient::Connect(std::span<const tcp::endpoint> endpoints,
                              std::optional<asio::ip::address> source,
                              std::optional<std::chrono::steady_clock::time_point> deadline,
                              bool noDelay) {
  Close();
  conn_ = std::make_unique<ClientConnection>(io_.get_executor());
  if (deadline) conn_->ExpiresAt(*deadline);
  Error err = run(conn_->Connect(endpoints, std::move(source), noDelay));
  // After a failed connect Connected() is false, and later calls answer "not connected".
  if (err) conn_.reset();
  return err;
}

void BlockingClient::ExpiresAt(std::chrono::steady_clock::time_point deadline) {
  if (conn_) conn_->ExpiresAt(deadline);
}

bool BlockingClient::StartTls(asio::ssl::context& ctx, const std::string& host, bool literal) {
  return conn_ && conn_->StartTls(ctx, host, literal);
}

Error BlockingClient::Handshake() {
  if (!conn_) return Error("not connected");
  return run(conn_->Handshake());
}

Error BlockingClient::Send(const ClientRequest& request) {
  if (!conn_) return Error("not connected");
  return run(conn_->Send(request));
}

Error BlockingClient::Read(std::uint64_t bodyLimit, ClientResponse& out) {
  if (!conn_) return Error("not connected");
  return run(conn_->Read(bodyLimit, out));
}

void BlockingClient::Close() {
  if (!conn_) return;
  error_code ignored;
  conn_->socket().shutdown(tcp::socket::shutdown_both, ignored);
  conn_->Close();
  conn_.reset();
}

}  // namespace qx::http
