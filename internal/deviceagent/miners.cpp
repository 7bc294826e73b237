/*
 * Supplies the miner readings of a telemetry sample, either decoded from a file or computed from
 * an index and a sequence number, and wraps them into a Telemetry. The computed readings keep no
 * state between calls, so workers may request them concurrently.
 */
#include "internal/deviceagent/miners.h"

#include <cmath>
#include <cstdio>

#include "internal/deviceagent/files.h"
#include "internal/platform/json/json.h"

namespace qx::agent {
namespace {

double cents(double v) { return std::round(v * 100) / 100; }

}  // namespace

Error readMinersFile(const std::string& path, std::vector<protocol::Metric>& out) {
  std::string text;
  // Caps the text at 32 MiB; the miner count can be checked only after decoding. out is assigned
  // last, so it stays unchanged on failure.
  if (Error err = readFile(path, 32u << 20, text)) return err;
  std::vector<protocol::Metric> miners;
  if (Error err = json::decode(text, miners, json::Mode::Strict))
    return Error(path + " is not a JSON array of miner readings: " + err.text());
  if (miners.size() > kMaxMiners)
    return Error(path + " lists " + std::to_string(miners.size()) +
                 " miners; a sample carries at most " + std::to_string(kMaxMiners));
  out = std::move(miners);
  return {};
}

std::vector<protocol::Metric> syntheticMiners(std::size_t n, uint64_t seq, Time at) {
  std::vector<protocol::Metric> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A cheap, repeatable wobble per miner and sample.
    const uint64_t h = (i + 1) * 2654435761u ^ (seq * 40503u);
    const double wobble = static_cast<double>(h % 1000) / 1000.0;  // 0 .. 0.999
    protocol::Metric m;
    char id[32];
    std::snprintf(id, sizeof id, "miner-%04zu", i + 1);
    m.ID = id;
    char addr[32];
    // Repeats after 1000 miners: i = 0 and i = 1000 both give 192.168.100.1. ID and serial still
    // tell them apart.
    std::snprintf(addr, sizeof addr, "192.168.%zu.%zu", 100 + (i / 250) % 4, 1 + i % 250);
    m.Address = addr;
    m.Model = i % 3 == 0 ? "QX-S19" : "QX-S21";
    m.Firmware = "2024.11.1";
    char serial[32];
    std::snprintf(serial, sizeof serial, "QX%08zu", 10000000 + i);
    m.Serial = serial;
    char mac[32];
    std::snprintf(mac, sizeof mac, "02:00:00:%02zx:%02zx:%02zx", (i >> 16) & 0xff, (i >> 8) & 0xff,
                  i & 0xff);
    m.MAC = mac;
    // First met at miner-0017, so a sample of 16 or fewer has none down.
    const bool down = i % 17 == 16;  // a few miners are always unavailable
    m.Available = !down;
    if (down) {
      m.Error = "connection refused";
    } else {
      m.PowerWatts = cents(3200 + wobble * 150);
      m.PowerSource = "psu";
      // Grows by 60 seconds per sequence number, whatever time at holds.
      m.UptimeSeconds = 86400 + seq * 60;
      m.MiningUptimeSeconds = 86000 + seq * 60;
      m.HashrateTH = cents(95 + wobble * 10);
      m.Temperature = cents(62 + wobble * 8);
    }
    m.At = at;
    out.push_back(std::move(m));
  }
  return out;
}

protocol::Telemetry makeSample(uint64_t sequence, Time at, std::vector<protocol::Metric> miners) {
  // The list is taken by value, so filling in times changes this copy, which then moves into the
  // sample.
  for (protocol::Metric& m : miners) {
    if (m.At.isZero()) m.At = at;
  }
  protocol::Telemetry t;
  t.Sequence = sequence;
  t.At = at;
  t.Miners = std::move(miners);
  return t;
}

}  // namespace qx::agent
