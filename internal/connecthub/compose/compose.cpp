/*
 * Builds both handlers once and keeps them in one closure that picks a side for each request.
 */
#include "internal/connecthub/compose/compose.h"

#include <string_view>
#include <utility>

#include "internal/connecthub/base/base_handler.h"
#include "internal/connectprotocol/protocol/routes.h"

namespace qx::server {

http::Handler NewHandlerWithDevices(Build build, devices::DeviceOptions options) {
  http::Handler base = NewHandler(std::move(build));
  http::Handler devices = devices::NewDeviceAPI(std::move(options))->Handler();
  return
      [base = std::move(base), devices = std::move(devices)](http::Request& r, http::Response& w) {
        // Tests the decoded path, so an escaped slash cannot steer a device request to the base
        // routes.
        return devices::DevicePath(r.path()) ? devices(r, w) : base(r, w);
      };
}

}  // namespace qx::server
