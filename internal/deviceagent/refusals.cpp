/*
 * Maps a refusal code to one line of advice for the operator. Two constant tables hold the hints:
 * the first is tied to the hub's catalogue and checked at compile time, the second lists by text
 * the codes that come from the registry. refusalHint searches them in that order and falls back to
 * a generic line, so the caller gets some text whether the code is known or not.
 */
#include "internal/deviceagent/refusals.h"

#include <array>
#include <cstddef>
#include <utility>

#include "internal/connectprotocol/protocol/codes.h"

namespace qx::agent {
namespace {

using devices::Code;

// For codes no hint names, and for the hub's codes that have no better advice.
constexpr std::string_view kNoHint = "see the hub's documentation for this code";

// One hint per code of the hub's catalogue, in its order: a code added there
// does not compile until it has its hint here.
constexpr std::array<std::pair<Code, std::string_view>, devices::kCodeCount> kHubHints = {{
    {Code::BadRequest,
     "the hub could not read the request; check that --hub names the hub's device listener"},
    {Code::Forbidden,
     "the hub did not take this connection for the gateway: check --gateway-key-file, that the "
     "agent "
     "connects from the hub's gateway_source address, and that the lease's address is current (run "
     "restore)"},
    {Code::NotFound, "the hub has no such route; check that --hub names the hub's device listener"},
    {Code::RateLimited,
     "too many requests from this client within a minute; wait a minute and retry"},
    {Code::APICapacity, "the hub is busy with other requests; retry in a moment"},
    {Code::SessionRequired,
     "the session token was refused (expired, revoked, or the hub restarted); run quorix-device "
     "session "
     "for a new one"},
    {Code::PayloadTooLarge, kNoHint},
    {Code::EnrollmentInvalid,
     "the enrollment was refused as malformed (code shorter than 32 bytes, name over 120 bytes, or "
     "a bad "
     "signature); check --code and --name"},
    {Code::AddressConflict,
     "every tunnel address pool overlaps a network of this device; it cannot join without "
     "renumbering"},
    {Code::GatewayNotReady,
     "the hub's gateway settings (gateway_public_key, gateway_endpoint) are missing or invalid; "
     "the device "
     "may exist already: fix the hub, then run quorix-device restore"},
    {Code::DeviceRevoked,
     "the registry has revoked this device, or does not know it; it must be enrolled again with a "
     "new code"},
    {Code::ChallengeInvalid,
     "the challenge was refused (expired, used already, or the clocks disagree); run the command "
     "again"},
    {Code::ProofInvalid,
     "the hub could not verify this device's signature; the state file's key is not the one the "
     "registry "
     "holds"},
    {Code::SessionCapacity, "the hub holds as many sessions as it can; retry later"},
    {Code::SampleInvalid,
     "the sample was refused as malformed (sequence or miner list out of range)"},
    {Code::RegistryUnavailable, "the hub cannot reach its registry; retry when the registry is up"},
    {Code::RegistryResponseInvalid, "the registry answered the hub with something unreadable"},
    {Code::RegistryRejected, "the registry refused the hub's call without saying why"},
    {Code::SessionStoreUnavailable, kNoHint},
}};
// The array's size alone is not enough: with too few entries the rest are filled with a zero code
// and an empty hint, which still compiles. This check turns that into a build error, and it needs
// the catalogue's enumerators to count up from 0 without gaps.
static_assert(
    [] {
      for (std::size_t i = 0; i < kHubHints.size(); ++i) {
        // The first half catches a wrong order: were Forbidden and NotFound swapped, index 1 would
        // hold the value 2. The second half catches an entry without text, so a code with no
        // advice of its own must name kNoHint, as PayloadTooLarge does.
        if (static_cast<std::size_t>(kHubHints[i].first) != i || kHubHints[i].second.empty())
          return false;
      }
      return true;
    }(),
    "every code of the hub's catalogue needs its hint, in the catalogue's order");

// Codes the registry answers and the hub passes on as they are.
constexpr std::pair<std::string_view, std::string_view> kRegistryHints[] = {
    {"CONNECT_ENROLLMENT_CODE_INVALID",
     "the registry does not know this code; check it or create a new one"},
    {"CONNECT_ENROLLMENT_CODE_EXPIRED", "this code has expired; create a new one"},
    {"CONNECT_ENROLLMENT_CODE_USED",
     "this code has enrolled a device already; each code serves once"},
    {"CONNECT_DEVICE_EXISTS",
     "a device with this id is enrolled already; enrol with another --state or --device-id"},
    {"CONNECT_ADDRESS_EXHAUSTED", "the registry has no tunnel address left in the pools offered"},
    {"CONNECT_LEASE_INVALID",
     "the lease is not usable (gateway endpoint or key, or the device's addresses); check the "
     "hub's device "
     "configuration"},
    {"CONNECT_DEVICE_NOT_FOUND",
     "the registry does not know this device; enrol it again with a new code"},
    {"CONNECT_CHALLENGE_LIMIT",
     "this device has too many challenges pending; wait a minute and retry"},
    {"CONNECT_REGISTRY_UNAUTHORIZED", "the hub's registry_key is not the registry's key"},
    {"CONNECT_REGISTRY_REQUEST_INVALID", "the registry could not read the hub's call"},
};

}  // namespace

// Matches the text exactly. The views returned point at string literals, so they stay valid for
// the whole program.
std::string_view refusalHint(std::string_view code) {
  for (const auto& [c, hint] : kHubHints) {
    if (devices::Text(c) == code) return hint;
  }
  // Reached only when the hub's table has no match, so a text in both tables would get the hub's
  // hint. These codes are plain text that nothing checks at compile time: a misspelt one would
  // fall through to kNoHint.
  for (const auto& [c, hint] : kRegistryHints) {
    if (c == code) return hint;
  }
  // An empty code or a sentence ends here too. SessionStoreUnavailable gets the same text, so the
  // result does not tell whether the code was known.
  return kNoHint;
}

}  // namespace qx::agent
