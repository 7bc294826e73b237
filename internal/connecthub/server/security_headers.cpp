/*
 * Wraps a handler so the response already forbids caching and content-type sniffing before the
 * inner handler starts to run.
 */
#include "internal/connecthub/server/security_headers.h"

namespace qx::server {

http::Handler securityHeaders(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::Response& res) -> boost::asio::awaitable<void> {
    res.setHeader("Cache-Control", "no-store");
    res.setHeader("X-Content-Type-Options", "nosniff");
    co_await next(req, res);
  };
}

}  // namespace qx::server
