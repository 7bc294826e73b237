// The handler interface of the HTTP server. One request is one coroutine: the
// handler sees the request line and headers first and reads the body only if
// it chooses to, through a byte limit. Beast stays behind this interface, so
// most of the code base never includes it, and tests can drive a handler with
// a fake Request/Response.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/core/context.h"

namespace qx::http {

enum class BodyStatus {
  Ok,        // the whole body is in data
  TooLarge,  // the body is longer than the limit; the answer will close the connection
  Failed,    // the client aborted, the read time-out passed, or the framing was bad
};

struct Body {
  BodyStatus status = BodyStatus::Failed;
  std::string data;
};

class Request {
 public:
  virtual ~Request() = default;

  virtual std::string_view method() const = 0;
  // The request target exactly as sent (path and query, or an absolute URL).
  virtual std::string_view target() const = 0;
  // The path as sent, before any "?" (still percent-encoded).
  virtual std::string_view rawPath() const = 0;
  // The percent-decoded path, without the query.
  virtual std::string_view path() const = 0;
  // True when the target carries a "?" (even a bare one at its end).
  virtual bool hasQuery() const = 0;
  // The query text after "?", as sent.
  virtual std::string_view rawQuery() const = 0;
  // First value of a header (case-insensitive name); empty when absent.
  virtual std::string_view header(std::string_view name) const = 0;
  virtual bool hasHeader(std::string_view name) const = 0;
  // The TCP peer as "host:port" ("192.0.2.1:5555", "[::1]:5555").
  virtual std::string_view remoteAddr() const = 0;
  // Cancelled when the connection goes away or the server closes it.
  virtual Context context() const = 0;
  // Reads the whole body, at most limit bytes. Call at most once.
  virtual boost::asio::awaitable<Body> readBody(std::size_t limit) = 0;
  // True when the whole body is already here, so that readBody would not
  // wait for the client; false when that is not known (a chunked body).
  virtual bool bodyArrived() const = 0;
};

class Response {
 public:
  virtual ~Response() = default;
  // Sets a header, replacing earlier values. Ignored after send().
  virtual void setHeader(std::string_view name, std::string_view value) = 0;
  virtual std::string_view header(std::string_view name) const = 0;
  // Writes the status line, the headers and the whole body; the answer is
  // complete afterwards. Call at most once; for HEAD requests the body is not
  // sent. Write failures are not reported (the client may have gone).
  virtual boost::asio::awaitable<void> send(int status, std::string body) = 0;
  virtual bool sent() const = 0;
};

using Handler = std::function<boost::asio::awaitable<void>(Request&, Response&)>;

}  // namespace qx::http
