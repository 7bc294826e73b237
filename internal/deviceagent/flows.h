// What a device says to the hub, phase by phase: enrol, restore a lease,
// open a session, send telemetry. Every message is built from the protocol's
// own records and signed over the protocol's own signing bytes, so the hub
// rebuilds exactly what the device signed.
//
// Each flow reads and updates a State in memory; saving it is the caller's
// business. A refusal by the hub comes back as an Error whose text is the
// hub's code ("CONNECT_DEVICE_REVOKED"); anything else (no answer, an answer
// that is not the hub's) is an Error with a sentence for the operator.
//
// The exchange routes are reached only through the trusted gateway. For
// local runs the agent stands in for it: Gateway carries the shared gateway
// key, and the agent names its own tunnel address (the lease's address) in
// X-Quorix-Peer. The hub accepts this only from its configured gateway
// source address, so the stand-in works only where the gateway would run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/connectprotocol/protocol/records.h"
#include "internal/deviceagent/hub_client.h"
#include "internal/deviceagent/keys.h"
#include "internal/deviceagent/state.h"
#include "internal/platform/core/error.h"

namespace qx::agent {

// Code the agent itself gives a lease it will not use.
inline constexpr std::string_view kLeaseUnusable = "CONNECT_LEASE_INVALID";

// True when text is a refusal code (upper-case letters, digits and "_")
// rather than a sentence.
bool isCode(std::string_view text);

// How a failed request is counted in the reports: the refusal code; "status N"
// for an answer with a status but no code (outside the hub's catalogue);
// "timeout" when the hub took a connection or a request and did not answer in
// time (a hang, to a person reading the report); else "transport" (no
// connection, a reset).
std::string failureKey(std::string_view errorText);

// Fresh keys and identifiers for a device that is about to enrol. The device
// id is "qd-" and 20 hex digits of the SHA-256 of the signing public key
// unless deviceID is given; the request id is random.
Error newDeviceState(std::string_view deviceID, std::string_view name, std::string_view hub,
                     State& out);

// The signed enrollment for state's keys and ids.
Error buildEnrollment(const State& state, std::string_view code,
                      const protocol::NetworkSnapshot& snapshot, protocol::Enrollment& out);

// The signed answer to a challenge.
Error signChallenge(const State& state, const protocol::Challenge& challenge,
                    protocol::Authentication& out);

// POSTs body (JSON) and reads the hub's envelope: on 200 the exact JSON text
// of its data; otherwise the error code it carries.
Error callHub(HubClient& hub, std::string_view path, std::string_view body,
              std::initializer_list<Header> headers, std::string& data);

// Enrols and, on success, stores the lease, the registry's device id and the
// snapshot's fingerprint in state (dropping any session and sequence). The
// lease is checked first: it must carry this device's keys and snapshot
// fingerprint and pass lease validation.
Error enroll(HubClient& hub, State& state, std::string_view code,
             const protocol::NetworkSnapshot& snapshot, protocol::Lease& out);

// Challenge and restore on the bootstrap routes; stores the fresh lease.
Error restore(HubClient& hub, State& state, protocol::Lease& out);

// The local gateway stand-in's credentials.
struct Gateway {
  std::string key;
};

// Challenge and session on the exchange routes; stores the session.
Error openSession(HubClient& hub, State& state, const Gateway& gateway, protocol::Session& out);

// Sends one sample with state's session. On success state's sequence
// becomes the sample's. A refused token (CONNECT_SESSION_REQUIRED) is
// dropped from state, since the hub will never take it again.
Error sendSample(HubClient& hub, State& state, const Gateway& gateway,
                 const protocol::Telemetry& sample, protocol::Acknowledgement& out);

}  // namespace qx::agent
