// The device configuration step of start-up: turns the file named by
// -device-config into the composed handler (base routes plus device API) and
// the device listener's address.
#pragma once

#include <memory>
#include <string>

#include "internal/connecthub/server/build.h"
#include "internal/platform/core/error.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/metrics/registry.h"

namespace qx::hub {

struct DeviceSetup {
  http::Handler handler;  // serves both listeners
  std::string listen;     // the device listener's address
  // With "metrics_listen": the metrics listener's address, and the registry
  // the device API counts in. Absent (or empty): both empty, and nothing is
  // counted.
  std::string metricsListen;
  std::shared_ptr<metrics::Registry> metrics;
};

// Reads and checks the configuration at path. Errors: "device configuration
// unavailable" when the file cannot be read, "device configuration invalid"
// when it cannot be decoded or lacks a required field. Nothing is started.
Error loadDeviceConfig(const std::string& path, const server::Build& build, DeviceSetup& out);

}  // namespace qx::hub
