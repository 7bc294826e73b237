// Proofs. A device proves it holds its registered Ed25519 key by signing a
// challenge the hub issued; the registry consumes the challenge on use, and
// the proof earns a session (through the gateway) or a fresh lease (the
// restore path).
#include <array>

#include "internal/connecthub/deviceapi/branches.h"
#include "internal/connectprotocol/protocol/codes.h"
#include "internal/connectprotocol/protocol/protocol.h"
#include "internal/platform/base64/base64.h"
#include "internal/platform/crypto/ed25519.h"

namespace qx::devices {

boost::asio::awaitable<void> proof(deviceRequest& q) {
  protocol::Authentication a;
  if (!q.decodeStrict(a)) co_return co_await q.fail(Code::BadRequest);
  const protocol::Challenge& c = a.Challenge;
  // Acceptable only for its own purpose, before its expiry, and never further
  // ahead than a challenge the hub could have issued.
  if (c.Purpose != challengePurpose(q) || !q.now().before(c.Expires) ||
      c.Expires.sub(q.now()) > kChallengeLifetime) {
    co_return co_await q.fail(Code::ChallengeInvalid);
  }
  protocol::Device device;
  if (Error err = co_await devices::device(q.registry, q.ctx(), c.DeviceID, device);
      err || device.Revoked) {
    co_return co_await q.fail(Code::DeviceRevoked);
  }
  if (!q.bootstrap && q.r.header(kPeerHeader) != device.Address) {
    co_return co_await q.fail(Code::Forbidden);
  }
  // The key always comes from the registry's record, never from the request.
  // Verification precedes consumption, so a bad signature never uses up the
  // challenge.
  std::array<uint8_t, crypto::kEd25519PublicKeySize> key;
  std::array<uint8_t, crypto::kEd25519SignatureSize> signature;
  if (!base64::decodeStdExact(device.PublicKey, key) ||
      !base64::decodeStdExact(a.Signature, signature) ||
      !crypto::ed25519Verify(key, protocol::SigningBytes(c), signature)) {
    co_return co_await q.fail(Code::ProofInvalid);
  }
  json::Any ignored;
  if (Error err = co_await call(q.registry, q.ctx(), "consume", c, ignored)) {
    co_return co_await q.fail(Code::ChallengeInvalid);
  }
  if (q.bootstrap) co_return co_await q.succeed(q.leases.lease(device, ""));
  protocol::Session session;
  if (Error err = co_await q.sessions.issue(device, session)) {
    co_return co_await q.fail(503, err.text());
  }
  co_await q.succeed(std::move(session));
}

}  // namespace qx::devices
