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
#include "internal/connecthub/deviceapi/device_log.h"
#include "internal/connecthub/registryclient/registry_http.h"
#include "internal/connecthub/registryclient/registry_metrics.h"
#include "internal/connecthub/registryclient/registry_status.h"
#include "internal/connecthub/stores/redis_rate_windows.h"
#include "internal/connecthub/stores/redis_session_store.h"
#include "internal/platform/json/json.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace qx::hub {

namespace {

// The shared client keeps at most this many idle connections.
constexpr std::int64_t kMaxRegistryConnections = 64;

// A part's changes of state as warn and info lines, kept out of the reach of
// a flood of other lines.
health::PartStatus::OnChange logChanges(std::shared_ptr<log::Logger> logger, std::string_view down,
                                        std::string_view up) {
  if (!logger) return {};
  return [logger = std::move(logger), down, up](bool isUp, std::uint64_t failures) {
    if (isUp) {
      logger->logReserved(log::Level::Info, up, {{"failures", failures}});
    } else {
      logger->logReserved(log::Level::Warn, down);
    }
  };
}

// The names of the optional keys that config sets, in the table's order.
std::vector<std::string_view> optionalKeys(const DeviceConfig& c) {
  const std::pair<std::string_view, bool> keys[] = {
      {"gateway_endpoint", !c.GatewayEndpoint.empty()},
      {"gateway_public_key", !c.GatewayPublicKey.empty()},
      {"gateway_source", !c.GatewaySource.empty()},
      {"registry_connections", c.RegistryConnections.has_value()},
      {"registry_ca_file", !c.RegistryCAFile.empty()},
      {"metrics_listen", !c.MetricsListen.empty()},
      {"session_store", !c.SessionStore.empty()},
      {"log", c.Log.has_value()},
      {"log_level", c.LogLevel.has_value()}};
  std::vector<std::string_view> out;
  for (const auto& [name, set] : keys)
    if (set) out.push_back(name);
  return out;
}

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
  log::Format format;
  log::Level level;
  if ((out.Log && !log::parseFormat(*out.Log, format)) ||
      (out.LogLevel && !log::parseLevel(*out.LogLevel, level))) {
    return Error("device configuration invalid");
  }
  return {};
}

std::shared_ptr<log::Logger> newLogger(const DeviceConfig& config) {
  log::Options o;
  if (!config.Log || !log::parseFormat(*config.Log, o.format)) return nullptr;
  if (config.LogLevel && !log::parseLevel(*config.LogLevel, o.level)) o.level = log::Level::Info;
  o.fd = STDERR_FILENO;
  return std::make_shared<log::Logger>(std::move(o));
}

std::string redactedURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "";
  boost::urls::url u = *parsed;
  u.remove_userinfo();
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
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
  out.logger = newLogger(config);
  out.registry = redactedURL(config.RegistryURL);
  out.store = config.SessionStore.empty() ? "memory" : "redis";
  out.optionalKeys = optionalKeys(config);
  // Whether the registry and the store are reachable is followed only for
  // whoever reads it: the log and the metrics listener's /readyz.
  const bool watched = out.logger || out.metrics;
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
  if (watched) {
    auto status = std::make_shared<health::PartStatus>(
        logChanges(out.logger, "registry_unreachable", "registry_reachable"));
    options.Registry = devices::NewWatchedRegistry(std::move(options.Registry), status);
    // The probe skips the metrics: it is not a call the devices made.
    out.readiness.push_back(
        {"registry", status,
         [registry = options.Registry](Context ctx) -> boost::asio::awaitable<void> {
           co_await devices::probeRegistry(*registry, std::move(ctx));
         }});
  }
  if (out.logger) options.Events = devices::NewLoggedDeviceEvents(out.logger);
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
    std::shared_ptr<health::PartStatus> status;
    if (watched) {
      status = std::make_shared<health::PartStatus>(
          logChanges(out.logger, "store_unreachable", "store_reachable"));
      store.onOutcome = [status](bool answered) {
        if (answered) {
          status->succeeded();
        } else {
          status->failed();
        }
      };
    }
    auto client = std::make_shared<redis::Client>(std::move(store));
    if (status) {
      out.readiness.push_back(
          {"session_store", status, [client](Context) -> boost::asio::awaitable<void> {
             redis::Reply reply;
             std::vector<std::string> ping{std::string("PING")};  // named: see writeJSON
             const Error ignored = co_await client->command(std::move(ping), reply);
             (void)ignored;  // the client has told the status
           }});
    }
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
