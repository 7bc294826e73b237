/*
 * Publishes the fleet's figures as gauges without running a query when they are collected. A
 * background thread reads the figures into a copy guarded by the mutex, and the gauge callbacks
 * answer from that copy. The destructor stops the thread and waits for it.
 */
#include "internal/registry/fleet_gauges.h"

#include <string>

namespace qx::registry {

FleetGauges::FleetGauges(Store& store, metrics::MetricSet& set, FleetGaugeOptions options)
    : store_(store), options_(std::move(options)) {
  for (size_t i = 0; i < std::size(kDeviceStatuses); ++i) {
    set.gaugeFunc("quorix_registry_fleet_devices", "Devices by status.",
                  {{"status", statusName(kDeviceStatuses[i])}}, [this, i] {
                    // The label and the figure share the index i, so the figures' array must keep
                    // the order of kDeviceStatuses.
                    return read([i](const FleetFigures& f) { return f.fleet.devices[i]; });
                  });
  }
  for (size_t i = 0; i < std::size(kMinerStatuses); ++i) {
    set.gaugeFunc("quorix_registry_fleet_miners", "Miners of the devices by status.",
                  {{"status", statusName(kMinerStatuses[i])}}, [this, i] {
                    return read([i](const FleetFigures& f) { return f.fleet.miners[i]; });
                  });
  }
  for (size_t i = 0; i < std::size(kIncidentKinds); ++i) {
    set.gaugeFunc("quorix_registry_incidents_open", "Open incidents by kind.",
                  {{"kind", kIncidentKinds[i]}}, [this, i] {
                    return read([i](const FleetFigures& f) { return f.fleet.openIncidents[i]; });
                  });
  }
  set.gaugeFunc("quorix_registry_fleet_hashrate_terahashes",
                "Hash rate of the online devices' newest samples, in TH/s.", {},
                [this] { return read([](const FleetFigures& f) { return f.fleet.hashrateTH; }); });
  set.gaugeFunc("quorix_registry_fleet_power_watts",
                "Power drawn by the online devices' miners, by their newest samples.", {},
                [this] { return read([](const FleetFigures& f) { return f.fleet.powerW; }); });
  set.gaugeFunc(
      "quorix_registry_incident_webhook_backlog", "Incident notifications waiting for the webhook.",
      {}, [this] {
        return read([](const FleetFigures& f) { return static_cast<double>(f.outboxBacklog); });
      });
  set.gaugeFunc("quorix_registry_fleet_refreshed_timestamp_seconds",
                "When the fleet figures were last read from the database, in Unix seconds.", {},
                [this]() -> std::optional<double> {
                  std::lock_guard lock(mu_);
                  if (!figures_) return std::nullopt;
                  return refreshed_;
                });
  // Started last, when the members that loop() uses are already built.
  thread_ = std::thread([this] { loop(); });
}

FleetGauges::~FleetGauges() {
  {
    // Set under the mutex so that loop() can't miss the wake-up between testing stop_ and going to
    // sleep.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

// Calls pick with the mutex held, so pick must be brief and must not call read() again.
std::optional<double> FleetGauges::read(const std::function<double(const FleetFigures&)>& pick) {
  std::lock_guard lock(mu_);
  if (!figures_) return std::nullopt;
  return pick(*figures_);
}

void FleetGauges::loop() {
  std::unique_lock lock(mu_);
  // Reads before the first wait; a stop during a reading takes effect once that reading ends.
  do {
    // Released during the database read so that gauge callbacks don't wait for it.
    lock.unlock();
    const Time now = options_.now ? options_.now() : Time::now();
    FleetFigures f;
    // A failure is logged by the store; the last figures stay.
    const bool ok = store_.fleetFigures(now, options_.status, f).ok();
    lock.lock();
    if (ok) {
      figures_ = f;
      // Taken before the read began: 100 s and 500000000 ns give 100.5.
      refreshed_ = static_cast<double>(now.unixSeconds()) + now.nanos() / 1e9;
    }
  } while (!cv_.wait_for(lock, options_.every, [this] { return stop_; }));
}

}  // namespace qx::registry
