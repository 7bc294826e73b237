// The device API object and its admission operations: the rate window, the
// trusted-gateway check and the request slots.
#include "internal/connecthub/devices/device_api.h"

#include "internal/connecthub/devices/codes.h"
#include "internal/connecthub/server/security_headers.h"
#include "internal/platform/crypto/compare.h"
#include "internal/platform/netip/addr.h"
#include "internal/platform/netip/hostport.h"

namespace qx::devices {

namespace {

// The host part of the TCP peer ("192.0.2.1:5555", "[::1]:5555").
bool peerHost(const http::Request& r, std::string_view& host) {
  std::string_view port;
  return netip::splitHostPort(r.remoteAddr(), host, port).ok();
}

}  // namespace

DeviceAPI::DeviceAPI(DeviceOptions o) : options(std::move(o)) {
  if (!options.Now) options.Now = [] { return Time::now(); };
  if (options.Metrics) metrics_ = std::make_unique<const DeviceMetrics>(*options.Metrics);
}

std::shared_ptr<DeviceAPI> NewDeviceAPI(DeviceOptions options) {
  std::shared_ptr<metrics::Registry> registry = options.Metrics;
  auto api = std::make_shared<DeviceAPI>(std::move(options));
  if (registry) addDeviceStateMetrics(*registry, api);
  return api;
}

http::Handler DeviceAPI::Handler() {
  std::shared_ptr<DeviceAPI> self = shared_from_this();
  return server::securityHeaders(
      [self](http::Request& r, http::Response& w) { return self->serve(r, w); });
}

bool DeviceAPI::gateway(const http::Request& r) const {
  std::string_view host;
  if (!peerHost(r, host)) return false;
  // Compared as written: the gateway's address is configured as the text the
  // server reports, so no parsing can make two addresses equal by accident.
  if (options.GatewaySource.empty() || host != options.GatewaySource) return false;
  if (options.GatewayKey.empty()) return false;
  const std::string_view presented = r.header(kGatewayKeyHeader);
  return crypto::constantTimeEqual(presented, options.GatewayKey);
}

bool DeviceAPI::allow(const http::Request& r) {
  std::string_view host;
  if (!peerHost(r, host)) return false;
  // Behind the gateway every device shares the gateway's TCP address, so the
  // device's own address (canonical, so that one address has one window) is
  // the key instead.
  std::string canonical;
  std::string_view key = host;
  if (gateway(r)) {
    if (const auto peer = netip::parseAddr(r.header(kPeerHeader))) {
      peer->appendText(canonical);
      key = canonical;
    }
  }

  std::lock_guard lock(mu);
  const Time now = options.Now();
  rateWindow window;
  auto it = attempts.find(key);
  if (it != attempts.end()) window = it->second;
  if (now.sub(window.At) >= kWindow) {
    window.At = now;
    window.Count = 0;
  }
  ++window.Count;
  if (attempts.size() > kMaxWindows) {
    // A full table of young windows refuses every request until the oldest
    // lapses; remembering the oldest keeps that refusal from costing a scan.
    if (!oldestWindow || now.sub(*oldestWindow) >= kWindow) {
      std::erase_if(attempts, [&](const auto& e) { return now.sub(e.second.At) >= kWindow; });
      oldestWindow.reset();
      for (const auto& e : attempts) {
        if (!oldestWindow || now.sub(e.second.At) > now.sub(*oldestWindow)) {
          oldestWindow = e.second.At;
        }
      }
    }
    if (attempts.size() > kMaxWindows) return false;
    it = attempts.find(key);
  }
  if (it != attempts.end()) {
    it->second = window;
  } else {
    attempts.emplace(std::string(key), window);
  }
  // A clock that steps back can start a window before the oldest known one.
  if (oldestWindow && window.At.sub(*oldestWindow) < std::chrono::nanoseconds::zero()) {
    oldestWindow = window.At;
  }
  return window.Count <= kWindowRequests;
}

bool DeviceAPI::acquireSlot() {
  int free = slots.load(std::memory_order_relaxed);
  while (free > 0) {
    if (slots.compare_exchange_weak(free, free - 1, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void DeviceAPI::releaseSlot() { slots.fetch_add(1, std::memory_order_release); }

std::size_t DeviceAPI::sessionCount() {
  std::lock_guard lock(mu);
  return sessions.size();
}

std::size_t DeviceAPI::windowCount() {
  std::lock_guard lock(mu);
  return attempts.size();
}

}  // namespace qx::devices
