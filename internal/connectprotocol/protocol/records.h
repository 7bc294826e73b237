// The records that devices, the hub and the registry exchange. Plain values
// with public fields; each has exactly one field table, which fixes its JSON
// form (keys, order, omission) for the writer and both readers.
//
// Optional values are std::optional (absent is distinct from a present zero);
// lists are std::optional<std::vector<...>> so that an absent list (written
// null) stays distinct from a present empty one (written []). Devices sign
// bytes rebuilt from these records, so changing a table changes the protocol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/connectprotocol/inventory/route.h"
#include "internal/connectprotocol/inventory/rule.h"
#include "internal/platform/core/time.h"
#include "internal/platform/json/fields.h"

namespace qx::protocol {

// A device as the registry knows it.
struct Device {
  std::string ID;
  std::string Name;
  std::string SiteID;
  std::string SiteName;
  std::string EnterpriseID;
  std::string EnterpriseName;
  std::string PublicKey;     // Ed25519, standard base64 of 32 bytes
  std::string AWGPublicKey;  // tunnel key, standard base64 of 32 bytes
  std::string Address;       // tunnel address, IPv4, inside one of the pools
  std::string Exchange;      // that pool's network address plus one
  bool Revoked = false;

  friend bool operator==(const Device&, const Device&) = default;
};

// The networks a device already uses.
struct NetworkSnapshot {
  std::optional<std::vector<std::string>> Addresses;  // prefix texts
  std::optional<std::vector<routing::Route>> Routes;
  std::optional<std::vector<routing::Rule>> Rules;
  std::optional<std::vector<std::string>> Configured;  // prefix texts

  friend bool operator==(const NetworkSnapshot&, const NetworkSnapshot&) = default;
};

// The body of an enrollment request.
struct Enrollment {
  std::string DeviceID;
  std::string RequestID;
  std::string Code;  // one-time code; only its digest is signed
  std::string Name;
  std::string PublicKey;
  std::string AWGPublicKey;
  NetworkSnapshot Networks;
  std::string Signature;  // standard base64 of the Ed25519 signature

  friend bool operator==(const Enrollment&, const Enrollment&) = default;
};

// A one-time challenge a device signs to prove it holds its key.
struct Challenge {
  std::string Purpose;  // "restore" or "session"
  std::string DeviceID;
  std::string Nonce;
  Time Expires;

  friend bool operator==(const Challenge&, const Challenge&) = default;
};

// A signed challenge, sent back by the device.
struct Authentication {
  protocol::Challenge Challenge;
  std::string Signature;

  friend bool operator==(const Authentication&, const Authentication&) = default;
};

struct Session {
  std::string Token;
  Time Expires;

  friend bool operator==(const Session&, const Session&) = default;
};

// What an enrolled or restored device needs to connect.
struct Lease {
  protocol::Device Device;
  std::string GatewayKey;
  std::string Endpoint;  // "host:port" of the gateway
  int64_t APIPort = 0;
  std::string SnapshotHash;

  friend bool operator==(const Lease&, const Lease&) = default;
};

// One miner's reading; relayed to the registry, never interpreted.
struct Metric {
  std::string ID;
  std::string Address;
  std::string Model;
  std::string Firmware;
  std::string Serial;
  std::string MAC;
  bool SerialConflict = false;
  std::optional<double> PowerWatts;
  std::string PowerSource;
  std::optional<uint64_t> UptimeSeconds;
  std::optional<Time> BootedAt;
  uint32_t BootTimePrecisionSeconds = 0;
  std::optional<uint64_t> MiningUptimeSeconds;
  bool Available = false;
  std::optional<double> HashrateTH;
  std::optional<double> Temperature;
  Time At;
  std::string Error;

  friend bool operator==(const Metric&, const Metric&) = default;
};

// The most miners a sample may report.
inline constexpr std::size_t kMaxMiners = 65536;

// A telemetry sample.
struct Telemetry {
  uint64_t Sequence = 0;
  Time At;
  std::optional<std::vector<Metric>> Miners;

  friend bool operator==(const Telemetry&, const Telemetry&) = default;
};

// The registry's answer to a relayed sample.
struct Acknowledgement {
  uint64_t Sequence = 0;

  friend bool operator==(const Acknowledgement&, const Acknowledgement&) = default;
};

}  // namespace qx::protocol

namespace qx::json {

template <>
struct Fields<protocol::Device> {
  using R = protocol::Device;
  static constexpr auto list = std::tuple{
      field("id", &R::ID),
      field("name", &R::Name),
      field("site_id", &R::SiteID),
      field("site_name", &R::SiteName),
      field("enterprise_id", &R::EnterpriseID),
      field("enterprise_name", &R::EnterpriseName),
      field("public_key", &R::PublicKey),
      field("awg_public_key", &R::AWGPublicKey),
      field("address", &R::Address),
      field("exchange", &R::Exchange),
      field("revoked", &R::Revoked),
  };
};

template <>
struct Fields<protocol::NetworkSnapshot> {
  using R = protocol::NetworkSnapshot;
  static constexpr auto list = std::tuple{
      field("addresses", &R::Addresses),
      field("routes", &R::Routes),
      field("rules", &R::Rules),
      field("configured", &R::Configured),
  };
};

template <>
struct Fields<protocol::Enrollment> {
  using R = protocol::Enrollment;
  static constexpr auto list = std::tuple{
      field("device_id", &R::DeviceID),
      field("request_id", &R::RequestID),
      field("code", &R::Code),
      field("name", &R::Name),
      field("public_key", &R::PublicKey),
      field("awg_public_key", &R::AWGPublicKey),
      field("networks", &R::Networks),
      field("signature", &R::Signature),
  };
};

template <>
struct Fields<protocol::Challenge> {
  using R = protocol::Challenge;
  static constexpr auto list = std::tuple{
      field("purpose", &R::Purpose),
      field("device_id", &R::DeviceID),
      field("nonce", &R::Nonce),
      field("expires", &R::Expires),
  };
};

template <>
struct Fields<protocol::Authentication> {
  using R = protocol::Authentication;
  static constexpr auto list = std::tuple{
      field("challenge", &R::Challenge),
      field("signature", &R::Signature),
  };
};

template <>
struct Fields<protocol::Session> {
  using R = protocol::Session;
  static constexpr auto list = std::tuple{
      field("token", &R::Token),
      field("expires", &R::Expires),
  };
};

template <>
struct Fields<protocol::Lease> {
  using R = protocol::Lease;
  static constexpr auto list = std::tuple{
      field("device", &R::Device),
      field("gateway_key", &R::GatewayKey),
      field("endpoint", &R::Endpoint),
      field("api_port", &R::APIPort),
      field("snapshot_hash", &R::SnapshotHash),
  };
};

template <>
struct Fields<protocol::Metric> {
  using R = protocol::Metric;
  static constexpr auto list = std::tuple{
      field("id", &R::ID),
      field("address", &R::Address),
      field("model", &R::Model, Omit::Empty),
      field("firmware", &R::Firmware, Omit::Empty),
      field("serial", &R::Serial, Omit::Empty),
      field("mac", &R::MAC, Omit::Empty),
      field("serial_conflict", &R::SerialConflict, Omit::False),
      field("power_watts", &R::PowerWatts, Omit::Absent),
      field("power_source", &R::PowerSource, Omit::Empty),
      field("uptime_seconds", &R::UptimeSeconds, Omit::Absent),
      field("booted_at", &R::BootedAt, Omit::Absent),
      field("boot_time_precision_seconds", &R::BootTimePrecisionSeconds, Omit::Zero),
      field("mining_uptime_seconds", &R::MiningUptimeSeconds, Omit::Absent),
      field("available", &R::Available),
      field("hashrate_th", &R::HashrateTH, Omit::Absent),
      field("temperature", &R::Temperature, Omit::Absent),
      field("at", &R::At),
      field("error", &R::Error, Omit::Empty),
  };
};

template <>
struct Fields<protocol::Telemetry> {
  using R = protocol::Telemetry;
  static constexpr auto list = std::tuple{
      field("sequence", &R::Sequence),
      field("at", &R::At),
      field("miners", &R::Miners).atMost(protocol::kMaxMiners),
  };
};

template <>
struct Fields<protocol::Acknowledgement> {
  using R = protocol::Acknowledgement;
  static constexpr auto list = std::tuple{
      field("sequence", &R::Sequence),
  };
};

}  // namespace qx::json
