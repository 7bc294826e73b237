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

#include "cmd/quorix-connect-hub/config_notes.h"
#include "internal/connecthub/compose/compose.h"
#include "internal/connecthub/deviceapi/device_log.h"
#include "internal/connecthub/registryclient/registry_http.h"
#include "internal/connecthub/registryclient/registry_metrics.h"
#include "internal/connecthub/registryclient/registry_status.h"
#include "internal/connecthub/stores/memory_rate_windows.h"
#include "internal/connecthub/stores/memory_session_store.h"
#include "internal/connecthub/stores/redis_rate_windows.h"
#include "internal/connecthub/stores/redis_session_store.h"
#include "internal/platform/json/json.h"
#include "internal/platform/secret/secret_file.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace qx::hub {

namespace {

constexpr std::string_view kInvalid = "device configuration invalid";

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
      {"log_level", c.LogLevel.has_value()},
      {"session_capacity", c.SessionCapacity.has_value()},
      {"rate_window_capacity", c.RateWindowCapacity.has_value()}};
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

// The keys read from the *_file keys; each absent when given inline.
struct FileKeys {
  std::optional<std::string> registry;
  std::optional<std::vector<std::string>> gateway;
};

// The *_file keys of a configuration: read at start and on every reload.
struct KeyFiles {
  std::string registry, gateway;  // empty: that key is given inline

  // Reads every file named; on failure, the note naming the first fault.
  std::optional<ConfigNote> read(FileKeys& out) const {
    std::vector<std::string> lines;
    if (!registry.empty()) {
      if (Error e = secret::readSecretFile(registry, 1, lines))
        return ConfigNote{true, "registry_key_file", "registry_key_file: " + e.text()};
      out.registry = std::move(lines.front());
    }
    // Two while the gateway moves from one key to the next.
    if (!gateway.empty()) {
      if (Error e = secret::readSecretFile(gateway, 2, lines))
        return ConfigNote{true, "gateway_key_file", "gateway_key_file: " + e.text()};
      out.gateway = std::move(lines);
    }
    return std::nullopt;
  }
};

}  // namespace

Error parseDeviceConfig(std::string_view text, DeviceConfig& out, std::vector<ConfigNote>* notes) {
  out = DeviceConfig{};
  const Error invalid(kInvalid);
  // The file's keys as written, read only to explain; a text that is no
  // JSON object has none to name.
  RawKeys keys;
  const bool explain = notes && json::decode(text, keys, json::Mode::Lenient).ok();
  auto fault = [&](std::string_view key, const std::string& what) {
    if (explain) notes->push_back({true, std::string(key), std::string(key) + ": " + what});
    return invalid;
  };
  // A value the key cannot take, shown as the JSON text it was written as.
  auto badValue = [&](std::string_view key, const std::string& value) {
    std::string written;
    json::appendString(written, value);
    std::string what = "must be " + std::string(expectation(key));
    if (std::string shown = shownValue(key, written); !shown.empty()) what += ", got " + shown;
    return fault(key, what);
  };
  if (explain) noteUnknownKeys(keys, *notes);
  if (json::decode(text, out, json::Mode::Lenient)) {
    if (explain) noteWrongType(keys, *notes);
    return invalid;
  }
  // Each key inline or by file, and not both.
  const struct {
    std::string_view inlineKey, fileKey;
    const std::string &inlineValue, &fileValue;
  } secrets[] = {{"registry_key", "registry_key_file", out.RegistryKey, out.RegistryKeyFile},
                 {"gateway_key", "gateway_key_file", out.GatewayKey, out.GatewayKeyFile}};
  for (const auto& k : secrets) {
    if (k.inlineValue.empty() && k.fileValue.empty()) {
      return fault(k.inlineKey,
                   "required: give " + std::string(k.inlineKey) + " or " + std::string(k.fileKey));
    }
    if (!k.inlineValue.empty() && !k.fileValue.empty()) {
      return fault(k.fileKey, "give " + std::string(k.inlineKey) + " or " + std::string(k.fileKey) +
                                  ", not both");
    }
  }
  if (out.Listen.empty()) return fault("listen", "required: the device listener's address");
  const auto& connections = out.RegistryConnections;
  if (connections && (*connections < 1 || *connections > kMaxRegistryConnections)) {
    return fault("registry_connections", "must be " +
                                             std::string(expectation("registry_connections")) +
                                             ", got " + std::to_string(*connections));
  }
  for (const auto& [key, value] : {std::pair{"session_capacity", out.SessionCapacity},
                                   std::pair{"rate_window_capacity", out.RateWindowCapacity}}) {
    if (value && (*value < 1 || *value > kMaxStoreCapacity))
      return fault(key,
                   "must be " + std::string(expectation(key)) + ", got " + std::to_string(*value));
  }
  // The URL may carry a password: the error never quotes the text.
  if (!out.SessionStore.empty() && redis::parseEndpoint(out.SessionStore, out.Store))
    return fault("session_store", "must be " + std::string(expectation("session_store")));
  log::Format format;
  if (out.Log && !log::parseFormat(*out.Log, format)) return badValue("log", *out.Log);
  log::Level level;
  if (out.LogLevel && !log::parseLevel(*out.LogLevel, level))
    return badValue("log_level", *out.LogLevel);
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

namespace {

// The two keys that choose the log, read on their own so that a file with a
// fault elsewhere still says whether its faults are to be explained.
struct LogKeys {
  std::optional<std::string> Log, LogLevel;
};

}  // namespace
}  // namespace qx::hub

template <>
struct qx::json::Fields<qx::hub::LogKeys> {
  static constexpr auto list = std::tuple{field("log", &qx::hub::LogKeys::Log),
                                          field("log_level", &qx::hub::LogKeys::LogLevel)};
};

namespace qx::hub {
namespace {

// Checks the parsed file and builds what it describes; notes as for
// loadDeviceConfig.
Error assemble(std::string_view text, const server::Build& build, DeviceSetup& out,
               std::vector<ConfigNote>* notes);

}  // namespace

Error loadDeviceConfig(const std::string& path, const server::Build& build, DeviceSetup& out,
                       std::vector<ConfigNote>* notes) {
  std::string text;
  if (!readFile(path, text)) return Error("device configuration unavailable");
  // With a valid "log", what is wrong with the file is told key by key
  // before the fatal line; unknown keys are warned of even when it is good.
  LogKeys keys;
  DeviceConfig logChoice;
  if (json::decode(text, keys, json::Mode::Lenient).ok()) {
    logChoice.Log = std::move(keys.Log);
    logChoice.LogLevel = std::move(keys.LogLevel);
  }
  std::shared_ptr<log::Logger> logger = newLogger(logChoice);
  std::vector<ConfigNote> own;
  if (logger && !notes) notes = &own;
  out.logger = logger;
  const Error err = assemble(text, build, out, notes);
  if (logger) {
    for (const ConfigNote& n : *notes) {
      logger->log(n.error ? log::Level::Error : log::Level::Warn,
                  n.error ? "config_invalid" : "config_unknown_key",
                  {{"key", n.key}, {"message", n.text}});
    }
    if (err) logger->flush(std::chrono::seconds(2));
  }
  return err;
}

namespace {

Error assemble(std::string_view text, const server::Build& build, DeviceSetup& out,
               std::vector<ConfigNote>* notes) {
  DeviceConfig config;
  if (Error err = parseDeviceConfig(text, config, notes)) return err;
  auto fault = [&](ConfigNote note) {
    if (notes) notes->push_back(std::move(note));
    return Error(kInvalid);
  };
  const auto& connections = config.RegistryConnections;
  if (!config.RegistryCAFile.empty() &&
      !devices::RegistryHTTP::TrustsCAFile(config.RegistryCAFile)) {
    return fault({true, "registry_ca_file",
                  "registry_ca_file: no certificate can be read from " + config.RegistryCAFile});
  }
  KeyFiles files{config.RegistryKeyFile, config.GatewayKeyFile};
  FileKeys read;
  if (auto note = files.read(read)) return fault(std::move(*note));
  // What the requests and calls read, replaced on reload.
  std::shared_ptr<Swappable<std::string>> registryKey;
  std::shared_ptr<Swappable<std::vector<std::string>>> gatewayKeys;
  if (read.registry)
    registryKey = std::make_shared<Swappable<std::string>>(std::move(*read.registry));
  if (read.gateway)
    gatewayKeys = std::make_shared<Swappable<std::vector<std::string>>>(std::move(*read.gateway));
  if (!config.MetricsListen.empty()) out.metrics = std::make_shared<metrics::MetricSet>();
  out.registry = redactedURL(config.RegistryURL);
  out.store = config.SessionStore.empty() ? "memory" : "redis";
  out.optionalKeys = optionalKeys(config);
  // Whether the registry and the store are reachable is followed only for
  // whoever reads it: the log and the metrics listener's /readyz.
  const bool watched = out.logger || out.metrics;
  auto registry = std::make_shared<devices::RegistryHTTP>();
  registry->URL = std::move(config.RegistryURL);
  registry->Key = std::move(config.RegistryKey);
  registry->KeySource = registryKey;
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
  options.GatewayKeys = gatewayKeys;
  options.GatewayEndpoint = std::move(config.GatewayEndpoint);
  options.GatewayPublicKey = std::move(config.GatewayPublicKey);
  options.GatewaySource = std::move(config.GatewaySource);
  const std::size_t sessionCapacity = config.SessionCapacity
                                          ? static_cast<std::size_t>(*config.SessionCapacity)
                                          : devices::SessionStore::kCapacity;
  const std::size_t rateWindowCapacity = config.RateWindowCapacity
                                             ? static_cast<std::size_t>(*config.RateWindowCapacity)
                                             : devices::RateWindows::kMaxWindows;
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
    options.SessionStore =
        std::make_shared<devices::RedisSessionStore>(client, now, sessionCapacity);
    options.RateWindows = std::make_shared<devices::RedisRateWindows>(
        client, now, devices::RateWindows::kWindow, rateWindowCapacity);
  } else {
    // In memory only when a capacity is given: otherwise the device API
    // makes its own stores, as it always has.
    const devices::Clock now = [] { return Time::now(); };
    if (config.SessionCapacity)
      options.SessionStore = std::make_shared<devices::MemorySessionStore>(now, sessionCapacity);
    if (config.RateWindowCapacity)
      options.RateWindows = std::make_shared<devices::MemoryRateWindows>(now, rateWindowCapacity);
  }
  out.handler = server::NewHandlerWithDevices(build, std::move(options));
  out.listen = std::move(config.Listen);
  out.metricsListen = std::move(config.MetricsListen);
  if (registryKey || gatewayKeys) {
    out.reloadKeys = [files, registryKey, gatewayKeys]() -> Error {
      FileKeys fresh;
      if (auto note = files.read(fresh)) return Error(std::move(note->text));
      // Both files are good: both change, so the two keys never come from
      // different rounds.
      if (registryKey) registryKey->store(std::move(*fresh.registry));
      if (gatewayKeys) gatewayKeys->store(std::move(*fresh.gateway));
      return {};
    };
  }
  return {};
}

}  // namespace

}  // namespace qx::hub
