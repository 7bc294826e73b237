// The hub's one handler when devices are configured: the base routes and the
// device API side by side, chosen by path prefix.
#pragma once

#include "internal/connecthub/base/build.h"
#include "internal/connecthub/deviceapi/device_api.h"
#include "internal/platform/http/handler.h"

namespace qx::server {

// Requests whose decoded path begins with "/bootstrap/", "/exchange/" or
// "/control/" (letter case significant, whatever the method) go to a new
// device API; every other request goes to NewHandler(build). Each side has
// its own securityHeaders, so every answer passes exactly one.
http::Handler NewHandlerWithDevices(Build build, devices::DeviceOptions options);

}  // namespace qx::server
