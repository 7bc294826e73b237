// The registry's error codes and the HTTP status each one is answered with.
// Every code begins with "CONNECT_", so the hub passes it on as it is.
#pragma once

#include <string_view>

namespace qx::registry::codes {

// Request handling.
inline constexpr std::string_view kUnauthorized = "CONNECT_REGISTRY_UNAUTHORIZED";     // 401
inline constexpr std::string_view kUnknownAction = "CONNECT_REGISTRY_ACTION_UNKNOWN";  // 404
inline constexpr std::string_view kMethod = "CONNECT_REGISTRY_METHOD_NOT_ALLOWED";     // 405
inline constexpr std::string_view kTooLarge = "CONNECT_REGISTRY_REQUEST_TOO_LARGE";    // 413
inline constexpr std::string_view kBadRequest = "CONNECT_REGISTRY_REQUEST_INVALID";    // 400
inline constexpr std::string_view kUnavailable = "CONNECT_REGISTRY_UNAVAILABLE";       // 503

// Rules of the actions (400 unless noted).
inline constexpr std::string_view kDeviceNotFound = "CONNECT_DEVICE_NOT_FOUND";  // 404
inline constexpr std::string_view kDeviceRevoked = "CONNECT_DEVICE_REVOKED";
inline constexpr std::string_view kDeviceExists = "CONNECT_DEVICE_EXISTS";
inline constexpr std::string_view kEnrollmentInvalid = "CONNECT_ENROLLMENT_INVALID";
inline constexpr std::string_view kCodeInvalid = "CONNECT_ENROLLMENT_CODE_INVALID";
inline constexpr std::string_view kCodeExpired = "CONNECT_ENROLLMENT_CODE_EXPIRED";
inline constexpr std::string_view kCodeUsed = "CONNECT_ENROLLMENT_CODE_USED";
inline constexpr std::string_view kAddressExhausted = "CONNECT_ADDRESS_EXHAUSTED";
inline constexpr std::string_view kChallengeInvalid = "CONNECT_CHALLENGE_INVALID";
inline constexpr std::string_view kChallengeLimit = "CONNECT_CHALLENGE_LIMIT";
inline constexpr std::string_view kSampleInvalid = "CONNECT_SAMPLE_INVALID";

// The HTTP status that answers code.
constexpr int status(std::string_view code) {
  if (code == kUnauthorized) return 401;
  if (code == kUnknownAction || code == kDeviceNotFound) return 404;
  if (code == kMethod) return 405;
  if (code == kTooLarge) return 413;
  if (code == kUnavailable) return 503;
  return 400;
}

}  // namespace qx::registry::codes
