// What the device benchmarks share: numbered test devices (device i is
// "dev-i" at a tunnel address of its own), signed session proofs, and the
// sample they relay.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/connecthub/deviceapi/device_api.h"
#include "internal/connectprotocol/protocol/protocol.h"
#include "internal/platform/base64/base64.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/json/json.h"

namespace qx::bench {

struct deviceID {
  std::string DeviceID;
};

}  // namespace qx::bench

template <>
struct qx::json::Fields<qx::bench::deviceID> {
  static constexpr auto list = std::tuple{field("device_id", &qx::bench::deviceID::DeviceID)};
};

namespace qx::bench {

// The tunnel address of device i.
inline std::string address(int i) {
  return "10.240." + std::to_string(i / 256) + "." + std::to_string(i % 256);
}

// The number of the device a registry input {"device_id":"dev-i"} names.
inline int deviceIndex(std::string_view input) {
  deviceID id;
  if (json::decode(input, id, json::Mode::Lenient) || !id.DeviceID.starts_with("dev-")) return 0;
  return std::stoi(id.DeviceID.substr(4));
}

// The registry's record of device i with public key key, as JSON text.
inline std::string record(int i, const crypto::Ed25519Key& key) {
  return R"({"id":"dev-)" + std::to_string(i) + R"(","public_key":")" +
         base64::encodeStd(key.publicKey) + R"(","address":")" + address(i) +
         R"(","exchange":"10.240.0.1","revoked":false})";
}

// A benchmark's set-up cannot go on after a failed step: say which and stop.
inline void mustSucceed(const Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "benchmark set-up: %s failed: %s\n", what, err.text().c_str());
    std::abort();
  }
}

// The body of a signed proof of a session challenge for device i that
// expires at expires.
inline std::string proofBody(const crypto::Ed25519Key& key, int i, Time expires) {
  protocol::Authentication a;
  a.Challenge = {"session", "dev-" + std::to_string(i), devices::randomToken(), expires};
  std::array<uint8_t, 64> sig;
  mustSucceed(crypto::ed25519Sign(key, protocol::SigningBytes(a.Challenge), sig), "signing");
  a.Signature = base64::encodeStd(sig);
  std::string body;
  mustSucceed(json::encode(a, body), "encoding");
  return body;
}

// 65536 miners with every member of a metric set, about 26 MiB of JSON.
inline std::string bigSample() {
  std::string s = R"({"sequence":1,"at":"2025-01-02T03:04:05.123+02:00","miners":[)";
  for (int i = 0; i < 65536; ++i) {
    if (i) s += ',';
    s += R"({"id":"miner-)" + std::to_string(i) + R"(","address":"10.1.)" +
         std::to_string(i / 256) + "." + std::to_string(i % 256) +
         R"(","model":"S19 <Pro>","firmware":"2024.11.3","serial":"SN)" +
         std::to_string(100000 + i) +
         R"(","mac":"02:00:00:00:00:01","serial_conflict":false,"power_watts":3250.50,)"
         R"("power_source":"psu","uptime_seconds":86400,"booted_at":"2025-01-01T03:04:05Z",)"
         R"("boot_time_precision_seconds":60,"mining_uptime_seconds":86000,"available":true,)"
         R"("hashrate_th":110.25,"temperature":71.5,"at":"2025-01-02T03:04:05.000Z","error":""})";
  }
  return s + "]}";
}

}  // namespace qx::bench
