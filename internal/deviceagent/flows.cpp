/*
 * Carries out the device's side of the hub API: it creates a device's state, signs enrollments and
 * challenges, and exchanges them for leases, sessions and acknowledgements. Requests go through
 * callHub, which unwraps the answer envelope, and call, which decodes its data. Restoring and
 * opening a session first fetch a challenge, check it and sign it. A lease from enroll or restore
 * must be in the state before openSession, and a session before sendSample. The state takes new
 * values only after the answer has passed its checks; a session the hub refuses is dropped.
 */
#include "internal/deviceagent/flows.h"

#include <array>

#include "internal/connectprotocol/protocol/codes.h"
#include "internal/connectprotocol/protocol/lease.h"
#include "internal/connectprotocol/protocol/routes.h"
#include "internal/connectprotocol/protocol/signing.h"
#include "internal/platform/base64/base64.h"
#include "internal/platform/crypto/random.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/json/json.h"

namespace qx::agent {
namespace {

// The hub's answer envelope: {"data":...} or {"error":{"code":"..."}}.
struct ErrorBody {
  std::string code;
};
struct Envelope {
  // Kept as raw JSON text because callHub does not know the type; call decodes it once the
  // envelope is known to hold no error.
  json::Raw data;
  std::optional<ErrorBody> error;
};

// The body of a challenge request.
struct ChallengeRequest {
  std::string DeviceID;
};

}  // namespace
}  // namespace qx::agent

// These specializations belong to a template in qx::json, so qx::agent is closed around them. They
// must come before the code below that encodes or decodes these types.
template <>
struct qx::json::Fields<qx::agent::ErrorBody> {
  static constexpr auto list = std::tuple{field("code", &qx::agent::ErrorBody::code)};
};
template <>
struct qx::json::Fields<qx::agent::Envelope> {
  static constexpr auto list = std::tuple{field("data", &qx::agent::Envelope::data),
                                          field("error", &qx::agent::Envelope::error)};
};
template <>
struct qx::json::Fields<qx::agent::ChallengeRequest> {
  static constexpr auto list =
      std::tuple{field("device_id", &qx::agent::ChallengeRequest::DeviceID)};
};

namespace qx::agent {

using devices::Path;
using devices::Route;

namespace {

template <class In>
Error encodeBody(const In& in, std::string& out) {
  if (Error err = json::encode(in, out)) return Error("cannot write the request: " + err.text());
  return {};
}

// Calls the hub and reads the answer's data as Out.
template <class Out>
Error call(HubClient& hub, std::string_view path, std::string_view body,
           std::initializer_list<Header> headers, std::string_view what, Out& out) {
  // An error from callHub is passed on unchanged, so a bare hub code reaches callers such as
  // sendSample that compare it.
  std::string data;
  if (Error err = callHub(hub, path, body, headers, data)) return err;
  // Decoded into a local first, so an answer that does not fit leaves out as it was.
  Out value;
  if (Error err = json::decode(data, value, json::Mode::Lenient))
    return Error("the hub's answer to " + std::string(path) + " is not " + std::string(what) +
                 ": " + err.text());
  out = std::move(value);
  return {};
}

Error keysOf(const State& state, DeviceKeys& keys) {
  if (Error err = decodeKeys(state.keys(), keys))
    return Error("the state's keys are unusable: " + err.text());
  return {};
}

// A lease is used only when it names this device and would be accepted by
// the hub's own validation.
Error checkLease(const State& state, const protocol::Lease& lease, std::string_view wantHash) {
  if (lease.Device.PublicKey != state.PublicKey ||
      lease.Device.AWGPublicKey != state.TunnelPublicKey)
    return Error("the hub's lease carries keys that are not this device's");
  // enroll passes the fingerprint of the snapshot it sent. restore sends no snapshot and passes an
  // empty hash, which skips this check.
  if (!wantHash.empty() && lease.SnapshotHash != wantHash)
    return Error("the hub's lease names another network snapshot than the one sent");
  if (protocol::Validate(lease)) return Error(kLeaseUnusable);
  return {};
}

// The gateway stand-in's headers name the device by its tunnel address.
Error peerAddress(const State& state, std::string& out) {
  if (!state.Lease || state.Lease->Device.Address.empty())
    return Error("the state holds no lease with a tunnel address; enroll or restore first");
  out = state.Lease->Device.Address;
  return {};
}

// The request names only the device, not the purpose: the path selects the kind of challenge, and
// purpose is what the answer is then held against.
Error challengeFor(HubClient& hub, const State& state, std::string_view path,
                   std::string_view purpose, std::initializer_list<Header> headers,
                   protocol::Authentication& out) {
  std::string body;
  if (Error err = encodeBody(ChallengeRequest{state.DeviceID}, body)) return err;
  protocol::Challenge c;
  if (Error err = call(hub, path, body, headers, "a challenge", c)) return err;
  // Sign only what was asked for: a challenge for another purpose or device
  // is not this device's to answer.
  if (c.Purpose != purpose || c.DeviceID != state.DeviceID)
    return Error("the hub's challenge is for " + c.Purpose + " of device " + c.DeviceID + ", not " +
                 std::string(purpose) + " of " + state.DeviceID);
  return signChallenge(state, c, out);
}

}  // namespace

// Tests the form only, not whether the code is a known one: "NOT_FOUND" passes, while "not found"
// and the empty text do not.
bool isCode(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

namespace {
// The sentence of callHub for an answer that carries no code.
constexpr std::string_view kAnswered = "the hub answered ";
// callHub writes its messages with these two pieces and failureKey takes them apart again, so both
// must keep using the same constants.
constexpr std::string_view kWithStatus = " with status ";
}  // namespace

// Reduces an error text to a short key, dropping details such as the path. The order matters: a
// hub code is returned as it is, then an answer without a code gives its status, then the two time
// limits give "timeout", and whatever is left counts as "transport".
std::string failureKey(std::string_view text) {
  if (isCode(text)) return std::string(text);
  if (text.starts_with(kAnswered)) {
    const auto at = text.find(kWithStatus);
    if (at != std::string_view::npos) {
      // For "... with status 502 and no error code" this holds "502 and no error code"; cutting at
      // the first space leaves "502", so the key is "status 502".
      const auto digits = text.substr(at + kWithStatus.size());
      return "status " + std::string(digits.substr(0, digits.find(' ')));
    }
  }
  if (text.find(kNoAnswerWithin) != std::string_view::npos ||
      text.find(kNotAcceptedWithin) != std::string_view::npos)
    return "timeout";
  return "transport";
}

Error newDeviceState(std::string_view deviceID, std::string_view name, std::string_view hub,
                     State& out) {
  DeviceKeys keys;
  if (Error err = generateDeviceKeys(keys)) return err;
  State s;
  s.Hub = std::string(hub);
  s.Name = std::string(name);
  s.setKeys(encodeKeys(keys));
  if (deviceID.empty()) {
    // The default id comes from the signing public key, so the same key gives the same id: "qd-"
    // and the first 20 of 64 hex digits, 23 characters in all.
    const std::string hex = crypto::sha256Hex(
        std::string_view(reinterpret_cast<const char*>(keys.signing.publicKey.data()),
                         keys.signing.publicKey.size()));
    s.DeviceID = "qd-" + hex.substr(0, 20);
  } else {
    s.DeviceID = std::string(deviceID);
  }
  std::array<uint8_t, 16> raw;
  if (Error err = crypto::randomBytes(raw)) return err;
  // The request id is stored in the state and buildEnrollment reads it from there, so enrolling
  // again from the same state sends the same id.
  s.RequestID = base64::encodeURL(raw);
  out = std::move(s);
  return {};
}

Error buildEnrollment(const State& state, std::string_view code,
                      const protocol::NetworkSnapshot& snapshot, protocol::Enrollment& out) {
  DeviceKeys keys;
  if (Error err = keysOf(state, keys)) return err;
  protocol::Enrollment e;
  e.DeviceID = state.DeviceID;
  e.RequestID = state.RequestID;
  e.Code = std::string(code);
  e.Name = state.Name;
  e.PublicKey = state.PublicKey;
  e.AWGPublicKey = state.TunnelPublicKey;
  e.Networks = snapshot;
  std::array<uint8_t, crypto::kEd25519SignatureSize> sig;
  // Signing comes after every other field is set, since the message covers them all except the
  // signature. protocol::Verify rebuilds the message with the same function, so key texts and name
  // must go out exactly as signed.
  if (Error err = crypto::ed25519Sign(keys.signing, protocol::SigningBytes(e), sig)) return err;
  e.Signature = base64::encodeStd(sig);
  out = std::move(e);
  return {};
}

Error signChallenge(const State& state, const protocol::Challenge& challenge,
                    protocol::Authentication& out) {
  DeviceKeys keys;
  if (Error err = keysOf(state, keys)) return err;
  std::array<uint8_t, crypto::kEd25519SignatureSize> sig;
  if (Error err = crypto::ed25519Sign(keys.signing, protocol::SigningBytes(challenge), sig))
    return err;
  // The challenge goes back whole beside its signature. Nothing is written to out until signing
  // has succeeded.
  out.Challenge = challenge;
  out.Signature = base64::encodeStd(sig);
  return {};
}

Error callHub(HubClient& hub, std::string_view path, std::string_view body,
              std::initializer_list<Header> headers, std::string& data) {
  Reply reply;
  if (Error err = hub.post(path, body, headers, reply)) return err;
  Envelope env;
  // A true result means that the body could not be decoded. The status then goes into the message,
  // where failureKey finds it.
  if (json::decode(reply.body, env, json::Mode::Lenient)) {
    std::string msg = std::string(kAnswered) + std::string(path) + std::string(kWithStatus) +
                      std::to_string(reply.status) + " and no JSON envelope";
    if (reply.status == 404)
      msg +=
          " (is --hub the hub's device listener, and does the hub run with a device "
          "configuration?)";
    return Error(msg);
  }
  // Looked at before the status, so a code in the envelope wins even with status 200. The error
  // text is the bare code, the form that isCode and sendSample expect.
  if (env.error && !env.error->code.empty()) return Error(env.error->code);
  if (reply.status != 200)
    return Error(std::string(kAnswered) + std::string(path) + std::string(kWithStatus) +
                 std::to_string(reply.status) + " and no error code");
  // Empty data becomes the JSON text null, so the decoder in call is never handed an empty string.
  data = env.data.text.empty() ? "null" : std::move(env.data.text);
  return {};
}

Error enroll(HubClient& hub, State& state, std::string_view code,
             const protocol::NetworkSnapshot& snapshot, protocol::Lease& out) {
  protocol::Enrollment e;
  if (Error err = buildEnrollment(state, code, snapshot, e)) return err;
  std::string body;
  if (Error err = encodeBody(e, body)) return err;
  protocol::Lease lease;
  if (Error err = call(hub, Path(Route::BootstrapEnroll), body, {}, "a lease", lease)) return err;
  // Computed from the snapshot at hand and not taken from the lease, so checkLease compares the
  // hub's claim with what was really sent.
  const std::string hash = protocol::Fingerprint(snapshot);
  if (Error err = checkLease(state, lease, hash)) return err;
  // From here on nothing can be refused, so a failed enrollment leaves the state untouched. The id
  // is the one in the lease, which replaces the id that was sent.
  state.DeviceID = lease.Device.ID;
  state.SnapshotHash = hash;
  state.Lease = lease;
  // The old session and sample count do not carry over to the new lease; sendSample refuses until
  // openSession has run again.
  state.Session.reset();
  state.Sequence = 0;
  out = std::move(lease);
  return {};
}

Error restore(HubClient& hub, State& state, protocol::Lease& out) {
  protocol::Authentication auth;
  if (Error err = challengeFor(hub, state, Path(Route::BootstrapChallenge), "restore", {}, auth))
    return err;
  std::string body;
  if (Error err = encodeBody(auth, body)) return err;
  protocol::Lease lease;
  if (Error err = call(hub, Path(Route::BootstrapRestore), body, {}, "a lease", lease)) return err;
  // checkLease compares keys but not the id, so a lease for another device id is refused here.
  if (lease.Device.ID != state.DeviceID)
    return Error("the hub restored device " + lease.Device.ID + ", not " + state.DeviceID);
  if (Error err = checkLease(state, lease, {})) return err;
  // Only the lease is replaced: session, sequence and snapshot hash stay as they were. It is
  // copied before the move below empties the local one.
  state.Lease = lease;
  out = std::move(lease);
  return {};
}

Error openSession(HubClient& hub, State& state, const Gateway& gateway, protocol::Session& out) {
  std::string peer;
  if (Error err = peerAddress(state, peer)) return err;
  // The list's backing array lives as long as headers does, so the challenge request and the
  // session request can both use it.
  const std::initializer_list<Header> headers = {{devices::kGatewayKeyHeader, gateway.key},
                                                 {devices::kPeerHeader, peer}};
  protocol::Authentication auth;
  if (Error err =
          challengeFor(hub, state, Path(Route::ExchangeChallenge), "session", headers, auth))
    return err;
  std::string body;
  if (Error err = encodeBody(auth, body)) return err;
  protocol::Session session;
  if (Error err = call(hub, Path(Route::ExchangeSession), body, headers, "a session", session))
    return err;
  // Checked before the session is stored, because sendSample builds its bearer header from this
  // token.
  if (session.Token.empty()) return Error("the hub's session carries no token");
  state.Session = session;
  out = std::move(session);
  return {};
}

Error sendSample(HubClient& hub, State& state, const Gateway& gateway,
                 const protocol::Telemetry& sample, protocol::Acknowledgement& out) {
  std::string peer;
  if (Error err = peerAddress(state, peer)) return err;
  // Answers without calling the hub, using the same code the hub gives for a refused session, so a
  // caller can treat both cases alike.
  if (!state.Session) return Error(devices::codes::kSessionRequired);
  const std::string bearer = "Bearer " + state.Session->Token;
  std::string body;
  if (Error err = encodeBody(sample, body)) return err;
  protocol::Acknowledgement ack;
  Error err = call(hub, Path(Route::ExchangeSample), body,
                   {{devices::kGatewayKeyHeader, gateway.key},
                    {devices::kPeerHeader, peer},
                    {"Authorization", bearer}},
                   "an acknowledgement", ack);
  // Must run before the error is returned: dropping the refused session makes the next sendSample
  // stop locally until openSession stores a new one. Other errors keep the session.
  if (err.text() == devices::codes::kSessionRequired) state.Session.reset();
  if (err) return err;
  // Advances only once the hub has acknowledged the sample; after a failed call the state still
  // holds the previous number.
  state.Sequence = sample.Sequence;
  out = ack;
  return {};
}

}  // namespace qx::agent
