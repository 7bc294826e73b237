// The device API's routes: the three prefixes that send a request to the
// device API, and the seven paths under them with who may call each, whether
// it needs a session before its body is read, the branch that answers it and
// its label in the hub's metrics. The hub's composition, its pipeline and
// metrics, and the device agent all read this one table.
//
// A path under a prefix that names no route still belongs to the device API
// (it is admitted like any other and then answered NOT_FOUND).
#pragma once

#include <cstddef>
#include <string_view>

namespace qx::devices {

// Routes here need no gateway: a device without a lease reaches them directly.
inline constexpr std::string_view kBootstrapPrefix = "/bootstrap/";
inline constexpr std::string_view kExchangePrefix = "/exchange/";
inline constexpr std::string_view kControlPrefix = "/control/";
inline constexpr std::string_view kDevicePrefixes[] = {kBootstrapPrefix, kExchangePrefix,
                                                       kControlPrefix};

// Whether path belongs to the device API rather than the hub's base routes.
constexpr bool DevicePath(std::string_view path) {
  for (const std::string_view prefix : kDevicePrefixes) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

// Whether a device path is reached only through the trusted gateway; true
// for paths that name no route too, unless they lie under /bootstrap/.
constexpr bool GatewayRequired(std::string_view path) {
  return !path.starts_with(kBootstrapPrefix);
}

enum class Route : unsigned char {
  BootstrapChallenge,
  BootstrapEnroll,
  BootstrapRestore,
  ExchangeChallenge,
  ExchangeSession,
  ExchangeSample,
  ControlPeers,
};

// What answers a route once it is admitted.
enum class Branch : unsigned char { Challenge, Enroll, Proof, Sample, Peers };

struct RouteInfo {
  Route route;
  std::string_view path;
  bool gateway;  // reached only through the trusted gateway
  bool session;  // refused without a valid session before its body is read
  Branch branch;
  std::string_view label;  // the metrics' route label
};

// One row per Route, in the enum's order, which is also the order of the
// request duration series' exposition.
inline constexpr RouteInfo kRoutes[] = {
    {Route::BootstrapChallenge, "/bootstrap/challenge", false, false, Branch::Challenge,
     "/bootstrap/challenge"},
    {Route::BootstrapEnroll, "/bootstrap/enroll", false, false, Branch::Enroll,
     "/bootstrap/enroll"},
    {Route::BootstrapRestore, "/bootstrap/restore", false, false, Branch::Proof,
     "/bootstrap/restore"},
    {Route::ExchangeChallenge, "/exchange/challenge", true, false, Branch::Challenge,
     "/exchange/challenge"},
    {Route::ExchangeSession, "/exchange/session", true, false, Branch::Proof, "/exchange/session"},
    {Route::ExchangeSample, "/exchange/sample", true, true, Branch::Sample, "/exchange/sample"},
    {Route::ControlPeers, "/control/peers", true, false, Branch::Peers, "/control/peers"},
};

inline constexpr std::size_t kRouteCount = std::size(kRoutes);

constexpr const RouteInfo& Info(Route r) { return kRoutes[static_cast<std::size_t>(r)]; }
constexpr std::string_view Path(Route r) { return Info(r).path; }

// The route path names exactly; null for any other path.
constexpr const RouteInfo* FindRoute(std::string_view path) {
  for (const RouteInfo& r : kRoutes) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

// The rows are in the enum's order; every path lies under a device prefix,
// needs the gateway exactly when the prefix rule says so, and is listed once.
static_assert([] {
  for (std::size_t i = 0; i < kRouteCount; ++i) {
    const RouteInfo& r = kRoutes[i];
    if (static_cast<std::size_t>(r.route) != i || !DevicePath(r.path) ||
        r.gateway != GatewayRequired(r.path) || r.label.empty()) {
      return false;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (kRoutes[j].path == r.path || kRoutes[j].label == r.label) return false;
    }
  }
  return true;
}());

}  // namespace qx::devices
