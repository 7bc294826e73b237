// The device configuration step of start-up: reads and checks the file named
// by -device-config, builds the registry client and the device API, and
// composes the device API with the base routes.
#include "cmd/quorix-connect-hub/device_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>

#include "internal/connecthub/compose/compose.h"
#include "internal/connecthub/registryclient/registry_http.h"
#include "internal/connecthub/registryclient/registry_metrics.h"
#include "internal/connecthub/stores/redis_rate_windows.h"
#include "internal/connecthub/stores/redis_session_store.h"
#include "internal/platform/json/json.h"

namespace qx::hub {

namespace {

// The shared client keeps at most this many idle connections.
constexpr std::int64_t kMaxRegistryConnections = 64;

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

Error parseDeviceConfig(std::string_view text, DeviceConfig& out) {
  out = DeviceConfig{};
  if (json::decode(text, out, json::Mode::Lenient) || out.RegistryKey.empty() ||
      out.GatewayKey.empty() || out.Listen.empty()) {
    return Error("device configuration invalid");
  }
  const auto& connections = out.RegistryConnections;
  if (connections && (*connections < 1 || *connections > kMaxRegistryConnections)) {
    return Error("device configuration invalid");
  }
  // The URL may carry a password: the error never quotes the text.
  if (!out.SessionStore.empty() && redis::parseEndpoint(out.SessionStore, out.Store)) {
    return Error("device configuration invalid");
  }
  return {};
}

Error loadDeviceConfig(const std::string& path, const server::Build& build, DeviceSetup& out) {
  std::string text;
  if (!readFile(path, text)) return Error("device configuration unavailable");
  DeviceConfig config;
  if (Error err = parseDeviceConfig(text, config)) return err;
  const auto& connections = config.RegistryConnections;
  if (!config.RegistryCAFile.empty() && !devices::RegistryHTTP::TrustsCAFile(config.RegistryCAFile))
    return Error("device configuration invalid");
  if (!config.MetricsListen.empty()) out.metrics = std::make_shared<metrics::MetricSet>();
  auto registry = std::make_shared<devices::RegistryHTTP>();
  registry->URL = std::move(config.RegistryURL);
  registry->Key = std::move(config.RegistryKey);
  // Without either key the client stays absent: a connection per call and
  // the system's trust store, as the default client has always been.
  if (connections || !config.RegistryCAFile.empty()) {
    devices::ClientSettings client;
    client.CAFile = std::move(config.RegistryCAFile);
    client.Connections = connections ? static_cast<std::size_t>(*connections) : 0;
    registry->Client = std::move(client);
  }
  devices::DeviceOptions options;
  options.Registry = std::move(registry);
  if (out.metrics)
    options.Registry = devices::NewMeteredRegistry(std::move(options.Registry), *out.metrics);
  options.Metrics = out.metrics;
  options.GatewayKey = std::move(config.GatewayKey);
  options.GatewayEndpoint = std::move(config.GatewayEndpoint);
  options.GatewayPublicKey = std::move(config.GatewayPublicKey);
  options.GatewaySource = std::move(config.GatewaySource);
  if (!config.SessionStore.empty()) {
    // The endpoint may carry a password: it goes into the client and is
    // never repeated.
    redis::ClientOptions store;
    store.endpoint = std::move(config.Store);
    // The hub runs each of its io_contexts on one thread of its own.
    store.oneThreadPerContext = true;
    auto client = std::make_shared<redis::Client>(std::move(store));
    const devices::Clock now = [] { return Time::now(); };
    options.SessionStore = std::make_shared<devices::RedisSessionStore>(client, now);
    options.RateWindows = std::make_shared<devices::RedisRateWindows>(client, now);
  }
  out.handler = server::NewHandlerWithDevices(build, std::move(options));
  out.listen = std::move(config.Listen);
  out.metricsListen = std::move(config.MetricsListen);
  return {};
}

}  // namespace qx::hub
