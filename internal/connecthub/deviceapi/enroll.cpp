// Enrollment: a new device sends a signed Enrollment and receives its first
// lease. The hub keeps nothing of it; the registry creates the device.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/connecthub/deviceapi/body_work.h"
#include "internal/connecthub/deviceapi/branches.h"
#include "internal/connectprotocol/protocol/codes.h"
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

// What the hub needs of an enrollment once its body has been checked: the
// registry's input and the snapshot's fingerprint, without the snapshot.
struct checkedEnrollment {
  std::optional<Code> refusal;  // none: accepted
  enrollInput input;
  std::string hash;
};

checkedEnrollment checkEnrollment(std::string body);

}  // namespace
}  // namespace qx::devices

template <>
struct qx::json::Fields<qx::devices::enrollInput> {
  using T = qx::devices::enrollInput;
  static constexpr auto list = std::tuple{field("awg_public_key", &T::AWGPublicKey),
                                          field("code", &T::Code),
                                          field("device_id", &T::DeviceID),
                                          field("name", &T::Name),
                                          field("pools", &T::Pools),
                                          field("public_key", &T::PublicKey),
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

namespace {

// Everything the branch does before the registry call, from the body alone:
// the heavy part of an enrollment (decoding, the signature, the pools, the
// fingerprint), so that it can run off the I/O threads. The body and the
// decoded snapshot are freed before this returns.
checkedEnrollment checkEnrollment(std::string body) {
  checkedEnrollment c;
  protocol::Enrollment e;
  const bool decoded = json::decode(body, e, json::Mode::Strict, bodyBudget(body.size())).ok();
  // Nothing below reads the body, and checking the signature writes the
  // snapshot out again: the body's memory goes first (assigning an empty
  // text would keep it).
  std::string().swap(body);
  // Lengths are bytes of the decoded text; the signature covers what was
  // decoded, not the bytes that were sent.
  if (!decoded || e.Code.size() < kMinCode || e.Name.size() > kMaxName || !protocol::Verify(e)) {
    c.refusal = Code::EnrollmentInvalid;
    return c;
  }
  std::vector<int64_t> pools = protocol::CompatiblePools(e.Networks);
  if (pools.empty()) {
    c.refusal = Code::AddressConflict;
    return c;
  }
  // Taken now rather than after the registry call: the snapshot is not kept
  // while the registry answers.
  c.hash = protocol::Fingerprint(e.Networks);
  c.input = {std::move(e.AWGPublicKey), std::move(e.Code), std::move(e.DeviceID),
             std::move(e.Name),         std::move(pools),  std::move(e.PublicKey),
             std::move(e.RequestID)};
  return c;
}

}  // namespace

boost::asio::awaitable<void> enroll(deviceRequest& q) {
  const std::size_t size = q.body.size();
  auto check = [body = std::move(q.body)]() mutable { return checkEnrollment(std::move(body)); };
  std::optional<checkedEnrollment> c = co_await onBody(q.workers, q.ctx(), size, std::move(check));
  // The client has gone: answered as the registry call that would have
  // followed answers a cancelled request (nobody reads it).
  if (!c) co_return co_await q.fail(Code::RegistryUnavailable);
  if (c->refusal) co_return co_await q.fail(*c->refusal);
  const enrollInput& input = c->input;
  protocol::Device device;
  if (Error err = co_await call(q.registry, q.ctx(), "enroll", input, device)) {
    co_return co_await q.registryFailure(err);
  }
  protocol::Lease lease = q.leases.lease(device, std::move(c->hash));
  // The registry's enrollment stands either way; a lease that a device could
  // not use is reported as the gateway side not being ready.
  if (q.events) q.events->enrolled(device.ID, device.Address);
  if (protocol::Validate(lease)) co_return co_await q.fail(Code::GatewayNotReady);
  co_await q.succeed(std::move(lease));
}

}  // namespace qx::devices
