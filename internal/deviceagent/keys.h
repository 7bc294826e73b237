// The device's two key pairs: the Ed25519 signing key that proves the device
// to the hub, and the X25519 tunnel key pair whose public half the gateway
// uses to reach the device. Both travel and rest as standard base64 of 32
// bytes; the private halves never leave the state file.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/core/error.h"
#include "internal/platform/crypto/ed25519.h"

namespace qx::agent {

inline constexpr std::size_t kTunnelKeySize = 32;

struct TunnelKey {
  std::array<uint8_t, kTunnelKeySize> privateKey{};
  std::array<uint8_t, kTunnelKeySize> publicKey{};
};

// A fresh X25519 key pair from the secure random source. The private key is
// clamped as X25519 prescribes, so any tunnel implementation reads it alike.
Error generateTunnelKey(TunnelKey& out);
// The key pair of a given private key.
Error tunnelKeyFromPrivate(std::span<const uint8_t, kTunnelKeySize> privateKey, TunnelKey& out);

// Both key pairs of one device.
struct DeviceKeys {
  crypto::Ed25519Key signing;
  TunnelKey tunnel;
};

Error generateDeviceKeys(DeviceKeys& out);

// Standard base64 texts of the four halves, as the state file keeps them.
struct EncodedKeys {
  std::string signingSeed, signingPublic, tunnelPrivate, tunnelPublic;
};
EncodedKeys encodeKeys(const DeviceKeys& keys);
// Decodes the private halves, derives the public ones again and checks them
// against the stored public texts, so a damaged state file is caught before
// the device signs anything with a key the hub does not know.
Error decodeKeys(const EncodedKeys& encoded, DeviceKeys& out);

}  // namespace qx::agent
