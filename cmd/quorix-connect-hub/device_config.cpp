// The device configuration step of start-up: reads and checks the file named
// by -device-config, builds the registry client and the device API, and
// composes the device API with the base routes.
#include "cmd/quorix-connect-hub/device_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "internal/connecthub/devices/registry_http.h"
#include "internal/connecthub/devices/registry_metrics.h"
#include "internal/connecthub/server/compose.h"
#include "internal/platform/json/json.h"

namespace qx::hub {

namespace {

// The device configuration file: one JSON object. registry_key, gateway_key
// and listen are required; the credentials exist only at run time.
// metrics_listen is ours: the address of the optional metrics listener.
struct deviceConfig {
  std::string RegistryURL, RegistryKey, GatewayKey, GatewayEndpoint, GatewayPublicKey,
      GatewaySource, Listen, MetricsListen;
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
      field("metrics_listen", &T::MetricsListen)};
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
  if (!config.MetricsListen.empty()) out.metrics = std::make_shared<metrics::Registry>();
  auto client = std::make_shared<devices::RegistryHTTP>();
  client->URL = std::move(config.RegistryURL);
  client->Key = std::move(config.RegistryKey);
  devices::DeviceOptions options;
  options.Registry = std::move(client);
  if (out.metrics) options.Registry = devices::NewMeteredRegistry(std::move(options.Registry), *out.metrics);
  options.Metrics = out.metrics;
  options.GatewayKey = std::move(config.GatewayKey);
  options.GatewayEndpoint = std::move(config.GatewayEndpoint);
  options.GatewayPublicKey = std::move(config.GatewayPublicKey);
  options.GatewaySource = std::move(config.GatewaySource);
  out.handler = server::NewHandlerWithDevices(build, std::move(options));
  out.listen = std::move(config.Listen);
  out.metricsListen = std::move(config.MetricsListen);
  return {};
}

}  // namespace qx::hub
