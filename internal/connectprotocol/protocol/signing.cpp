#include "internal/connectprotocol/protocol/signing.h"

#include <array>
#include <initializer_list>

#include "internal/platform/base64/base64.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/json/json.h"

namespace qx::protocol {
namespace {

void appendElements(std::string& out, std::initializer_list<std::string_view> texts) {
  for (const std::string_view t : texts) {
    if (out.back() != '[') out.push_back(',');
    json::appendString(out, t);
  }
}

}  // namespace

std::string Fingerprint(const NetworkSnapshot& snapshot) {
  std::string text;
  // A snapshot holds only texts, integers, booleans and lists: writing it
  // cannot fail.
  (void)json::encode(snapshot, text);
  return crypto::sha256Hex(text);
}

std::string CodeDigest(std::string_view code) { return crypto::sha256Hex(code); }

std::string SigningBytes(const Enrollment& e) {
  std::string out = "[";
  appendElements(out, {"quorix-enroll-v1", e.DeviceID, e.RequestID, CodeDigest(e.Code), e.Name,
                       e.PublicKey, e.AWGPublicKey, Fingerprint(e.Networks)});
  out.push_back(']');
  return out;
}

std::string SigningBytes(const Challenge& c) {
  std::string out = "[";
  appendElements(out, {"quorix-challenge-v1", c.Purpose, c.DeviceID, c.Nonce});
  out.push_back(',');
  if (!json::appendTime(out, c.Expires.utc())) {
    // Only an instant whose UTC year lies outside 0..9999 gets here (a time
    // read near either end of that range at a non-zero offset). No device can
    // have been issued such a challenge; the message must still be total and
    // must never coincide with another instant's, so the instant is written
    // as Unix seconds and nanoseconds.
    std::string instant = "unix:";
    json::appendInt(instant, c.Expires.unixSeconds());
    instant.push_back('.');
    const std::string nanos = std::to_string(c.Expires.nanos());
    instant.append(9 - nanos.size(), '0').append(nanos);
    json::appendString(out, instant);
  }
  out.push_back(']');
  return out;
}

bool Verify(const Enrollment& e) {
  std::array<uint8_t, crypto::kEd25519PublicKeySize> key, awgKey;
  std::array<uint8_t, crypto::kEd25519SignatureSize> signature;
  if (!base64::decodeStdExact(e.PublicKey, key) || !base64::decodeStdExact(e.AWGPublicKey, awgKey))
    return false;
  // A signature that is not base64, or not 64 bytes, fails before any message
  // is built.
  if (!base64::decodeStdExact(e.Signature, signature)) return false;
  return crypto::ed25519Verify(key, SigningBytes(e), signature);
}

}  // namespace qx::protocol
