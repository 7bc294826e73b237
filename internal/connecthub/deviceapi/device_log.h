// DeviceEvents written as log lines:
//
//   info  device_enrolled   device, address
//   info  sessions_purged   device, reason (revoked or moved)
//   warn  capacity_refused  code, count (refusals since the previous such
//                           line, this one included); at most kRefusalLines
//                           lines per minute, the rest counted into the next
//   debug device_request    route, status, code, duration_ms, device
#pragma once

#include <chrono>
#include <memory>

#include "internal/connecthub/deviceapi/device_events.h"
#include "internal/platform/log/logger.h"

namespace qx::devices {

inline constexpr int kRefusalLines = 4;

// now absent: the steady clock (it paces the capacity lines).
std::shared_ptr<DeviceEvents> NewLoggedDeviceEvents(
    std::shared_ptr<log::Logger> logger,
    std::function<std::chrono::steady_clock::time_point()> now = {});

}  // namespace qx::devices
