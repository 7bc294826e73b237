// Telemetry relay: a device with a session sends a sample about its miners,
// which the hub checks and hands on to the registry.
#include <cstdint>

#include "internal/connecthub/devices/codes.h"
#include "internal/connecthub/devices/branches.h"
#include "internal/connectprotocol/protocol/protocol.h"

namespace qx::devices {

namespace {

// The registry's "sample" input.
struct sampleInput {
  std::string DeviceID;
  protocol::Telemetry Sample;
};

constexpr uint64_t kMaxSequence = 2147483647;
constexpr std::size_t kMaxMiners = 65536;

}  // namespace
}  // namespace qx::devices

template <>
struct qx::json::Fields<qx::devices::sampleInput> {
  using T = qx::devices::sampleInput;
  static constexpr auto list =
      std::tuple{field("device_id", &T::DeviceID), field("sample", &T::Sample)};
};

namespace qx::devices {

boost::asio::awaitable<void> sample(deviceRequest& q) {
  // Looked up again: the session may have expired or been purged while the
  // body was being read.
  const sessionLookup s = co_await q.sessions.session(q.r);
  if (s.err) co_return co_await q.fail(503, s.err.text());
  if (!s.valid) co_return co_await q.fail(401, codes::kSessionRequired);
  protocol::Device device;
  if (Error err = co_await q.registry.device(q.ctx(), s.session.Device, device)) {
    co_return co_await q.registryFailure(err);
  }
  // Decided before the body is decoded: a revoked or moved device gets this
  // answer whatever it sent, and must prove itself again.
  if (device.Revoked || device.Address != s.session.Address) {
    Error purged = co_await q.sessions.purgeDevice(device.ID);
    // The session names the device it was issued for; should the registry
    // now answer with another id, that device's sessions go as well.
    if (!purged && s.session.Device != device.ID) {
      purged = co_await q.sessions.purgeDevice(s.session.Device);
    }
    // A purge that did not happen is not reported as done: the device asks
    // again and meets the revocation then.
    if (purged) co_return co_await q.fail(503, purged.text());
    co_return co_await q.fail(403, codes::kDeviceRevoked);
  }
  sampleInput input{device.ID, {}};
  protocol::Telemetry& t = input.Sample;
  if (!q.decodeStrict(t) || t.Sequence == 0 || t.Sequence > kMaxSequence ||
      (t.Miners && t.Miners->size() > kMaxMiners)) {
    co_return co_await q.fail(400, codes::kSampleInvalid);
  }
  q.body = {};  // the decoded record is all that is needed from here on
  protocol::Acknowledgement ack;
  if (Error err = co_await q.registry.call(q.ctx(), "sample", input, ack)) {
    co_return co_await q.registryFailure(err);
  }
  if (const DeviceMetrics* m = q.metrics) m->relayed(t.Miners ? t.Miners->size() : 0);
  co_await q.succeed(ack);
}

}  // namespace qx::devices
