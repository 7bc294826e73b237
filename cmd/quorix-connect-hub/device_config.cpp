// The device configuration step of start-up: reads and checks the file named
// by -device-config, builds the registry client and the device API, and
// composes the device API with the base routes.
#include "cmd/quorix-connect-hub/device_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "internal/connecthub/devices/redis_rate_windows.h"
#include "internal/connecthub/devices/redis_session_store.h"
#include "internal/connecthub/devices/registry_http.h"
#include "internal/connecthub/server/compose.h"
#include "internal/platform/json/json.h"

namespace qx::hub {

namespace {

// The device configuration file: one JSON object. registry_key, gateway_key
// and listen are required; the credentials exist only at run time.
// session_store, when set, names the Redis that a fleet of hubs shares for
// its sessions and rate windows; absent or empty, they live in this
// process's memory.
struct deviceConfig {
  std::string RegistryURL, RegistryKey, GatewayKey, GatewayEndpoint, GatewayPublicKey,
      GatewaySource, Listen, SessionStore;
};

// Reads the whole file; any failure (missing, unreadable, a directory) is
// reported as false without its reason.
bool readFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

}  // namespace
}  // namespace qx::hub

template <>
struct qx::json::Fields<qx::hub::deviceConfig> {
  using T = qx::hub::deviceConfig;
  static constexpr auto list = std::tuple{
      field("registry_url", &T::RegistryURL),
      field("registry_key", &T::RegistryKey),
      field("gateway_key", &T::GatewayKey),
      field("gateway_endpoint", &T::GatewayEndpoint),
      field("gateway_public_key", &T::GatewayPublicKey),
      field("gateway_source", &T::GatewaySource),
      field("listen", &T::Listen),
      field("session_store", &T::SessionStore)};
};

namespace qx::hub {

Error loadDeviceConfig(const std::string& path, const server::Build& build, DeviceSetup& out) {
  std::string text;
  if (!readFile(path, text)) return Error("device configuration unavailable");
  deviceConfig config;
  if (json::decode(text, config, json::Mode::Lenient) || config.RegistryKey.empty() ||
      config.GatewayKey.empty() || config.Listen.empty()) {
    return Error("device configuration invalid");
  }
  // The URL may carry a password: it is read here and never repeated.
  redis::ClientOptions store;
  if (!config.SessionStore.empty() && redis::parseEndpoint(config.SessionStore, store.endpoint)) {
    return Error("device configuration invalid");
  }
  auto registry = std::make_shared<devices::RegistryHTTP>();
  registry->URL = std::move(config.RegistryURL);
  registry->Key = std::move(config.RegistryKey);
  devices::DeviceOptions options;
  options.Registry = std::move(registry);
  options.GatewayKey = std::move(config.GatewayKey);
  options.GatewayEndpoint = std::move(config.GatewayEndpoint);
  options.GatewayPublicKey = std::move(config.GatewayPublicKey);
  options.GatewaySource = std::move(config.GatewaySource);
  if (!config.SessionStore.empty()) {
    auto client = std::make_shared<redis::Client>(std::move(store));
    const devices::Clock now = [] { return Time::now(); };
    options.SessionStore = std::make_shared<devices::RedisSessionStore>(client, now);
    options.RateWindows = std::make_shared<devices::RedisRateWindows>(client, now);
  }
  out.handler = server::NewHandlerWithDevices(build, std::move(options));
  out.listen = std::move(config.Listen);
  return {};
}

}  // namespace qx::hub
