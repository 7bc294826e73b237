// The device API object and its admission operations: the rate window, the
// trusted-gateway check and the request slots.
#include "internal/connecthub/deviceapi/device_api.h"

#include "internal/connecthub/deviceapi/body_work.h"
#include "internal/connecthub/stores/memory_rate_windows.h"
#include "internal/connecthub/stores/memory_session_store.h"
#include "internal/connectprotocol/protocol/codes.h"
#include "internal/platform/crypto/compare.h"
#include "internal/platform/netip/addr.h"
#include "internal/platform/netip/hostport.h"
#include "internal/platform/web/security_headers.h"

namespace qx::devices {

namespace {

// The host part of the TCP peer ("192.0.2.1:5555", "[::1]:5555").
bool peerHost(const http::Request& r, std::string_view& host) {
  std::string_view port;
  return netip::splitHostPort(r.remoteAddr(), host, port).ok();
}

// The options with every absent part filled in.
DeviceOptions complete(DeviceOptions o) {
  if (!o.Registry) o.Registry = std::make_shared<UnavailableRegistry>();
  if (!o.GatewayKeys) {
    std::vector<std::string> keys;
    if (!o.GatewayKey.empty()) keys.push_back(o.GatewayKey);
    o.GatewayKeys = std::make_shared<Swappable<std::vector<std::string>>>(std::move(keys));
  }
  if (!o.Now) o.Now = [] { return Time::now(); };
  if (!o.SessionStore) o.SessionStore = std::make_shared<MemorySessionStore>(o.Now);
  if (!o.RateWindows) o.RateWindows = std::make_shared<MemoryRateWindows>(o.Now);
  return o;
}

}  // namespace

DeviceAPI::DeviceAPI(DeviceOptions o)
    : options_(complete(std::move(o))),
      sessions_(options_.SessionStore, options_.Now),
      leases_{options_.GatewayEndpoint, options_.GatewayPublicKey},
      idle_(kKeepIdle),
      workers_(kBodyWorkers) {
  if (options_.Metrics) metrics_ = std::make_unique<const DeviceMetrics>(*options_.Metrics);
}

std::shared_ptr<DeviceAPI> NewDeviceAPI(DeviceOptions options) {
  std::shared_ptr<metrics::MetricSet> set = options.Metrics;
  auto api = std::make_shared<DeviceAPI>(std::move(options));
  if (set) addDeviceStateMetrics(*set, api);
  return api;
}

http::Handler DeviceAPI::Handler() {
  std::shared_ptr<DeviceAPI> self = shared_from_this();
  return web::securityHeaders(
      [self](http::Request& r, http::Response& w) { return self->serve(r, w); });
}

bool DeviceAPI::gateway(const http::Request& r) const {
  std::string_view host;
  if (!peerHost(r, host)) return false;
  // Compared as written: the gateway's address is configured as the text the
  // server reports, so no parsing can make two addresses equal by accident.
  if (options_.GatewaySource.empty() || host != options_.GatewaySource) return false;
  const std::string_view presented = r.header(kGatewayKeyHeader);
  // Every key is compared, so the time taken does not say which one matched.
  const auto keys = options_.GatewayKeys->load();
  bool match = false;
  for (const std::string& key : *keys)
    match |= !key.empty() && crypto::constantTimeEqual(presented, key);
  return match;
}

boost::asio::awaitable<bool> DeviceAPI::allow(const http::Request& r) {
  std::string_view host;
  if (!peerHost(r, host)) co_return false;
  // Behind the gateway every device shares the gateway's TCP address, so the
  // device's own address (canonical, so that one address has one window) is
  // the key instead.
  std::string key;
  const auto peer = gateway(r) ? netip::parseAddr(r.header(kPeerHeader)) : std::nullopt;
  if (peer) {
    peer->appendText(key);
  } else {
    key = host;
  }
  co_return co_await options_.RateWindows->admit(std::move(key));
}

bool DeviceAPI::acquireSlot() {
  int free = slots_.load(std::memory_order_relaxed);
  while (free > 0) {
    if (slots_.compare_exchange_weak(free, free - 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void DeviceAPI::releaseSlot() { slots_.fetch_add(1, std::memory_order_release); }

boost::asio::awaitable<std::size_t> DeviceAPI::sessionCount() {
  std::size_t n = 0;
  if (Error err = co_await options_.SessionStore->count(n)) co_return 0;
  co_return n;
}

boost::asio::awaitable<std::size_t> DeviceAPI::windowCount() {
  co_return co_await options_.RateWindows->count();
}

}  // namespace qx::devices
