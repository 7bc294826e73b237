// The device API's clock. Every reading of the time by the device API, its
// stores and its branches goes through one of these, so tests can move time.
#pragma once

#include <functional>

#include "internal/platform/core/time.h"

namespace qx::devices {

using Clock = std::function<Time()>;

}  // namespace qx::devices
