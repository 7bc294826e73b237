// Telemetry relay and peer listing, the two branches only the gateway
// reaches.
#include <map>
#include <optional>
#include <vector>

#include "internal/connecthub/devices/branch.h"
#include "internal/connecthub/devices/codes.h"
#include "internal/connectprotocol/protocol/protocol.h"

namespace qx::devices {

namespace {

// The registry's "sample" input.
struct sampleInput {
  std::string DeviceID;
  protocol::Telemetry Sample;
};

// The peer listing takes no parameters: only {} or null decode into this.
struct noParameters {};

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
template <>
struct qx::json::Fields<qx::devices::noParameters> {
  static constexpr auto list = std::tuple{};
};

namespace qx::devices {

boost::asio::awaitable<void> sample(deviceRequest& q) {
  // Looked up again: the session may have expired or been purged while the
  // body was being read.
  const sessionLookup s = q.api.session(q.r);
  if (!s.valid) co_return co_await q.fail(401, codes::kSessionRequired);
  protocol::Device device;
  if (Error err = co_await q.api.device(q.ctx(), s.session.Device, device)) {
    co_return co_await q.registryFailure(err);
  }
  // Decided before the body is decoded: a revoked or moved device gets this
  // answer whatever it sent, and must prove itself again.
  if (device.Revoked || device.Address != s.session.Address) {
    q.api.purgeDeviceSessions(device.ID);
    // The session names the device it was issued for; should the registry
    // now answer with another id, that device's sessions go as well.
    if (s.session.Device != device.ID) q.api.purgeDeviceSessions(s.session.Device);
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
  if (Error err = co_await q.api.callRegistry(q.ctx(), "sample", input, ack)) {
    co_return co_await q.registryFailure(err);
  }
  if (const DeviceMetrics* m = q.api.metrics()) m->relayed(t.Miners ? t.Miners->size() : 0);
  co_await q.succeed(ack);
}

boost::asio::awaitable<void> peers(deviceRequest& q) {
  noParameters none;
  if (!q.decodeStrict(none)) co_return co_await q.fail(400, codes::kBadRequest);
  // null stays null and [] stays []: the list is handed on as the registry
  // gave it.
  std::optional<std::vector<protocol::Device>> list;
  const std::map<std::string, std::string> input;
  if (Error err = co_await q.api.callRegistry(q.ctx(), "peers", input, list)) {
    co_return co_await q.registryFailure(err);
  }
  co_await q.succeed(std::move(list));
}

}  // namespace qx::devices
