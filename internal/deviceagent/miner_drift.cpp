/*
 * Simulates miners whose state carries over from one call to the next. Each call moves every miner
 * through its condition, then load, then temperature and uptime, and turns the result into a
 * Metric. All randomness comes from one generator shared by the miners, so the order and number of
 * draws are part of what a seed reproduces; an added draw shifts every later reading.
 */
#include "internal/deviceagent/miner_drift.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qx::agent {
namespace {

struct Model {
  const char* name;
  double hashTH;  // nominal
  double watts;   // at nominal
};
constexpr Model kModels[] = {
    {"QX-S19", 95, 3250}, {"QX-S19 Pro", 110, 3250}, {"QX-S21", 200, 3500}};

double cents(double v) { return std::round(v * 100) / 100; }

// The chance per sample that a normal miner leaves its normal condition.
constexpr double kTrouble = 0.002;

}  // namespace

DriftingMiners::DriftingMiners(std::size_t count, uint64_t seed) : rng_(seed), miners_(count) {
  std::uniform_int_distribution<uint64_t> uptime(3600, 30 * 86400);
  for (std::size_t i = 0; i < count; ++i) {
    // 7 leaves remainder 1 when divided by 3, so neighbouring miners cycle through the three
    // models, and the seed shifts the starting point.
    miners_[i].model = (i * 7 + seed) % std::size(kModels);
    miners_[i].uptime = uptime(rng_);
    miners_[i].temperature = 55 + static_cast<double>(i % 10);
  }
}

std::vector<protocol::Metric> DriftingMiners::next(Time at, std::chrono::seconds interval) {
  std::uniform_real_distribution<double> unit(0, 1);
  std::normal_distribution<double> wobble(0, 0.01);
  std::vector<protocol::Metric> out;
  out.reserve(miners_.size());
  const auto step = static_cast<uint64_t>(interval.count());
  for (std::size_t i = 0; i < miners_.size(); ++i) {
    Miner& m = miners_[i];
    const Model& model = kModels[m.model];
    // Conditions come and go.
    if (m.condition == Condition::Normal && unit(rng_) < kTrouble) {
      // One draw split by share: 30% down, 30% hot, 25% rebooting and 15% faulty.
      const double pick = unit(rng_);
      m.condition = pick < 0.3    ? Condition::Down
                    : pick < 0.6  ? Condition::Hot
                    : pick < 0.85 ? Condition::Rebooting
                                  : Condition::Faulty;
      // Gives 2 to 11, counting the sample that starts the condition. With 2, this reading and the
      // next are abnormal and the third is normal again.
      m.samplesLeft = 2 + static_cast<int>(unit(rng_) * 10);
      if (m.condition == Condition::Rebooting) m.uptime = 0;
    } else if (m.condition != Condition::Normal && --m.samplesLeft <= 0) {
      m.condition = Condition::Normal;
    }
    // Load wanders around nominal; a hot miner throttles, a rebooting one
    // climbs back from nothing.
    double target = 1.0;
    if (m.condition == Condition::Hot) target = 0.7;
    if (m.condition == Condition::Rebooting) target = 0.0;
    // Halves the distance to the target each sample, apart from the wobble: a rebooting miner goes
    // from 1.0 to 0.5 to 0.25.
    m.load = std::clamp(m.load + (target - m.load) * 0.5 + wobble(rng_), 0.0, 1.1);
    // Temperature follows load with lag; a hot one runs well above it.
    const double goal = 45 + 25 * m.load + (m.condition == Condition::Hot ? 25 : 0);
    // Closes 30% of the gap each sample: from 60 towards 70 gives about 63. The goal is 70 at full
    // load and 87.5 for a hot miner at load 0.7.
    m.temperature += (goal - m.temperature) * 0.3 + wobble(rng_) * 20;
    m.uptime += step;

    protocol::Metric r;
    char text[48];
    std::snprintf(text, sizeof text, "miner-%04zu", i + 1);
    r.ID = text;
    std::snprintf(text, sizeof text, "192.168.%zu.%zu", 100 + (i / 250) % 4, 1 + i % 250);
    r.Address = text;
    r.Model = model.name;
    r.Firmware = "2024.11.1";
    std::snprintf(text, sizeof text, "QX%08zu", 10000000 + i);
    r.Serial = text;
    std::snprintf(text, sizeof text, "02:00:00:%02zx:%02zx:%02zx", (i >> 16) & 0xff,
                  (i >> 8) & 0xff, i & 0xff);
    r.MAC = text;
    r.At = at;
    r.Available = m.condition != Condition::Down;
    // A down miner reports identity and error but no readings. Its load, temperature and uptime
    // have still advanced above.
    if (m.condition == Condition::Down) {
      r.Error = "connection refused";
      out.push_back(std::move(r));
      continue;
    }
    if (m.condition == Condition::Faulty) r.Error = "chain 2: no chips found";
    r.HashrateTH = cents(model.hashTH * m.load);
    r.Temperature = cents(m.temperature);
    // 150 W is drawn even at zero load. A QX-S21 at load 0.7 gives 150 + 3350 * 0.7 = 2495 W.
    r.PowerWatts = cents(150 + (model.watts - 150) * m.load);
    r.PowerSource = "psu";
    r.UptimeSeconds = m.uptime;
    r.MiningUptimeSeconds = m.condition == Condition::Rebooting ? 0 : m.uptime;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace qx::agent
