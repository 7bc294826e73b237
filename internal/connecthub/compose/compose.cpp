#include "internal/connecthub/compose/compose.h"

#include <string_view>
#include <utility>

#include "internal/connecthub/base/base_handler.h"

namespace qx::server {

namespace {

bool devicePath(std::string_view path) {
  return path.starts_with("/bootstrap/") || path.starts_with("/exchange/") ||
         path.starts_with("/control/");
}

}  // namespace

http::Handler NewHandlerWithDevices(Build build, devices::DeviceOptions options) {
  http::Handler base = NewHandler(std::move(build));
  http::Handler devices = devices::NewDeviceAPI(std::move(options))->Handler();
  return [base = std::move(base), devices = std::move(devices)](http::Request& r,
                                                                  http::Response& w) {
    return devicePath(r.path()) ? devices(r, w) : base(r, w);
  };
}

}  // namespace qx::server
