// Stand-in for the device configuration step while the hub is built without
// the device API: every configuration is unavailable, so -device-config ends
// start-up before any listener starts.
#include "cmd/quorix-connect-hub/device_config.h"

namespace qx::hub {

Error loadDeviceConfig(const std::string&, const server::Build&, DeviceSetup&) {
  return Error("device configuration unavailable");
}

}  // namespace qx::hub
