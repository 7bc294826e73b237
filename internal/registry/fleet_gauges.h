// The fleet's gauges on the registry's metrics listener, read from the
// database on a timer (fleet_figures.h):
//
//   quorix_registry_fleet_devices{status}          devices by status
//   quorix_registry_fleet_miners{status}           miners by status
//   quorix_registry_incidents_open{kind}           open incidents by kind
//   quorix_registry_fleet_hashrate_terahashes      hash rate of online devices, TH/s
//   quorix_registry_fleet_power_watts              power of online devices
//   quorix_registry_incident_webhook_backlog       notifications waiting
//   quorix_registry_fleet_refreshed_timestamp_seconds  when the figures were read
//
// Every registry process on a database reads the same figures, so alert
// rules take the max across processes. Until the first reading succeeds
// the series are absent; afterwards a failed reading keeps the last figures
// (their timestamp tells how old they are).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/platform/metrics/metric_set.h"
#include "internal/registry/store.h"

namespace qx::registry {

struct FleetGaugeOptions {
  StatusOptions status;
  std::chrono::milliseconds every{15000};
  // The clock; empty means Time::now.
  std::function<Time()> now;
};

class FleetGauges {
 public:
  // Registers the series in set (which must outlive this object) and
  // starts reading, the first time at once.
  FleetGauges(Store& store, metrics::MetricSet& set, FleetGaugeOptions options);
  ~FleetGauges();
  FleetGauges(const FleetGauges&) = delete;
  FleetGauges& operator=(const FleetGauges&) = delete;

 private:
  void loop();
  // The figure pick reads, once there are figures.
  std::optional<double> read(const std::function<double(const FleetFigures&)>& pick);

  Store& store_;
  const FleetGaugeOptions options_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool stop_ = false;
  std::optional<FleetFigures> figures_;
  double refreshed_ = 0;  // Unix seconds
  std::thread thread_;
};

}  // namespace qx::registry
