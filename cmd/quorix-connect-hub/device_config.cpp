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
#include "internal/connecthub/registryclient/registry_http.h"
#include "internal/connecthub/registryclient/registry_metrics.h"
#include "internal/connecthub/stores/redis_rate_windows.h"
#include "internal/connecthub/stores/redis_session_store.h"
#include "internal/platform/json/json.h"
#include "internal/platform/secret/secret_file.h"

namespace qx::hub {

namespace {

constexpr std::string_view kInvalid = "device configuration invalid";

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

// The keys named by the *_file keys, each null when given inline.
struct FileKeys {
  std::shared_ptr<Swappable<std::string>> registry;
  std::shared_ptr<Swappable<std::vector<std::string>>> gateway;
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
      out.registry = std::make_shared<Swappable<std::string>>(std::move(lines.front()));
    }
    // Two while the gateway moves from one key to the next.
    if (!gateway.empty()) {
      if (Error e = secret::readSecretFile(gateway, 2, lines))
        return ConfigNote{true, "gateway_key_file", "gateway_key_file: " + e.text()};
      out.gateway = std::make_shared<Swappable<std::vector<std::string>>>(std::move(lines));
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
  // The URL may carry a password: the error never quotes the text.
  if (!out.SessionStore.empty() && redis::parseEndpoint(out.SessionStore, out.Store))
    return fault("session_store", "must be " + std::string(expectation("session_store")));
  return {};
}

Error loadDeviceConfig(const std::string& path, const server::Build& build, DeviceSetup& out,
                       std::vector<ConfigNote>* notes) {
  std::string text;
  if (!readFile(path, text)) return Error("device configuration unavailable");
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
  FileKeys keys;
  if (auto note = files.read(keys)) return fault(std::move(*note));
  if (!config.MetricsListen.empty()) out.metrics = std::make_shared<metrics::MetricSet>();
  auto registry = std::make_shared<devices::RegistryHTTP>();
  registry->URL = std::move(config.RegistryURL);
  registry->Key = std::move(config.RegistryKey);
  registry->KeySource = keys.registry;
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
  options.GatewayKeys = keys.gateway;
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
  if (keys.registry || keys.gateway) {
    out.reloadKeys = [files, keys]() -> Error {
      FileKeys fresh;
      if (auto note = files.read(fresh)) return Error(std::move(note->text));
      // Both files are good: both change, so the two keys never come from
      // different rounds.
      if (keys.registry) keys.registry->store(*fresh.registry->load());
      if (keys.gateway) keys.gateway->store(*fresh.gateway->load());
      return {};
    };
  }
  return {};
}

}  // namespace qx::hub
