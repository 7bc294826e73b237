// A sample as a device sends it, for the registry benches: n miners whose
// readings drift from miner to miner and with the sequence number, one in
// seventeen down with a read error.
#pragma once

#include <cstdint>
#include <string>

#include "internal/connectprotocol/protocol/records.h"

namespace qx::bench {

inline protocol::Telemetry driftingSample(uint64_t seq, int n, const Time& at) {
  protocol::Telemetry t;
  t.Sequence = seq;
  t.At = at;
  t.Miners.emplace();
  for (int i = 0; i < n; ++i) {
    const double wobble =
        static_cast<double>(((static_cast<uint64_t>(i) + 1) * 2654435761u ^ (seq * 40503u)) %
                            1000) /
        1000.0;
    protocol::Metric m;
    m.ID = "miner-" + std::to_string(i);
    m.Address = "192.168.1." + std::to_string(i % 250);
    m.Serial = "QX" + std::to_string(10000000 + i);
    m.MAC = "02:00:00:00:" + std::to_string(i / 100) + ":" + std::to_string(i % 100);
    m.Model = "QX-S19";
    m.Firmware = "2024.11.1";
    m.PowerWatts = 3200 + wobble * 150;
    m.PowerSource = "psu";
    m.UptimeSeconds = 86400 + seq * 60;
    m.Available = i % 17 != 16;
    if (m.Available) {
      m.HashrateTH = 95 + wobble * 10;
      m.Temperature = 62 + wobble * 8;
    } else {
      m.Error = "connection refused";
    }
    m.At = t.At;
    t.Miners->push_back(std::move(m));
  }
  return t;
}

}  // namespace qx::bench
