#include "internal/connecthub/deviceapi/sample_relay.h"

#include <cstdint>

#include "internal/connecthub/deviceapi/body_work.h"
#include "internal/connectprotocol/protocol/protocol.h"
#include "internal/platform/json/rewrite.h"

namespace qx::devices {

namespace {

// The registry's "sample" input, the sample rewritten from the body.
struct sampleInput {
  std::string DeviceID;
  json::Rewrite<protocol::Telemetry> Sample;
};

constexpr uint64_t kMaxSequence = 2147483647;

}  // namespace
}  // namespace qx::devices

template <>
struct qx::json::Fields<qx::devices::sampleInput> {
  using T = qx::devices::sampleInput;
  static constexpr auto list =
      std::tuple{field("device_id", &T::DeviceID), field("sample", &T::Sample)};
};

namespace qx::devices {

sampleRelay relaySample(std::string body, std::string deviceID) {
  json::Rewritten<protocol::Telemetry> seen;
  const sampleInput in{std::move(deviceID),
                       {body, json::Mode::Strict, bodyBudget(body.size()), &seen}};
  sampleRelay out;
  const Error err = json::encode(in, out.input);
  const uint64_t sequence = seen.fields.Sequence;
  if (seen.readError || sequence == 0 || sequence > kMaxSequence) {
    out.outcome = sampleRelay::Outcome::Invalid;
    out.input = {};
  } else if (err) {
    // As a failed write of the registry input always was: the registry call
    // that would have carried it fails with the writer's error.
    out.outcome = sampleRelay::Outcome::Unwritable;
    out.err = err;
  } else {
    out.outcome = sampleRelay::Outcome::Relay;
    out.miners = seen.entries;
  }
  return out;
}

}  // namespace qx::devices
