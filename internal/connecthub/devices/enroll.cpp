// Enrollment: a new device sends a signed Enrollment and receives its first
// lease. The hub keeps nothing of it; the registry creates the device.
#include <cstdint>
#include <vector>

#include "internal/connecthub/devices/codes.h"
#include "internal/connecthub/devices/branches.h"
#include "internal/connectprotocol/protocol/protocol.h"

namespace qx::devices {

namespace {

// The registry's "enroll" input. Its members are declared in ascending byte
// order of their keys, so it is written exactly as the equivalent map.
struct enrollInput {
  std::string AWGPublicKey, Code, DeviceID, Name;
  std::vector<int64_t> Pools;
  std::string PublicKey, RequestID;
};

constexpr std::size_t kMinCode = 32;
constexpr std::size_t kMaxName = 120;

}  // namespace
}  // namespace qx::devices

template <>
struct qx::json::Fields<qx::devices::enrollInput> {
  using T = qx::devices::enrollInput;
  static constexpr auto list = std::tuple{
      field("awg_public_key", &T::AWGPublicKey), field("code", &T::Code),
      field("device_id", &T::DeviceID),          field("name", &T::Name),
      field("pools", &T::Pools),                 field("public_key", &T::PublicKey),
      field("request_id", &T::RequestID)};
};

namespace qx::devices {

protocol::Lease LeaseSettings::lease(const protocol::Device& device, std::string hash) const {
  protocol::Lease l;
  l.Device = device;
  l.GatewayKey = GatewayPublicKey;  // never the GatewayKey secret
  l.Endpoint = GatewayEndpoint;
  l.APIPort = protocol::kAPIPort;
  l.SnapshotHash = std::move(hash);
  return l;
}

boost::asio::awaitable<void> enroll(deviceRequest& q) {
  protocol::Enrollment e;
  // Lengths are bytes of the decoded text; the signature covers what was
  // decoded, not the bytes that were sent.
  if (!q.decodeStrict(e) || e.Code.size() < kMinCode || e.Name.size() > kMaxName ||
      !protocol::Verify(e)) {
    co_return co_await q.fail(400, codes::kEnrollmentInvalid);
  }
  std::vector<int64_t> pools = protocol::CompatiblePools(e.Networks);
  if (pools.empty()) co_return co_await q.fail(400, codes::kAddressConflict);

  const enrollInput input{e.AWGPublicKey, e.Code,     e.DeviceID, e.Name,
                          std::move(pools), e.PublicKey, e.RequestID};
  protocol::Device device;
  if (Error err = co_await q.registry.call(q.ctx(), "enroll", input, device)) {
    co_return co_await q.registryFailure(err);
  }
  protocol::Lease lease = q.leases.lease(device, protocol::Fingerprint(e.Networks));
  // The registry's enrollment stands either way; a lease that a device could
  // not use is reported as the gateway side not being ready.
  if (protocol::Validate(lease)) co_return co_await q.fail(503, codes::kGatewayNotReady);
  co_await q.succeed(std::move(lease));
}

}  // namespace qx::devices
