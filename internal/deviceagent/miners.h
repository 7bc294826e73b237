// The miners a telemetry sample reports: read from a JSON file, or made up
// for trials and load runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/connectprotocol/protocol/records.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/time.h"

namespace qx::agent {

// The largest sequence number the hub accepts.
inline constexpr uint64_t kMaxSequence = 2147483647;
// The most miners one sample may carry.
inline constexpr std::size_t kMaxMiners = 65536;

// Reads a JSON array of miner readings (the Metric form), strictly, so a
// misspelt key is reported rather than dropped. At most kMaxMiners.
Error readMinersFile(const std::string& path, std::vector<protocol::Metric>& out);

// n plausible readings, deterministic in (n, seq) so that runs repeat: ids
// "miner-0001"..., addresses in 192.168.100.0/22, hash rates, temperatures
// and power that vary a little from sample to sample.
std::vector<protocol::Metric> syntheticMiners(std::size_t n, uint64_t seq, Time at);

// The sample with the given sequence and reading time. Readings whose own
// time is unset take the sample's time.
protocol::Telemetry makeSample(uint64_t sequence, Time at, std::vector<protocol::Metric> miners);

}  // namespace qx::agent
