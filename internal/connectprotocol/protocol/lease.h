// Lease validation: a lease is handed to a newly enrolled device only when it
// is complete and consistent.
#pragma once

#include <cstdint>

#include "internal/connectprotocol/protocol/records.h"
#include "internal/platform/core/error.h"

namespace qx::protocol {

inline constexpr int64_t kEndpointPort = 20580;
inline constexpr int64_t kAPIPort = 9081;

// Success, or Error("CONNECT_LEASE_INVALID") without saying why. Valid when:
// the device's address and exchange are distinct IPv4 addresses, address lies
// in a pool and exchange is that pool's network address plus one; the
// gateway key is standard base64 of 32 bytes; the endpoint is "host:port"
// with a global-unicast IPv4 host and a decimal port (sign and leading zeros
// allowed) equal to 20580; api_port is 9081; the device is not revoked.
Error Validate(const Lease& lease);

}  // namespace qx::protocol
