// SHA-256 digests, as raw bytes or as 64 lower-case hexadecimal digits.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qx::crypto {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::string_view data);

// The digest of data as 64 lower-case hex digits, high nibble first.
std::string sha256Hex(std::string_view data);

// Appends bytes as lower-case hex digits, high nibble first.
void appendHex(std::string& out, std::span<const uint8_t> bytes);

}  // namespace qx::crypto
