// Miners whose readings drift from sample to sample the way a site's do:
// each miner's hash rate wanders around its model's nominal figure, its
// temperature follows its load (and the room) with some lag, and now and
// then one goes down, runs hot and throttles, reboots (uptime from zero, no
// hash rate for a while) or reports an error. Deterministic in its seed, so
// a run repeats.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "internal/connectprotocol/protocol/records.h"
#include "internal/platform/core/time.h"

namespace qx::agent {

class DriftingMiners {
 public:
  DriftingMiners(std::size_t count, uint64_t seed);

  // The readings at time at, interval after the previous ones.
  std::vector<protocol::Metric> next(Time at, std::chrono::seconds interval);

 private:
  enum class Condition { Normal, Down, Hot, Rebooting, Faulty };
  struct Miner {
    std::size_t model = 0;
    double load = 1.0;        // share of nominal hash rate
    double temperature = 60;  // degrees Celsius
    uint64_t uptime = 0;      // seconds
    Condition condition = Condition::Normal;
    int samplesLeft = 0;  // in this condition
  };

  std::mt19937_64 rng_;
  std::vector<Miner> miners_;
};

}  // namespace qx::agent
