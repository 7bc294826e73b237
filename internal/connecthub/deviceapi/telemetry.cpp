// Telemetry relay: a device with a session sends a sample about its miners,
// which the hub checks and hands on to the registry.
#include <optional>
#include <utility>

#include "internal/connecthub/deviceapi/body_work.h"
#include "internal/connecthub/deviceapi/branches.h"
#include "internal/connecthub/deviceapi/sample_relay.h"
#include "internal/connectprotocol/protocol/codes.h"
#include "internal/connectprotocol/protocol/protocol.h"

namespace qx::devices {

boost::asio::awaitable<void> sample(deviceRequest& q) {
  // Admission has judged the session after the whole body arrived.
  if (!q.session) co_return co_await q.fail(Code::SessionRequired);
  const deviceSession& session = *q.session;
  protocol::Device device;
  if (Error err = co_await devices::device(q.registry, q.ctx(), session.Device, device)) {
    co_return co_await q.registryFailure(err);
  }
  // Decided before the body is decoded: a revoked or moved device gets this
  // answer whatever it sent, and must prove itself again.
  if (device.Revoked || device.Address != session.Address) {
    Error purged = co_await q.sessions.purgeDevice(device.ID);
    // The session names the device it was issued for; should the registry
    // now answer with another id, that device's sessions go as well.
    if (!purged && session.Device != device.ID) {
      purged = co_await q.sessions.purgeDevice(session.Device);
    }
    // A purge that did not happen is not reported as done: the device asks
    // again and meets the revocation then.
    if (purged) co_return co_await q.fail(503, purged.text());
    if (q.events) q.events->purged(device.ID, device.Revoked);
    co_return co_await q.fail(Code::DeviceRevoked);
  }
  // Read and written again in one pass, off the I/O threads when large;
  // the body goes with the work and is freed there.
  const std::size_t size = q.body.size();
  auto relay = [body = std::move(q.body), id = device.ID]() mutable {
    return relaySample(std::move(body), std::move(id));
  };
  std::optional<sampleRelay> out = co_await onBody(q.workers, q.ctx(), size, std::move(relay));
  // The client has gone: answered as the registry call that would have
  // followed answers a cancelled request (nobody reads it).
  if (!out) co_return co_await q.fail(Code::RegistryUnavailable);
  if (out->outcome == sampleRelay::Outcome::Invalid) {
    co_return co_await q.fail(Code::SampleInvalid);
  }
  if (out->outcome == sampleRelay::Outcome::Unwritable)
    co_return co_await q.registryFailure(out->err);
  protocol::Acknowledgement ack;
  if (Error err = co_await callWritten(q.registry, q.ctx(), "sample", std::move(out->input), ack)) {
    co_return co_await q.registryFailure(err);
  }
  if (const DeviceMetrics* m = q.metrics) m->relayed(out->miners);
  co_await q.succeed(ack);
}

}  // namespace qx::devices
