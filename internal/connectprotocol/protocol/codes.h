// The device API's texts on the wire: the headers the trusted gateway adds to
// every request it forwards, and the catalogue of error codes the hub answers
// with, each with its HTTP status. The hub, the device agent and the tests
// share these, so a code or its status cannot drift between the side that
// writes it and the side that reads it.
//
// Codes the hub passes on from the registry are not in the catalogue: they
// stay free text (see registryStatus in the device API).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace qx::devices {

// The gateway's shared secret, proving that a request came through it.
inline constexpr std::string_view kGatewayKeyHeader = "X-Quorix-Gateway-Key";
// The device's own tunnel address, as the gateway saw it.
inline constexpr std::string_view kPeerHeader = "X-Quorix-Peer";

// The hub's own error codes. The order is the order of the refusal counters'
// exposition (device_metrics.cpp).
enum class Code : unsigned char {
  BadRequest,
  Forbidden,
  NotFound,
  RateLimited,
  APICapacity,
  SessionRequired,
  PayloadTooLarge,
  EnrollmentInvalid,
  AddressConflict,
  GatewayNotReady,
  DeviceRevoked,
  ChallengeInvalid,
  ProofInvalid,
  SessionCapacity,
  SampleInvalid,
  RegistryUnavailable,
  RegistryResponseInvalid,
  RegistryRejected,
  SessionStoreUnavailable,
};

struct CodeInfo {
  Code code;
  std::string_view text;  // as written in {"error": {"code": ...}}
  int status;             // the HTTP status it is answered with
  std::string_view when;
};

// One row per Code, in the enum's order.
inline constexpr CodeInfo kCatalogue[] = {
    {Code::BadRequest, "BAD_REQUEST", 400,
     "not a bare POST to a canonical path, or a body that is not the route's JSON"},
    {Code::Forbidden, "FORBIDDEN", 403,
     "not from the trusted gateway, or the peer address is not the device's"},
    {Code::NotFound, "NOT_FOUND", 404, "a path under a device prefix that names no route"},
    {Code::RateLimited, "CONNECT_RATE_LIMITED", 429, "the client's rate window is full"},
    {Code::APICapacity, "CONNECT_API_CAPACITY", 503, "every request slot is taken"},
    {Code::SessionRequired, "CONNECT_SESSION_REQUIRED", 401,
     "no valid session token for a route that needs one"},
    {Code::PayloadTooLarge, "CONNECT_PAYLOAD_TOO_LARGE", 413, "a body over 32 MiB"},
    {Code::EnrollmentInvalid, "CONNECT_ENROLLMENT_INVALID", 400,
     "a malformed enrollment or a bad signature"},
    {Code::AddressConflict, "CONNECT_ADDRESS_CONFLICT", 400,
     "every tunnel pool overlaps the device's networks"},
    {Code::GatewayNotReady, "CONNECT_GATEWAY_NOT_READY", 503,
     "the hub's gateway settings make no usable lease"},
    {Code::DeviceRevoked, "CONNECT_DEVICE_REVOKED", 403,
     "the device is revoked or its address has moved"},
    {Code::ChallengeInvalid, "CONNECT_CHALLENGE_INVALID", 403,
     "the challenge is unknown, used, expired or for another purpose"},
    {Code::ProofInvalid, "CONNECT_PROOF_INVALID", 403, "the signature over the challenge fails"},
    {Code::SessionCapacity, "CONNECT_SESSION_CAPACITY", 503, "the session store is full"},
    {Code::SampleInvalid, "CONNECT_SAMPLE_INVALID", 400, "a malformed telemetry sample"},
    {Code::RegistryUnavailable, "CONNECT_REGISTRY_UNAVAILABLE", 503,
     "the registry cannot be reached, or none is configured"},
    {Code::RegistryResponseInvalid, "CONNECT_REGISTRY_RESPONSE_INVALID", 503,
     "the registry answered something unreadable"},
    {Code::RegistryRejected, "CONNECT_REGISTRY_REJECTED", 400,
     "the registry refused a call without a code of its own"},
    {Code::SessionStoreUnavailable, "CONNECT_SESSION_STORE_UNAVAILABLE", 503,
     "a shared session store cannot be reached when a request needs a session"},
};

inline constexpr std::size_t kCodeCount = std::size(kCatalogue);

constexpr const CodeInfo& Info(Code c) { return kCatalogue[static_cast<std::size_t>(c)]; }
constexpr std::string_view Text(Code c) { return Info(c).text; }
constexpr int Status(Code c) { return Info(c).status; }

// The rows are in the enum's order, so Info is an index.
static_assert([] {
  for (std::size_t i = 0; i < kCodeCount; ++i) {
    if (static_cast<std::size_t>(kCatalogue[i].code) != i) return false;
  }
  return true;
}());
static_assert(static_cast<std::size_t>(Code::SessionStoreUnavailable) + 1 == kCodeCount);
// Every status is one a device API answer may carry, and no two codes share a
// text (the agent and the metrics find a code by its text).
static_assert([] {
  for (std::size_t i = 0; i < kCodeCount; ++i) {
    switch (kCatalogue[i].status) {
      case 400:
      case 401:
      case 403:
      case 404:
      case 413:
      case 429:
      case 503:
        break;
      default:
        return false;
    }
    if (kCatalogue[i].text.empty() || kCatalogue[i].when.empty()) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (kCatalogue[j].text == kCatalogue[i].text) return false;
    }
  }
  return true;
}());

// The codes as text, for errors that carry them (Error(codes::kX)).
namespace codes {

inline constexpr std::string_view kBadRequest = Text(Code::BadRequest);
inline constexpr std::string_view kRateLimited = Text(Code::RateLimited);
inline constexpr std::string_view kAPICapacity = Text(Code::APICapacity);
inline constexpr std::string_view kForbidden = Text(Code::Forbidden);
inline constexpr std::string_view kSessionRequired = Text(Code::SessionRequired);
inline constexpr std::string_view kPayloadTooLarge = Text(Code::PayloadTooLarge);
inline constexpr std::string_view kNotFound = Text(Code::NotFound);
inline constexpr std::string_view kEnrollmentInvalid = Text(Code::EnrollmentInvalid);
inline constexpr std::string_view kAddressConflict = Text(Code::AddressConflict);
inline constexpr std::string_view kGatewayNotReady = Text(Code::GatewayNotReady);
inline constexpr std::string_view kDeviceRevoked = Text(Code::DeviceRevoked);
inline constexpr std::string_view kChallengeInvalid = Text(Code::ChallengeInvalid);
inline constexpr std::string_view kProofInvalid = Text(Code::ProofInvalid);
inline constexpr std::string_view kSessionCapacity = Text(Code::SessionCapacity);
inline constexpr std::string_view kSampleInvalid = Text(Code::SampleInvalid);
inline constexpr std::string_view kSessionStoreUnavailable = Text(Code::SessionStoreUnavailable);
inline constexpr std::string_view kRegistryUnavailable = Text(Code::RegistryUnavailable);
inline constexpr std::string_view kRegistryResponseInvalid = Text(Code::RegistryResponseInvalid);
inline constexpr std::string_view kRegistryRejected = Text(Code::RegistryRejected);

}  // namespace codes
}  // namespace qx::devices
