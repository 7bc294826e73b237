// writeJSON: the one JSON response writer of the service.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>

#include "internal/platform/http/handler.h"
#include "internal/platform/json/json.h"

namespace qx::server {

// Sets Content-Type "application/json; charset=utf-8" (replacing any earlier
// value) and answers status with the compact JSON of value and one newline.
// A value that cannot be encoded (a time outside years 0 to 9999) leaves the
// body empty; a failed write is not reported. Either way the status stands:
// the caller has nothing left to do for this request.
//
// Pass a named value, not an aggregate built inside the co_await expression
// (co_await writeJSON(w, 200, Record{...})): g++ 12 destroys such a
// temporary twice.
template <class T>
boost::asio::awaitable<void> writeJSON(http::Response& w, int status, const T& value) {
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  std::string body;
  if (!json::encode(value, body)) body.push_back('\n');
  co_await w.send(status, std::move(body));
}

}  // namespace qx::server
