// What the files of AdminServer share: a request on its way through, and
// the operator's JSON.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "internal/registry/admin/admin_server.h"
#include "internal/registry/admin/api_error.h"

namespace qx::registry::admin {

// Whether a method may change something (all but GET and HEAD).
inline bool changes(std::string_view method) { return method != "GET" && method != "HEAD"; }

// The operator as GET /me shows it.
std::string operatorJSON(const Operator& o, Caller::Via via, std::string_view csrf);

// One request as it goes through: the HTTP sides, where it comes from, and
// its route below the prefix.
struct AdminServer::Request {
  http::Request& req;
  http::Response& res;
  std::string client;    // the client's address, without port
  std::string_view sub;  // the path below kApiPrefix
  std::string who;       // the caller once known, for the log
  int status = 0;        // the answer's, once sent

  // Sends a's status and body as JSON.
  boost::asio::awaitable<void> send(const ApiAnswer& a) {
    if (!a.body.empty()) res.setHeader("Content-Type", "application/json");
    status = a.status;
    co_await res.send(a.status, a.body);
  }
  boost::asio::awaitable<void> fail(ApiError e, std::string_view message,
                                    std::string_view field = {}) {
    co_await send(errorAnswer(e, message, field));
  }
};

struct AdminServer::Who {
  Operator op;
  Caller::Via via = Caller::Via::Session;
  std::string session;  // the session id, when via a session
};

}  // namespace qx::registry::admin
