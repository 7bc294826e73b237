#include "internal/deviceagent/refusals.h"

#include <array>
#include <utility>

namespace qx::agent {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kHints = {{
    {"BAD_REQUEST", "the hub could not read the request; check that --hub names the hub's device listener"},
    {"NOT_FOUND", "the hub has no such route; check that --hub names the hub's device listener"},
    {"FORBIDDEN",
     "the hub did not take this connection for the gateway: check --gateway-key-file, that the agent "
     "connects from the hub's gateway_source address, and that the lease's address is current (run restore)"},
    {"CONNECT_RATE_LIMITED", "too many requests from this client within a minute; wait a minute and retry"},
    {"CONNECT_API_CAPACITY", "the hub is busy with other requests; retry in a moment"},
    {"CONNECT_SESSION_CAPACITY", "the hub holds as many sessions as it can; retry later"},
    {"CONNECT_SESSION_REQUIRED",
     "the session token was refused (expired, revoked, or the hub restarted); run quorix-device session "
     "for a new one"},
    {"CONNECT_ENROLLMENT_INVALID",
     "the enrollment was refused as malformed (code shorter than 32 bytes, name over 120 bytes, or a bad "
     "signature); check --code and --name"},
    {"CONNECT_ENROLLMENT_CODE_INVALID", "the registry does not know this code; check it or create a new one"},
    {"CONNECT_ENROLLMENT_CODE_EXPIRED", "this code has expired; create a new one"},
    {"CONNECT_ENROLLMENT_CODE_USED", "this code has enrolled a device already; each code serves once"},
    {"CONNECT_DEVICE_EXISTS",
     "a device with this id is enrolled already; enrol with another --state or --device-id"},
    {"CONNECT_ADDRESS_CONFLICT",
     "every tunnel address pool overlaps a network of this device; it cannot join without renumbering"},
    {"CONNECT_ADDRESS_EXHAUSTED", "the registry has no tunnel address left in the pools offered"},
    {"CONNECT_GATEWAY_NOT_READY",
     "the hub's gateway settings (gateway_public_key, gateway_endpoint) are missing or invalid; the device "
     "may exist already: fix the hub, then run quorix-device restore"},
    {"CONNECT_LEASE_INVALID",
     "the lease is not usable (gateway endpoint or key, or the device's addresses); check the hub's device "
     "configuration"},
    {"CONNECT_DEVICE_REVOKED",
     "the registry has revoked this device, or does not know it; it must be enrolled again with a new code"},
    {"CONNECT_DEVICE_NOT_FOUND", "the registry does not know this device; enrol it again with a new code"},
    {"CONNECT_CHALLENGE_INVALID",
     "the challenge was refused (expired, used already, or the clocks disagree); run the command again"},
    {"CONNECT_CHALLENGE_LIMIT", "this device has too many challenges pending; wait a minute and retry"},
    {"CONNECT_PROOF_INVALID",
     "the hub could not verify this device's signature; the state file's key is not the one the registry "
     "holds"},
    {"CONNECT_SAMPLE_INVALID", "the sample was refused as malformed (sequence or miner list out of range)"},
    {"CONNECT_REGISTRY_UNAVAILABLE", "the hub cannot reach its registry; retry when the registry is up"},
    {"CONNECT_REGISTRY_RESPONSE_INVALID", "the registry answered the hub with something unreadable"},
    {"CONNECT_REGISTRY_REJECTED", "the registry refused the hub's call without saying why"},
    {"CONNECT_REGISTRY_UNAUTHORIZED", "the hub's registry_key is not the registry's key"},
    {"CONNECT_REGISTRY_REQUEST_INVALID", "the registry could not read the hub's call"},
}};

}  // namespace

std::string_view refusalHint(std::string_view code) {
  for (const auto& [c, hint] : kHints) {
    if (c == code) return hint;
  }
  return "see the hub's documentation for this code";
}

}  // namespace qx::agent
