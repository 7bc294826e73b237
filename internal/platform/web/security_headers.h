// securityHeaders: the wrapper that puts the two protective headers on every
// answer that passes it, the router's own replies and every refusal included.
#pragma once

#include "internal/platform/http/handler.h"

namespace qx::web {

// Sets "Cache-Control: no-store" and "X-Content-Type-Options: nosniff"
// (replacing earlier values) before next runs, then passes the request on
// unchanged.
http::Handler securityHeaders(http::Handler next);

}  // namespace qx::web
