// The agent's state file: everything one device must remember between runs.
//
// It holds the device's private keys, so it is written owner-only (0600) and
// refused when it is not: a state file that someone else can read, or that
// belongs to someone else, is reported and left alone rather than used. A
// save writes a new file beside the old one, syncs it and renames it over the
// old, so a crash leaves either the old state or the new one, never half of
// each. One state file serves one agent process at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/connectprotocol/protocol/records.h"
#include "internal/deviceagent/keys.h"
#include "internal/platform/core/error.h"
#include "internal/platform/json/fields.h"

namespace qx::agent {

struct State {
  std::string Hub;        // base URL of the hub's device listener
  std::string DeviceID;   // the id asked for at enrollment, then the registry's
  std::string RequestID;  // the enrollment request; reused when it is retried
  std::string Name;
  std::string SigningKey;  // Ed25519 seed, standard base64
  std::string PublicKey;   // Ed25519 public key, standard base64
  std::string TunnelPrivateKey;
  std::string TunnelPublicKey;
  std::optional<protocol::Lease> Lease;      // the last lease received
  std::string SnapshotHash;                  // fingerprint of the enrolled snapshot
  std::optional<protocol::Session> Session;  // the last session, until it fails
  uint64_t Sequence = 0;                     // the last telemetry sample acknowledged

  EncodedKeys keys() const { return {SigningKey, PublicKey, TunnelPrivateKey, TunnelPublicKey}; }
  void setKeys(const EncodedKeys& k) {
    SigningKey = k.signingSeed;
    PublicKey = k.signingPublic;
    TunnelPrivateKey = k.tunnelPrivate;
    TunnelPublicKey = k.tunnelPublic;
  }
};

// The largest state file read; a real one is a few kilobytes.
inline constexpr std::size_t kMaxStateBytes = 1 << 20;

// True when something exists at path (a dangling link counts).
bool stateExists(const std::string& path);

// Reads and checks the state at path. Errors are one-line texts for the
// operator that name the file and what to do.
Error loadState(const std::string& path, State& out);

// Replaces the state at path atomically with mode 0600.
Error saveState(const std::string& path, const State& state);

// Replaces the file at path with text, mode 0600, by writing a new file
// beside it and renaming it over the old: a crash leaves one or the other,
// never half of each. With sync, the new file and the rename reach the disk
// before it returns (otherwise they survive a crash of the process, not of
// the machine).
Error replaceFile(const std::string& path, std::string_view text, bool sync);

}  // namespace qx::agent

template <>
struct qx::json::Fields<qx::agent::State> {
  using S = qx::agent::State;
  static constexpr auto list = std::tuple{
      field("hub", &S::Hub),
      field("device_id", &S::DeviceID),
      field("request_id", &S::RequestID),
      field("name", &S::Name),
      field("signing_key", &S::SigningKey),
      field("public_key", &S::PublicKey),
      field("tunnel_private_key", &S::TunnelPrivateKey),
      field("tunnel_public_key", &S::TunnelPublicKey),
      field("lease", &S::Lease, Omit::Absent),
      field("snapshot_hash", &S::SnapshotHash, Omit::Empty),
      field("session", &S::Session, Omit::Absent),
      field("sequence", &S::Sequence),
  };
};
