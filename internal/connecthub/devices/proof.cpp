// Challenges and proofs. A device proves it holds its registered Ed25519 key
// by signing a challenge the hub issued; the registry stores each challenge
// and consumes it on use, so the hub itself remembers none.
#include "internal/connecthub/devices/branch.h"
#include "internal/connecthub/devices/codes.h"
#include "internal/connectprotocol/protocol/protocol.h"
#include "internal/platform/base64/base64.h"
#include "internal/platform/crypto/ed25519.h"

namespace qx::devices {

namespace {

// The body of a challenge request.
struct challengeRequest {
  std::string DeviceID;
};

constexpr std::chrono::seconds kChallengeLifetime{60};

std::string_view purposeOf(const deviceRequest& q) { return q.bootstrap ? "restore" : "session"; }

}  // namespace
}  // namespace qx::devices

template <>
struct qx::json::Fields<qx::devices::challengeRequest> {
  static constexpr auto list =
      std::tuple{field("device_id", &qx::devices::challengeRequest::DeviceID)};
};

namespace qx::devices {

boost::asio::awaitable<void> challenge(deviceRequest& q) {
  challengeRequest in;
  if (!q.decodeStrict(in)) co_return co_await q.fail(400, codes::kBadRequest);
  protocol::Device device;
  // An unknown device, an unreachable registry and a revoked device look the
  // same from outside: no challenge.
  if (Error err = co_await q.api.device(q.ctx(), std::move(in.DeviceID), device);
      err || device.Revoked) {
    co_return co_await q.fail(403, codes::kDeviceRevoked);
  }
  // Behind the gateway the request must come from the device's own tunnel
  // address, compared exactly as the registry wrote it.
  if (!q.bootstrap && q.r.header(kPeerHeader) != device.Address) {
    co_return co_await q.fail(403, codes::kForbidden);
  }
  protocol::Challenge c;
  c.Purpose = purposeOf(q);
  c.DeviceID = device.ID;
  c.Nonce = randomToken();
  c.Expires = q.api.now().add(kChallengeLifetime).utc();
  json::Any ignored;
  if (Error err = co_await q.api.callRegistry(q.ctx(), "challenge", c, ignored)) {
    co_return co_await q.registryFailure(err);
  }
  co_await q.succeed(std::move(c));
}

boost::asio::awaitable<void> proof(deviceRequest& q) {
  protocol::Authentication a;
  if (!q.decodeStrict(a)) co_return co_await q.fail(400, codes::kBadRequest);
  const protocol::Challenge& c = a.Challenge;
  // Acceptable only for its own purpose, before its expiry, and never further
  // ahead than a challenge the hub could have issued.
  if (c.Purpose != purposeOf(q) || !q.api.now().before(c.Expires) ||
      c.Expires.sub(q.api.now()) > kChallengeLifetime) {
    co_return co_await q.fail(403, codes::kChallengeInvalid);
  }
  protocol::Device device;
  if (Error err = co_await q.api.device(q.ctx(), c.DeviceID, device); err || device.Revoked) {
    co_return co_await q.fail(403, codes::kDeviceRevoked);
  }
  if (!q.bootstrap && q.r.header(kPeerHeader) != device.Address) {
    co_return co_await q.fail(403, codes::kForbidden);
  }
  // The key always comes from the registry's record, never from the request.
  // Verification precedes consumption, so a bad signature never uses up the
  // challenge.
  std::array<uint8_t, crypto::kEd25519PublicKeySize> key;
  std::array<uint8_t, crypto::kEd25519SignatureSize> signature;
  if (!base64::decodeStdExact(device.PublicKey, key) ||
      !base64::decodeStdExact(a.Signature, signature) ||
      !crypto::ed25519Verify(key, protocol::SigningBytes(c), signature)) {
    co_return co_await q.fail(403, codes::kProofInvalid);
  }
  json::Any ignored;
  if (Error err = co_await q.api.callRegistry(q.ctx(), "consume", c, ignored)) {
    co_return co_await q.fail(403, codes::kChallengeInvalid);
  }
  if (q.bootstrap) co_return co_await q.succeed(q.api.lease(device, ""));
  protocol::Session session;
  if (Error err = q.api.issueSession(device, session)) co_return co_await q.fail(503, err.text());
  co_await q.succeed(std::move(session));
}

}  // namespace qx::devices
