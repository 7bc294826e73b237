// The system's cryptographically secure random source.
#pragma once

#include <cstdint>
#include <span>

#include "internal/platform/core/error.h"

namespace qx::crypto {

// Fills out completely, or returns "random source unavailable". On failure
// the contents of out must not be used; whether that is fatal is the
// caller's decision.
Error randomBytes(std::span<uint8_t> out);

}  // namespace qx::crypto
