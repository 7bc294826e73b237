// The listening side of the server: resolving and binding the listen
// address, and the accept loop that hands each new connection to the next
// context in turn.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/core/error.h"
#include "internal/platform/http/server_state.h"

namespace qx::http {

// "host:port", or "[host]:port" for IPv6; IPv4-mapped addresses are shown as
// IPv4 so that a dual-stack listener reports clients the way a plain IPv4
// listener would.
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

// Resolves address, binds and listens on s.acceptor; sets s.bound. Errors
// read like "listen tcp 127.0.0.1:9080: bind: address already in use".
[[nodiscard]] Error openListener(Server::State& s);

// Takes connections until the acceptor is closed, then records the result
// (kServerClosed after shutdown, or the error that ended it) in s and wakes
// serve(). A connection that cannot be made (memory runs out) is closed and
// the loop backs off; it never ends without a result.
boost::asio::awaitable<void> acceptLoop(std::shared_ptr<Server::State> s);

}  // namespace qx::http
