// What the device API counts when metrics are on. The device API holds one
// DeviceMetrics, or none: every hook is then a null test and nothing else.
//
//   quorix_hub_device_request_duration_seconds{route}  admission to answer
//   quorix_hub_device_refusals_total{code}             error envelopes sent
//   quorix_hub_samples_relayed_total                   samples the registry took
//   quorix_hub_sample_miners_total                     miners in those samples
//
// A route is the label of one of the device routes (routes.h) or "other"; a code one of the
// device API's catalogue or "other" (a code only the registry knows), so no
// label grows with what clients send.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "internal/connectprotocol/protocol/codes.h"
#include "internal/connectprotocol/protocol/routes.h"
#include "internal/platform/metrics/metric_set.h"

namespace qx::devices {

class DeviceAPI;

class DeviceMetrics {
 public:
  // Registers the series in set, which must outlive this object.
  explicit DeviceMetrics(metrics::MetricSet& set);

  // A device request for route (null: a path that names none) took d from
  // admission to its answer.
  void served(const RouteInfo* route, std::chrono::nanoseconds d) const noexcept;
  // A refusal with this code was answered.
  void refused(std::string_view code) const noexcept;
  // The registry acknowledged a sample with this many miners.
  void relayed(std::size_t miners) const noexcept;

 private:
  static constexpr std::size_t kRouteSeries = kRouteCount + 1;  // the routes, then "other"
  static constexpr std::size_t kCodeSeries = kCodeCount + 1;    // the catalogue, then "other"
  std::array<metrics::Histogram*, kRouteSeries> routes_;
  std::array<metrics::Counter*, kCodeSeries> refusals_;
  metrics::Counter* samples_;
  metrics::Counter* miners_;
};

// Times one device request: served() when it goes out of scope. Does nothing
// without metrics (not even reading the clock).
class requestTimer {
 public:
  requestTimer(const DeviceMetrics* m, const RouteInfo* route) noexcept
      : m_(m),
        route_(route),
        start_(m ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{}) {}
  ~requestTimer() {
    if (m_) m_->served(route_, std::chrono::steady_clock::now() - start_);
  }
  requestTimer(const requestTimer&) = delete;
  requestTimer& operator=(const requestTimer&) = delete;

 private:
  const DeviceMetrics* m_;
  const RouteInfo* route_;
  std::chrono::steady_clock::time_point start_;
};

// The state the device API holds, read at each scrape: sessions, rate
// windows and slots in use (where each is read: kStateGauges in
// device_metrics.cpp). api is held weakly: once it is gone the series are
// left out.
void addDeviceStateMetrics(metrics::MetricSet& set, const std::weak_ptr<DeviceAPI>& api);

}  // namespace qx::devices
