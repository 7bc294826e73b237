#include "internal/connecthub/deviceapi/device_metrics.h"

#include "internal/connecthub/deviceapi/device_api.h"
#include "internal/connectprotocol/protocol/codes.h"

namespace qx::devices {

namespace {

// The request duration series' labels: the routes' in their order, then
// "other".
constexpr auto kRouteNames = [] {
  std::array<std::string_view, kRouteCount + 1> names{};
  for (std::size_t i = 0; i < kRouteCount; ++i) names[i] = kRoutes[i].label;
  names[kRouteCount] = "other";
  return names;
}();

// The refusal counters' labels: the catalogue in its order, then "other".
constexpr auto kCodeNames = [] {
  std::array<std::string_view, kCodeCount + 1> names{};
  for (std::size_t i = 0; i < kCodeCount; ++i) names[i] = kCatalogue[i].text;
  names[kCodeCount] = "other";
  return names;
}();

// The sources of the state gauges: the one place that says where each is
// read. Sessions and rate windows are read only from stores in this process:
// a scrape never waits on a shared store, whose series are then left out.
// A count known without waiting as a gauge's value; none for a store
// elsewhere.
std::optional<double> gaugeValue(std::optional<std::size_t> n) {
  return n ? std::optional<double>(static_cast<double>(*n)) : std::nullopt;
}
std::optional<double> sessionsHeld(DeviceAPI& api) { return gaugeValue(api.sessionsHeldNow()); }
std::optional<double> windowsHeld(DeviceAPI& api) { return gaugeValue(api.windowsHeldNow()); }
std::optional<double> slotsTaken(DeviceAPI& api) { return api.slotsInUse(); }

struct StateGauge {
  std::string_view name, help;
  std::optional<double> (*read)(DeviceAPI&);
};
constexpr StateGauge kStateGauges[] = {
    {"quorix_hub_sessions", "Live device sessions this hub holds.", sessionsHeld},
    {"quorix_hub_rate_windows", "Client rate windows this hub holds.", windowsHeld},
    {"quorix_hub_slots_in_use", "Device request slots taken, of 16.", slotsTaken},
};

}  // namespace

DeviceMetrics::DeviceMetrics(metrics::MetricSet& r) {
  static_assert(kRouteNames.size() == kRouteSeries && kCodeNames.size() == kCodeSeries);
  for (std::size_t i = 0; i < kRouteSeries; ++i) {
    routes_[i] = &r.histogram("quorix_hub_device_request_duration_seconds",
                              "Device requests from admission to answer, by route; the count is "
                              "the number of requests.",
                              metrics::kLatencyBounds, {{"route", kRouteNames[i]}});
  }
  for (std::size_t i = 0; i < kCodeSeries; ++i) {
    refusals_[i] = &r.counter("quorix_hub_device_refusals_total",
                              "Device requests answered with an error envelope, by code.",
                              {{"code", kCodeNames[i]}});
  }
  samples_ = &r.counter("quorix_hub_samples_relayed_total",
                        "Telemetry samples the registry acknowledged.");
  miners_ = &r.counter("quorix_hub_sample_miners_total",
                       "Miners in the telemetry samples the registry acknowledged.");
}

void DeviceMetrics::served(const RouteInfo* route, std::chrono::nanoseconds d) const noexcept {
  routes_[route ? static_cast<std::size_t>(route->route) : kRouteCount]->observe(d);
}

void DeviceMetrics::refused(std::string_view code) const noexcept {
  refusals_[metrics::labelIndex(kCodeNames, code)]->inc();
}

void DeviceMetrics::relayed(std::size_t miners) const noexcept {
  samples_->inc();
  miners_->add(miners);
}

void addDeviceStateMetrics(metrics::MetricSet& set, const std::weak_ptr<DeviceAPI>& api) {
  // Read at scrape time only, each under the lock of what it counts.
  for (const StateGauge& g : kStateGauges) {
    set.gaugeFunc(g.name, g.help, {}, [api, read = g.read]() -> std::optional<double> {
      if (const auto a = api.lock()) return read(*a);
      return std::nullopt;
    });
  }
}

}  // namespace qx::devices
