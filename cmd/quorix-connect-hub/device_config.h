// The device configuration step of start-up: turns the file named by
// -device-config into the composed handler (base routes plus device API) and
// the device listener's address.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/connecthub/base/build.h"
#include "internal/platform/core/error.h"
#include "internal/platform/http/handler.h"
#include "internal/platform/json/fields.h"
#include "internal/platform/log/logger.h"
#include "internal/platform/metrics/metric_set.h"
#include "internal/platform/redis/endpoint.h"
#include "internal/platform/web/health_handler.h"

namespace qx::hub {

// The largest session_capacity and rate_window_capacity: 256 times the
// default, far beyond what one Redis of a few gigabytes holds.
inline constexpr std::int64_t kMaxStoreCapacity = 16777216;

// The device configuration file: one JSON object. registry_key, gateway_key
// and listen are required; the credentials exist only at run time.
// registry_connections, registry_ca_file, metrics_listen, session_store,
// log, log_level, session_capacity, rate_window_capacity and the *_file keys
// are our own additions: absent, the
// registry client is exactly the default one, there is no metrics listener,
// sessions and rate windows live in this process's memory and nothing is
// written. session_store, when set, names the Redis that a fleet of hubs
// shares for them. log ("text" or "json") turns on the event lines on
// standard error, at log_level ("debug", "info", "warn", "error"; info when
// absent). registry_key_file and gateway_key_file name files holding the
// keys instead (the gateway's file may hold two keys, one per line, while
// the gateway moves to a new one); a key is given inline or by file, not
// both. session_capacity and rate_window_capacity raise (or lower) the
// store's bounds, so that one shared store can serve a fleet of more than
// 65,536 devices.
struct DeviceConfig {
  std::string RegistryURL, RegistryKey, GatewayKey, GatewayEndpoint, GatewayPublicKey,
      GatewaySource, Listen, MetricsListen;
  std::optional<std::int64_t> RegistryConnections;  // the shared client's idle connections
  std::string RegistryCAFile;  // PEM certificates to trust for an https registry
  std::string SessionStore;
  std::string RegistryKeyFile, GatewayKeyFile;
  std::optional<std::string> Log, LogLevel;
  // How many live sessions and rate windows the store holds (1 to
  // kMaxStoreCapacity); absent: the store's own 65,536.
  std::optional<std::int64_t> SessionCapacity, RateWindowCapacity;
  // Not a key of the file: SessionStore as parseDeviceConfig read it.
  redis::Endpoint Store;
};

// What is wrong with a configuration, key by key, for an operator to read:
// "registry_connections: must be an integer from 1 to 64, got \"4\"". A
// warning (an unknown key) does not stop start-up; an error does. Values of
// keys that hold secrets are never quoted.
struct ConfigNote {
  bool error = false;
  std::string key;
  std::string text;  // the key first: "listen: required, ..."
};

// Decodes the file's contents (leniently: unknown keys are skipped, keys
// match in any letter case) and checks the required fields. Error: "device
// configuration invalid" when the contents cannot be decoded, lack a
// required field, give a key both inline and by file, registry_connections
// is outside 1 to 64, session_capacity or rate_window_capacity outside 1
// to kMaxStoreCapacity, session_store is no redis:// or unix:// URL, or log
// or log_level names no format or level. With notes, also explains the
// first error and warns of every unknown key (for contents that are a JSON
// object; otherwise there is nothing to name).
Error parseDeviceConfig(std::string_view text, DeviceConfig& out,
                        std::vector<ConfigNote>* notes = nullptr);

struct DeviceSetup {
  http::Handler handler;  // serves both listeners
  std::string listen;     // the device listener's address
  // With "metrics_listen": the metrics listener's address, and the registry
  // the device API counts in. Absent (or empty): both empty, and nothing is
  // counted.
  std::string metricsListen;
  std::shared_ptr<metrics::MetricSet> metrics;
  // With a *_file key: reads the key files again and, when every one is
  // valid, puts the new keys in use for the calls and requests that follow;
  // otherwise keeps the keys in use and says what is wrong. Empty without
  // such keys.
  std::function<Error()> reloadKeys;
  // With "log": the logger every part writes to; null without.
  std::shared_ptr<log::Logger> logger;
  // What the metrics listener's /readyz looks at: the registry, then the
  // session store when there is one. Empty without "metrics_listen".
  std::vector<web::ReadinessPart> readiness;
  // For the start-up line: the registry URL without user information or
  // query, the store's kind ("memory" or "redis") and the names of the
  // optional keys that are set (never their values).
  std::string registry, store;
  std::vector<std::string_view> optionalKeys;
};

// The logger a configuration asks for, or null without "log" (or with a
// value that is no format). Made before anything else is checked, so that
// start-up can explain a configuration error in one line before the usual
// fatal one.
std::shared_ptr<log::Logger> newLogger(const DeviceConfig& config);

// url without its user information, query and fragment; "" when it does
// not parse as a URL.
std::string redactedURL(std::string_view url);

// Reads and checks the configuration at path. Errors: "device configuration
// unavailable" when the file cannot be read, "device configuration invalid"
// when it cannot be decoded, lacks a required field, names a session
// store that is no redis:// or unix:// URL, a CA file without certificates
// or a key file that cannot be used (see secret_file.h). With notes, what
// parseDeviceConfig notes and the key file's or CA file's fault. Nothing is
// started, and no store is contacted: a shared store is first reached by
// the first request that needs it, on the I/O threads, which must outlive
// the handler.
Error loadDeviceConfig(const std::string& path, const server::Build& build, DeviceSetup& out,
                       std::vector<ConfigNote>* notes = nullptr);

}  // namespace qx::hub

template <>
struct qx::json::Fields<qx::hub::DeviceConfig> {
  using T = qx::hub::DeviceConfig;
  static constexpr auto list = std::tuple{field("registry_url", &T::RegistryURL),
                                          field("registry_key", &T::RegistryKey),
                                          field("gateway_key", &T::GatewayKey),
                                          field("gateway_endpoint", &T::GatewayEndpoint),
                                          field("gateway_public_key", &T::GatewayPublicKey),
                                          field("gateway_source", &T::GatewaySource),
                                          field("listen", &T::Listen),
                                          field("registry_connections", &T::RegistryConnections),
                                          field("registry_ca_file", &T::RegistryCAFile),
                                          field("metrics_listen", &T::MetricsListen),
                                          field("session_store", &T::SessionStore),
                                          field("registry_key_file", &T::RegistryKeyFile),
                                          field("gateway_key_file", &T::GatewayKeyFile),
                                          field("log", &T::Log),
                                          field("log_level", &T::LogLevel),
                                          field("session_capacity", &T::SessionCapacity),
                                          field("rate_window_capacity", &T::RateWindowCapacity)};
};
