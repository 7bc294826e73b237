// writeJSON: the one JSON response writer of the service.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>

#include "internal/platform/http/handler.h"
#include "internal/platform/json/json.h"

namespace qx::web {

// Sets Content-Type "application/json; charset=utf-8" (replacing any earlier
// value) and answers status with the compact JSON of value and one newline.
// A value that cannot be encoded (a time outside years 0 to 9999) leaves the
// body empty; a failed write is not reported. Either way the status stands:
// the caller has nothing left to do for this request.
//
// The value is encoded when writeJSON is called; what is returned is the
// sending of the answer, to be awaited at once.
//
// Beware, with g++ 12, of building an aggregate inside a co_await expression
// (co_await writeJSON(w, 200, Record{...})): the compiler destroys such a
// temporary twice. Name the value first.
template <class T>
boost::asio::awaitable<void> writeJSON(http::Response& w, int status, const T& value) {
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  std::string body;
  if (!json::encode(value, body)) body.push_back('\n');
  return w.send(status, std::move(body));
}

}  // namespace qx::web
