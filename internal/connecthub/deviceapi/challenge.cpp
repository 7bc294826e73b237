// Challenges. A device that wants to prove it holds its registered Ed25519
// key first asks for a challenge; the registry stores it until a proof
// consumes it, so the hub itself remembers none.
#include "internal/connecthub/deviceapi/branches.h"
#include "internal/connectprotocol/protocol/codes.h"
#include "internal/connectprotocol/protocol/protocol.h"

namespace qx::devices {

namespace {

// The body of a challenge request.
struct challengeRequest {
  std::string DeviceID;
};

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
  if (!q.decodeStrict(in)) co_return co_await q.fail(Code::BadRequest);
  protocol::Device device;
  // An unknown device, an unreachable registry and a revoked device look the
  // same from outside: no challenge.
  if (Error err = co_await devices::device(q.registry, q.ctx(), std::move(in.DeviceID), device);
      err || device.Revoked) {
    co_return co_await q.fail(Code::DeviceRevoked);
  }
  // Behind the gateway the request must come from the device's own tunnel
  // address, compared exactly as the registry wrote it.
  if (!q.bootstrap && q.r.header(kPeerHeader) != device.Address) {
    co_return co_await q.fail(Code::Forbidden);
  }
  protocol::Challenge c;
  c.Purpose = challengePurpose(q);
  c.DeviceID = device.ID;
  c.Nonce = randomToken();
  c.Expires = q.now().add(kChallengeLifetime).utc();
  json::Any ignored;
  if (Error err = co_await call(q.registry, q.ctx(), "challenge", c, ignored)) {
    co_return co_await q.registryFailure(err);
  }
  co_await q.succeed(std::move(c));
}

}  // namespace qx::devices
