#include "internal/platform/web/security_headers.h"

namespace qx::web {

http::Handler securityHeaders(http::Handler next) {
  // Not a coroutine: the headers are set at once and next's own coroutine is
  // handed back, so the wrapper costs nothing per request.
  return [next = std::move(next)](http::Request& req, http::Response& res) {
    res.setHeader("Cache-Control", "no-store");
    res.setHeader("X-Content-Type-Options", "nosniff");
    return next(req, res);
  };
}

}  // namespace qx::web
