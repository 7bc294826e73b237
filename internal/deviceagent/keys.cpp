/*
 * Makes, encodes and restores the device's key pairs. Both fresh and stored tunnel keys pass
 * through tunnelKeyFromPrivate, so a public half is always computed from its private half.
 * Decoding uses the stored public texts only for comparison.
 */
#include "internal/deviceagent/keys.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "internal/platform/base64/base64.h"
#include "internal/platform/crypto/random.h"

namespace qx::agent {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

}  // namespace

// Copies the private key exactly as given; clamping is left to generateTunnelKey. X25519 clamps
// internally when deriving, so the public half is the same either way.
Error tunnelKeyFromPrivate(std::span<const uint8_t, kTunnelKeySize> privateKey, TunnelKey& out) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_private_key_ex(
      nullptr, "X25519", nullptr, privateKey.data(), privateKey.size()));
  size_t len = out.publicKey.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.publicKey.data(), &len) != 1 ||
      len != out.publicKey.size()) {
    // OpenSSL queues errors per thread; emptying the queue keeps this failure from surfacing in a
    // later, unrelated call.
    ERR_clear_error();
    return Error("tunnel key unavailable");
  }
  std::copy(privateKey.begin(), privateKey.end(), out.privateKey.begin());
  return {};
}

Error generateTunnelKey(TunnelKey& out) {
  std::array<uint8_t, kTunnelKeySize> raw;
  if (Error err = crypto::randomBytes(raw)) return err;
  // Clears the low three bits, then clears bit 255 and sets bit 254. A last byte of 0xFF becomes
  // 0x7F, and 0x00 becomes 0x40.
  raw[0] &= 248;
  raw[31] &= 127;
  raw[31] |= 64;
  return tunnelKeyFromPrivate(raw, out);
}

Error generateDeviceKeys(DeviceKeys& out) {
  // If the tunnel key fails after this, out already holds a new signing key, so use out only on
  // success.
  if (Error err = crypto::ed25519Generate(out.signing)) return err;
  return generateTunnelKey(out.tunnel);
}

EncodedKeys encodeKeys(const DeviceKeys& keys) {
  return EncodedKeys{
      .signingSeed = base64::encodeStd(keys.signing.seed),
      .signingPublic = base64::encodeStd(keys.signing.publicKey),
      .tunnelPrivate = base64::encodeStd(keys.tunnel.privateKey),
      .tunnelPublic = base64::encodeStd(keys.tunnel.publicKey),
  };
}

Error decodeKeys(const EncodedKeys& encoded, DeviceKeys& out) {
  std::array<uint8_t, crypto::kEd25519SeedSize> seed;
  std::array<uint8_t, kTunnelKeySize> tunnel;
  if (!base64::decodeStdExact(encoded.signingSeed, seed))
    return Error("the signing key is not base64 of 32 bytes");
  if (!base64::decodeStdExact(encoded.tunnelPrivate, tunnel))
    return Error("the tunnel private key is not base64 of 32 bytes");
  // Both texts are decoded before out is touched, but a mismatch found below leaves out filled;
  // callers must discard it on error.
  if (Error err = crypto::ed25519FromSeed(seed, out.signing)) return err;
  if (Error err = tunnelKeyFromPrivate(tunnel, out.tunnel)) return err;
  if (base64::encodeStd(out.signing.publicKey) != encoded.signingPublic)
    return Error("the signing public key does not belong to the signing key");
  if (base64::encodeStd(out.tunnel.publicKey) != encoded.tunnelPublic)
    return Error("the tunnel public key does not belong to the tunnel private key");
  return {};
}

}  // namespace qx::agent
