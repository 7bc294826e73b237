// The device configuration step of start-up: turns the file named by
// -device-config into the composed handler (base routes plus device API) and
// the device listener's address.
#pragma once

#include <string>

#include "internal/connecthub/server/build.h"
#include "internal/platform/core/error.h"
#include "internal/platform/http/handler.h"

namespace qx::hub {

struct DeviceSetup {
  http::Handler handler;  // serves both listeners
  std::string listen;     // the device listener's address
};

// Reads and checks the configuration at path. Errors: "device configuration
// unavailable" when the file cannot be read, "device configuration invalid"
// when it cannot be decoded, lacks a required field or names a session
// store that is no redis:// or unix:// URL. Nothing is started, and no
// store is contacted: a shared store is first reached by the first request
// that needs it, on the I/O threads, which must outlive the handler.
Error loadDeviceConfig(const std::string& path, const server::Build& build, DeviceSetup& out);

}  // namespace qx::hub
