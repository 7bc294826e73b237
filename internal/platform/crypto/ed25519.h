// Ed25519 as RFC 8032 defines it ("pure": no pre-hashing, no context).
//
// Verification is the servers' part; key generation and signing serve the
// clients, tests and benchmarks.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/platform/core/error.h"

namespace qx::crypto {

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;
inline constexpr size_t kEd25519SeedSize = 32;

// True only when publicKey is 32 bytes encoding a curve point, signature is
// 64 bytes, and it is a valid signature of message under publicKey.
bool ed25519Verify(std::span<const uint8_t> publicKey, std::string_view message,
                   std::span<const uint8_t> signature);

// A private key (its 32-byte seed) with the public key derived from it.
struct Ed25519Key {
  std::array<uint8_t, kEd25519SeedSize> seed{};
  std::array<uint8_t, kEd25519PublicKeySize> publicKey{};
};

// A fresh key from the secure random source.
Error ed25519Generate(Ed25519Key& out);
// The key of a given seed (deterministic).
Error ed25519FromSeed(std::span<const uint8_t, kEd25519SeedSize> seed, Ed25519Key& out);
Error ed25519Sign(const Ed25519Key& key, std::string_view message,
                  std::array<uint8_t, kEd25519SignatureSize>& signature);

}  // namespace qx::crypto
