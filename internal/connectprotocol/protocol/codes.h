// The device API's texts on the wire: the headers the trusted gateway adds to
// every request it forwards, and the error codes the hub answers with. The
// hub, the device agent and the tests share these, so a code cannot drift
// between the side that writes it and the side that reads it.
#pragma once

#include <string_view>

namespace qx::devices {

// The gateway's shared secret, proving that a request came through it.
inline constexpr std::string_view kGatewayKeyHeader = "X-Quorix-Gateway-Key";
// The device's own tunnel address, as the gateway saw it.
inline constexpr std::string_view kPeerHeader = "X-Quorix-Peer";

namespace codes {

// Admission: refused before a branch sees the request.
inline constexpr std::string_view kBadRequest = "BAD_REQUEST";                      // 400
inline constexpr std::string_view kRateLimited = "CONNECT_RATE_LIMITED";            // 429
inline constexpr std::string_view kAPICapacity = "CONNECT_API_CAPACITY";            // 503
inline constexpr std::string_view kForbidden = "FORBIDDEN";                         // 403
inline constexpr std::string_view kSessionRequired = "CONNECT_SESSION_REQUIRED";    // 401
inline constexpr std::string_view kPayloadTooLarge = "CONNECT_PAYLOAD_TOO_LARGE";   // 413
inline constexpr std::string_view kNotFound = "NOT_FOUND";                          // 404

// The branches.
inline constexpr std::string_view kEnrollmentInvalid = "CONNECT_ENROLLMENT_INVALID";  // 400
inline constexpr std::string_view kAddressConflict = "CONNECT_ADDRESS_CONFLICT";      // 400
inline constexpr std::string_view kGatewayNotReady = "CONNECT_GATEWAY_NOT_READY";     // 503
inline constexpr std::string_view kDeviceRevoked = "CONNECT_DEVICE_REVOKED";          // 403
inline constexpr std::string_view kChallengeInvalid = "CONNECT_CHALLENGE_INVALID";    // 403
inline constexpr std::string_view kProofInvalid = "CONNECT_PROOF_INVALID";            // 403
inline constexpr std::string_view kSessionCapacity = "CONNECT_SESSION_CAPACITY";      // 503
inline constexpr std::string_view kSampleInvalid = "CONNECT_SAMPLE_INVALID";          // 400

// A shared session store that cannot be reached (or refuses) when a request
// needs a session.
inline constexpr std::string_view kSessionStoreUnavailable = "CONNECT_SESSION_STORE_UNAVAILABLE";  // 503

// The registry as the hub's client sees it.
inline constexpr std::string_view kRegistryUnavailable = "CONNECT_REGISTRY_UNAVAILABLE";          // 503
inline constexpr std::string_view kRegistryResponseInvalid = "CONNECT_REGISTRY_RESPONSE_INVALID";  // 503
inline constexpr std::string_view kRegistryRejected = "CONNECT_REGISTRY_REJECTED";                // 400

}  // namespace codes
}  // namespace qx::devices
