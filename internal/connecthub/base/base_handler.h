// The base handler: health, readiness and build information, which is all
// the service offers without a device configuration.
#pragma once

#include "internal/connecthub/base/build.h"
#include "internal/platform/http/handler.h"

namespace qx::server {

// securityHeaders around a router with exactly three GET routes:
//   /healthz        {"status":"ok"}
//   /readyz         {"status":"ready"}
//   /api/v1/system  {"service":"quorix-connect-hub","build":{...build...}}
// build is copied now, so the system route answers the same for the life of
// the handler.
http::Handler NewHandler(Build build);

}  // namespace qx::server
