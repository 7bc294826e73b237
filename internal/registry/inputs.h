// The inputs of the registry's actions as the hub writes them. Members are
// declared in ascending order of their keys, the order in which the hub's
// writer puts them, so a test writing these records sends the same bytes.
// "challenge" and "consume" take a protocol Challenge as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/connectprotocol/protocol/records.h"
#include "internal/platform/json/fields.h"

namespace qx::registry {

// "device"
struct DeviceInput {
  std::string DeviceID;
};

// "enroll"
struct EnrollInput {
  std::string AWGPublicKey;
  std::string Code;
  std::string DeviceID;
  std::string Name;
  std::vector<int64_t> Pools;  // indices into the pool list, in order of preference
  std::string PublicKey;
  std::string RequestID;
};

// "sample"
struct SampleInput {
  std::string DeviceID;
  std::optional<protocol::Telemetry> Sample;
};

// "peers"
struct PeersInput {};

}  // namespace qx::registry

template <>
struct qx::json::Fields<qx::registry::DeviceInput> {
  static constexpr auto list = std::tuple{field("device_id", &qx::registry::DeviceInput::DeviceID)};
};

template <>
struct qx::json::Fields<qx::registry::EnrollInput> {
  using E = qx::registry::EnrollInput;
  static constexpr auto list = std::tuple{field("awg_public_key", &E::AWGPublicKey),
                                          field("code", &E::Code),
                                          field("device_id", &E::DeviceID),
                                          field("name", &E::Name),
                                          field("pools", &E::Pools),
                                          field("public_key", &E::PublicKey),
                                          field("request_id", &E::RequestID)};
};

template <>
struct qx::json::Fields<qx::registry::SampleInput> {
  static constexpr auto list = std::tuple{field("device_id", &qx::registry::SampleInput::DeviceID),
                                          field("sample", &qx::registry::SampleInput::Sample)};
};

template <>
struct qx::json::Fields<qx::registry::PeersInput> {
  static constexpr std::tuple<> list{};
};
