// The sample both device benchmarks relay: 65536 miners with every member of
// a metric set, about 26 MiB of JSON.
#pragma once

#include <string>

namespace qx::bench {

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
