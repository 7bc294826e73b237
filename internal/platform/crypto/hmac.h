// HMAC-SHA256 (RFC 2104 over SHA-256), for signing messages with a shared
// secret.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/crypto/sha256.h"

namespace qx::crypto {

Sha256Digest hmacSha256(std::string_view key, std::string_view data);

// The MAC as 64 lower-case hex digits.
std::string hmacSha256Hex(std::string_view key, std::string_view data);

}  // namespace qx::crypto
