/*
 * Runs the registry service from its command line words to its exit status. Options are parsed and
 * checked first, the keys are loaded next, and only then are the database and the listeners
 * opened, so bad usage is refused before anything is started. The main thread then starts the
 * background workers and one thread per listener, and sleeps in sigwait until a signal comes from
 * outside or from a listener that has ended. The way down runs in a fixed order: stop accepting,
 * drain or close the servers, join their threads, then drain the pool of store calls. Locals of
 * runServe are destroyed in reverse, so the store outlives the workers that use it.
 */
#include "cmd/quorix-registry/serve.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "build_info.h"

#include "cmd/quorix-registry/admin.h"
#include "cmd/quorix-registry/admin_listener.h"
#include "cmd/quorix-registry/logging.h"
#include "cmd/quorix-registry/status_options.h"
#include "internal/platform/flag/duration.h"
#include "internal/platform/http/io_pool.h"
#include "internal/platform/http/server.h"
#include "internal/platform/logline/logline.h"
#include "internal/platform/metrics/process.h"
#include "internal/platform/secret/secret_file.h"
#include "internal/platform/web/listener_metrics.h"
#include "internal/platform/web/metrics_handler.h"
#include "internal/registry/backfill.h"
#include "internal/registry/fleet_gauges.h"
#include "internal/registry/health.h"
#include "internal/registry/incident_watch.h"
#include "internal/registry/incident_webhook.h"
#include "internal/registry/postgres.h"
#include "internal/registry/service.h"
#include "internal/registry/store.h"
#include "internal/registry/tls_front.h"

namespace qx::registry {
namespace {

// Measured in bytes, for a key from a file after its trailing white space is cut: 15 bytes are
// refused, 16 pass.
constexpr size_t kMinKeyBytes = 16;
// Two keys let hubs move from the old key to the new one, one by one.
constexpr size_t kMaxKeys = 2;
// Also the wait before the first purge: nothing is deleted in the first minute after the start.
constexpr auto kPurgeEvery = std::chrono::minutes(1);
// One allowance for the whole stop, counted from the signal and shared by the servers, not granted
// to them one by one.
constexpr auto kShutdownGrace = std::chrono::seconds(10);
// Retention when the operator says nothing: a month, and the newest 10000
// samples of each device (a week at one sample a minute).
constexpr std::string_view kDefaultSampleMaxAge = "720h";
constexpr int64_t kDefaultSampleMaxCount = 10000;
// Rollups kept with -fleet when the operator says nothing: minutes for a
// week, hours for a year.
constexpr std::string_view kDefaultMinuteRollupMaxAge = "168h";
constexpr std::string_view kDefaultHourRollupMaxAge = "8760h";

// A usage problem found before the log options are known: one plain line.
void say(std::string_view line) {
  // The line is built whole and written with one call, so its parts are not handed to stderr
  // separately.
  std::string s = "quorix-registry: ";
  s += line;
  s += '\n';
  std::fwrite(s.data(), 1, s.size(), stderr);
}

// SIGUSR1 falls to the default, but runServe logs a signal name only when the signal is not
// SIGUSR1.
const char* signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "none";
  }
}

// Deletes expired challenges, codes and operator sessions, and the samples
// past retention, every minute until stopped.
class Purger {
 public:
  // With fleet, rollups past their retention go too.
  Purger(Store& store, logline::Logger& log, bool fleet)
      : log_(log), fleet_(fleet), thread_([this, &store] { loop(store); }) {}
  // Wakes the thread out of its wait and joins it. A purge in progress is finished first, so this
  // can take as long as the store calls do. The store given to the constructor must still exist
  // here.
  ~Purger() {
    {
      // Set under the mutex: otherwise the flag could change between the thread's test of it and
      // its sleep, and the wake-up would be missed for up to a minute.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void loop(Store& store) {
    std::unique_lock lock(mu_);
    // wait_for returns the value of stop_: false after a full minute, which runs a round, and true
    // once the destructor has set it, which ends the loop.
    while (!cv_.wait_for(lock, kPurgeEvery, [this] { return stop_; })) {
      // Not held during the store calls, so the destructor can set stop_ while a purge runs. It is
      // taken again before the next wait, which needs it.
      lock.unlock();
      PurgeCounts n;
      // A failure is logged by the store; the next round tries again.
      const bool codes = store.purge(n).ok();
      // Separate variables rather than one && chain: a failed purge of codes does not keep the
      // samples from being purged in the same round.
      const bool samples = store.purgeSamples(n).ok();
      const bool rollups = !fleet_ || store.purgeRollups(n).ok();
      // Counts are logged only when the whole round succeeded. The two forms differ by the rollup
      // counts, which have a meaning only with fleet.
      if (codes && samples && rollups && !fleet_) {
        log_.debug("purged", {{"challenges", n.challenges},
                              {"codes", n.codes},
                              {"sessions", n.sessions},
                              {"samples", n.samples}});
      } else if (codes && samples && rollups) {
        log_.debug("purged", {{"challenges", n.challenges},
                              {"codes", n.codes},
                              {"sessions", n.sessions},
                              {"samples", n.samples},
                              {"minute_rollups", n.minuteRollups},
                              {"hour_rollups", n.hourRollups}});
      }
      lock.lock();
    }
  }

  logline::Logger& log_;
  const bool fleet_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  // Must stay the last member. Members are built in the order they are declared, and the thread
  // uses the mutex, the condition variable and the flag as soon as it starts.
  std::thread thread_;
};

// The retention options: "0" turns a limit off.
Error retention(const Args& args, StoreOptions& so) {
  const std::string age = args.get("sample-max-age", kDefaultSampleMaxAge);
  // Compared as text, so just the single character 0 takes this branch; other spellings go through
  // parseDuration.
  if (age == "0") {
    so.sampleMaxAge = std::chrono::nanoseconds::zero();
  } else if (!flag::parseDuration(age, so.sampleMaxAge)) {
    return Error("invalid -sample-max-age \"" + age + "\": use a duration such as 720h, or 0");
  }
  // The default is turned into text so that it takes the same path as a value given by the
  // operator.
  const std::string count = args.get("sample-max-count", std::to_string(kDefaultSampleMaxCount));
  auto [end, ec] =
      std::from_chars(count.data(), count.data() + count.size(), so.sampleMaxPerDevice);
  // from_chars stops at the first character that is no digit, so for "100x" the error code is
  // clear but end points at the x, and the value is refused. An empty string, a number too large
  // for the field and a negative one are refused too.
  if (ec != std::errc() || end != count.data() + count.size() || so.sampleMaxPerDevice < 0) {
    return Error("invalid -sample-max-count \"" + count + "\": use a count, or 0");
  }
  return Error();
}

// The fleet data options: -fleet turns it on; the rollup retentions apply
// only with it ("0" keeps rollups for ever).
Error fleetOptions(const Args& args, StoreOptions& so) {
  so.fleet = args.flag("fleet");
  // Each row holds the option's name, its default and the field of so to fill, so the loop writes
  // straight into the caller's options.
  const std::pair<std::string_view, std::pair<std::string_view, std::chrono::nanoseconds*>> ages[] =
      {{"rollup-minute-retention", {kDefaultMinuteRollupMaxAge, &so.minuteRollupMaxAge}},
       {"rollup-hour-retention", {kDefaultHourRollupMaxAge, &so.hourRollupMaxAge}}};
  for (const auto& [name, value] : ages) {
    const auto& [def, out] = value;
    if (!so.fleet) {
      // A retention given without -fleet is refused rather than ignored, so the operator learns
      // that it would have no effect. When it is absent, the field keeps the value it came with.
      if (args.has(name)) return Error("-" + std::string(name) + " needs -fleet");
      continue;
    }
    const std::string age = args.get(name, def);
    if (age == "0") {
      *out = std::chrono::nanoseconds::zero();
    } else if (!flag::parseDuration(age, *out)) {
      return Error("invalid -" + std::string(name) + " \"" + age +
                   "\": use a duration such as 168h, or 0");
    }
  }
  return Error();
}

// The incident options, only with -fleet: the status thresholds and
// -incident-confirm.
Error incidentOptions(const Args& args, bool fleet, IncidentOptions& io) {
  if (!fleet) {
    // Checked by presence, not by value: even an option set to its default is refused without
    // -fleet.
    if (anyStatusOption(args) || args.has("incident-confirm")) {
      return Error("the status and incident options need -fleet");
    }
    return Error();
  }
  if (Error err = statusOptions(args, io.status)) return err;
  // Without the option, io.confirm keeps the value IncidentOptions starts with; no default is
  // repeated here.
  if (args.has("incident-confirm")) {
    const std::string v = args.get("incident-confirm");
    if (v == "0") {
      io.confirm = std::chrono::nanoseconds::zero();
    } else if (!flag::parseDuration(v, io.confirm) || io.confirm.count() < 0) {
      return Error("invalid -incident-confirm \"" + v + "\": use a duration such as 2m, or 0");
    }
  }
  return Error();
}

// The webhook options, only with -fleet: the URL and the file of its secret
// go together. configured is false without them.
Error webhookOptions(const Args& args, bool fleet, WebhookOptions& wo, bool& configured) {
  // One of the three is enough to count as configured. A CA file given alone thus goes on to the
  // checks below and is refused there for want of the URL and the secret, instead of being dropped
  // in silence.
  configured = args.has("incident-webhook") || args.has("incident-webhook-secret-file") ||
               args.has("incident-webhook-ca-file");
  if (!configured) return Error();
  if (!fleet) return Error("-incident-webhook needs -fleet");
  if (args.get("incident-webhook").empty() || args.get("incident-webhook-secret-file").empty()) {
    return Error("-incident-webhook and -incident-webhook-secret-file go together");
  }
  // Has to come before the CA file check, which reads wo.url.tls.
  if (Error err = parseWebhookURL(args.get("incident-webhook"), wo.url)) return err;
  std::vector<std::string> secrets;
  if (Error err = secret::readSecretFile(args.get("incident-webhook-secret-file"), 1, secrets)) {
    return Error("-incident-webhook-secret-file: " + err.text());
  }
  wo.secret = std::move(secrets.front());
  wo.caFile = args.get("incident-webhook-ca-file");
  if (!wo.caFile.empty() && !wo.url.tls) {
    return Error("-incident-webhook-ca-file needs an https:// -incident-webhook");
  }
  return Error();
}

// How often the fleet gauges are read, only with -fleet.
Error gaugeOptions(const Args& args, bool fleet, FleetGaugeOptions& go) {
  // Leaves go.every as FleetGaugeOptions sets it.
  if (!args.has("fleet-metrics-every")) return Error();
  if (!fleet) return Error("-fleet-metrics-every needs -fleet");
  const std::string v = args.get("fleet-metrics-every");
  std::chrono::nanoseconds every{};
  if (!flag::parseDuration(v, every)) {
    return Error("invalid -fleet-metrics-every \"" + v + "\": use a duration such as 15s");
  }
  // Parsed in nanoseconds, kept in milliseconds, the fraction cut off: 15s becomes 15000.
  go.every = std::chrono::duration_cast<std::chrono::milliseconds>(every);
  return Error();
}

// Where devices reach a hub, shown by the console with each new code
// (-hub-url, only with -admin-listen): an http or https URL of a host,
// without user info, query or fragment, as it appears on a page.
Error hubURLOption(const Args& args, std::string& out) {
  if (!args.has("hub-url")) return Error();
  if (!args.has("admin-listen")) return Error("-hub-url needs -admin-listen");
  const std::string v = args.get("hub-url");
  auto url = boost::urls::parse_absolute_uri(v);
  // The parse result is tested first, and || stops there on failure, so the accessors run only on
  // a URL that was parsed.
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host().empty() ||
      url->has_userinfo() || url->has_query() || url->has_fragment()) {
    // Not repeated: a URL with user info may hold a password.
    return Error(
        "invalid -hub-url: use the http or https URL devices reach a hub at, without user "
        "info, query or fragment, such as https://hub.example:9081");
  }
  // The operator's own text is passed on; the parsed form served only for the checks.
  out = v;
  return Error();
}

}  // namespace

// The mask takes the group and other bits. For 0644 it leaves 044, so "0644" is returned; for 0600
// it leaves nothing, so the result is empty. A file that stat cannot reach gives an empty result
// too, since the caller uses this only for a warning.
std::string readableKeyFileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return {};
  // Room enough: the masked mode is at most 07777, four octal digits and the closing zero byte.
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return mode;
}

Error loadKeys(const Args& args, std::vector<std::string>& keys) {
  keys.clear();
  // The file takes precedence over the environment. When it cannot be read or holds no key, that
  // is an error and the variable is not tried.
  if (args.has("key-file")) {
    const std::string path = args.get("key-file");
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error("cannot read the key file " + path);
    std::string line;
    while (std::getline(in, line)) {
      // Only the end of a line is trimmed, which also makes files with CRLF line ends work.
      // Leading white space stays part of the key.
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
        line.pop_back();
      }
      if (!line.empty()) keys.push_back(std::move(line));
    }
    if (keys.empty()) return Error("the key file " + path + " holds no key");
    if (keys.size() > kMaxKeys) {
      return Error("the key file " + path + " holds " + std::to_string(keys.size()) +
                   " keys: give one, or two while hubs move to a new key");
    }
  } else if (const char* env = std::getenv("QUORIX_REGISTRY_KEY"); env != nullptr && *env != 0) {
    // Taken as it stands: unlike a line of the file, it is not trimmed.
    keys.emplace_back(env);
  } else {
    return Error("no key: give -key-file FILE or set QUORIX_REGISTRY_KEY");
  }
  // Runs for both sources. On an error keys may already be filled, so callers must go by the
  // returned error.
  for (const std::string& k : keys) {
    if (k.size() < kMinKeyBytes) {
      return Error("the key must be at least " + std::to_string(kMinKeyBytes) + " bytes long");
    }
  }
  return Error();
}

int runServe(const std::vector<std::string>& words) {
  Args args;
  if (Error err = parseArgs(words,
                            {{"listen"},
                             {"db"},
                             {"key-file"},
                             {"tls-cert"},
                             {"tls-key"},
                             {"metrics-listen"},
                             {"admin-listen"},
                             {"hub-url"},
                             {"sample-max-age"},
                             {"sample-max-count"},
                             {"fleet", true},
                             {"rollup-minute-retention"},
                             {"rollup-hour-retention"},
                             {"stale-after"},
                             {"offline-after"},
                             {"hot-at"},
                             {"degraded-below"},
                             {"incident-confirm"},
                             {"incident-webhook"},
                             {"incident-webhook-secret-file"},
                             {"incident-webhook-ca-file"},
                             {"fleet-metrics-every"},
                             kLogFormat,
                             kLogLevel},
                            args)) {
    // There is no logger yet, since its format and level are themselves options.
    say(err.text());
    std::fputs(usage().c_str(), stderr);
    return 2;
  }
  if (args.help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  std::unique_ptr<logline::Logger> logger;
  if (Error err = newLogger(args, logline::stderrSink(), logger)) {
    say(err.text());
    return 2;
  }
  logline::Logger& log = *logger;
  // Logs why the start is given up and hands the status back, so a caller can return it in one
  // statement. Status 2 is logged as "usage_error", others as "start_failed".
  auto refuse = [&log](const std::string& why, int status) {
    log.error(status == 2 ? "usage_error" : "start_failed", {{"error", why}});
    return status;
  };
  if (!args.positional.empty()) return refuse("serve takes no arguments", 2);
  if (args.get("db").empty()) return refuse("-db is required", 2);
  // Either option alone switches https on, so that a forgotten partner is refused below instead of
  // leaving the service on plain http.
  const bool https = args.has("tls-cert") || args.has("tls-key");
  if (https && (args.get("tls-cert").empty() || args.get("tls-key").empty())) {
    return refuse("-tls-cert and -tls-key go together", 2);
  }
  std::string hubURL;
  if (Error err = hubURLOption(args, hubURL)) return refuse(err.text(), 2);
  if (args.has("admin-listen")) {
    const std::string where = args.get("admin-listen");
    if (where.empty()) return refuse("-admin-listen needs HOST:PORT", 2);
    if (!https && !loopbackAddress(where)) {
      return refuse(
          "-admin-listen " + where + " is not a loopback address: it needs -tls-cert and -tls-key",
          2);
    }
  }
  StoreOptions so;
  if (Error err = retention(args, so)) return refuse(err.text(), 2);
  if (Error err = fleetOptions(args, so)) return refuse(err.text(), 2);
  // Copied now because so is moved into the store further down, while fleet is needed until the
  // workers start.
  const bool fleet = so.fleet;
  IncidentWatchOptions watchOptions;
  if (Error err = incidentOptions(args, fleet, watchOptions.incidents)) {
    return refuse(err.text(), 2);
  }
  // Samples count their device's miners with the thresholds this process
  // reads them with, so its summaries and pages read counts.
  so.status = watchOptions.incidents.status;
  FleetGaugeOptions gaugeOpts;
  gaugeOpts.status = watchOptions.incidents.status;
  if (Error err = gaugeOptions(args, fleet, gaugeOpts)) return refuse(err.text(), 2);
  WebhookOptions hookOptions;
  bool webhook = false;
  if (Error err = webhookOptions(args, fleet, hookOptions, webhook)) {
    // webhookOptions reports both kinds of failure as text, and the prefix tells them apart: a
    // secret file that could not be used is a failure (1), the rest is bad usage (2). Its message
    // must therefore keep the option name followed by the colon.
    return refuse(err.text(), err.text().starts_with("-incident-webhook-secret-file:") ? 1 : 2);
  }
  watchOptions.incidents.notify = webhook;
  std::vector<std::string> keys;
  // Comes after the option checks, so bad usage is reported before the key file is touched.
  if (Error err = loadKeys(args, keys)) return refuse(err.text(), 1);
  if (args.has("key-file")) {
    const std::string path = args.get("key-file");
    if (std::string mode = readableKeyFileMode(path); !mode.empty()) {
      log.warn("key_file_readable",
               {{"path", path}, {"mode", mode}, {"hint", "other users can read it: chmod 600 it"}});
    }
  }

  // Signals go to the main thread only: block them before any thread starts
  // so every thread inherits the mask, then wait for them below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);  // the serving thread ended on its own
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  so.path = args.get("db");
  // Log lines get this name in place of the connection string, which can hold a password.
  const std::string dbName = databaseName(so.path);
  so.log = [&log](std::string_view m) { log.error("storage", {{"message", m}}); };
  log.debug("opening", {{"db", dbName}, {"engine", isPostgres(so.path) ? "postgresql" : "sqlite"}});
  std::unique_ptr<Store> store;
  // Moves so away: nothing below may read it.
  if (Error err = Store::open(std::move(so), store)) return refuse(err.text(), 1);
  // A database that cannot take writes would answer 503 to every device:
  // better not to start.
  if (Error err = store->check()) return refuse(err.text(), 1);
  log.info("started", {{"version", QX_VERSION},
                       {"commit", QX_COMMIT},
                       {"db", dbName},
                       {"engine", store->postgres() ? "postgresql" : "sqlite"},
                       {"keys", static_cast<int64_t>(keys.size())}});

  // Store calls mostly wait for the disk; as many threads as the hub has
  // request slots lets its concurrent samples share commits.
  boost::asio::thread_pool blocking(16);
  Service service(*store, keys, blocking.get_executor());
  // Must follow the Service constructor, which is given the keys. Nothing below reads them from
  // this vector.
  for (std::string& k : keys) k.assign(k.size(), '\0');
  // At debug, the access log: one line per answer.
  if (log.enabled(logline::Level::Debug)) {
    service.logAnswersTo([&log](const Service::Answer& a) {
      log.debug("request",
                {{"action", a.action},
                 {"result", a.result},
                 {"status", a.status},
                 {"remote", a.remote},
                 {"took_us",
                  static_cast<int64_t>(
                      std::chrono::duration_cast<std::chrono::microseconds>(a.took).count())}});
    });
  }

  http::IoPool io(2);
  http::ServerOptions opts;
  const std::string listen = args.get("listen", "127.0.0.1:9090");
  // With https the plain server listens on loopback only, behind the TLS
  // front that owns the public address.
  opts.address = https ? "127.0.0.1:0" : listen;
  opts.readHeaderTimeout = std::chrono::seconds(10);
  opts.readTimeout = std::chrono::seconds(120);  // room for a 32 MiB sample
  opts.writeTimeout = std::chrono::seconds(30);
  opts.idleTimeout = std::chrono::seconds(60);
  // With -metrics-listen, a second listener serves what the service counts.
  const std::string metricsListen = args.get("metrics-listen");
  std::shared_ptr<metrics::MetricSet> metrics;
  if (!metricsListen.empty()) {
    metrics = std::make_shared<metrics::MetricSet>();
    service.countInto(std::make_shared<const ServiceMetrics>(*metrics));
    // Has to be set before opts is handed to the server below.
    opts.observer = web::NewListenerMetrics(*metrics, "quorix_registry_", "registry");
    metrics->gaugeFunc("quorix_registry_build_info",
                       "The running registry's version and commit; always 1.",
                       {{"version", QX_VERSION}, {"commit", QX_COMMIT}}, [] { return 1.0; });
    metrics::addProcessMetrics(*metrics);
  }
  http::Server server(io.context(), opts, service.handler());
  // Must come before the TLS front is opened: behind https the server asked for port 0, so the
  // system picks the port, and server.address() then tells the front where to relay.
  if (Error err = server.listen()) return refuse(err.text(), 1);
  std::unique_ptr<TlsFront> front;
  if (https) {
    if (Error err = TlsFront::open(listen, args.get("tls-cert"), args.get("tls-key"),
                                   server.address(), front)) {
      return refuse(err.text(), 1);
    }
  }
  std::optional<Health> health;
  std::optional<http::Server> scrape;
  if (metrics) {
    http::ServerOptions mo;
    mo.address = metricsListen;
    mo.readHeaderTimeout = std::chrono::seconds(10);
    mo.readTimeout = std::chrono::seconds(10);
    mo.writeTimeout = std::chrono::seconds(30);
    mo.idleTimeout = std::chrono::seconds(60);
    // health is declared before scrape and so destroyed after it, as the scrape server's handler
    // is made by health.
    health.emplace(*store, blocking.get_executor());
    scrape.emplace(io.context(), mo, health->handler(web::NewMetricsHandler(metrics)));
    if (Error err = scrape->listen()) return refuse(err.text(), 1);
  }
  // With -admin-listen, the administration API.
  std::unique_ptr<AdminListener> admin;
  if (args.has("admin-listen")) {
    AdminListenerOptions ao;
    ao.address = args.get("admin-listen");
    if (https) {
      ao.certFile = args.get("tls-cert");
      ao.keyFile = args.get("tls-key");
    }
    ao.api.status = watchOptions.incidents.status;
    ao.api.hubURL = hubURL;
    if (Error err = AdminListener::open(*store, io.context(), std::move(ao), log, admin)) {
      // Told apart by the message again: one that starts with the option's name is bad usage,
      // others are failures to start.
      return refuse(err.text(), err.text().starts_with("-admin-listen") ? 2 : 1);
    }
  }
  log.info("listening", {{"addr", front ? front->address() : server.address()},
                         {"scheme", front ? "https" : "http"}});
  if (scrape) log.info("metrics_listening", {{"addr", scrape->address()}});
  if (admin) {
    log.info("admin_listening",
             {{"addr", admin->address()}, {"scheme", admin->https() ? "https" : "http"}});
  }

  // The workers start only now, when the listeners are open, so a refused start has none to stop.
  Purger purger(*store, log, fleet);
  // With -fleet, stored samples without fleet data are derived in the
  // background; the log tells how far it got.
  std::optional<Backfill> backfill;
  if (fleet) {
    backfill.emplace(*store, BackfillOptions(), [&log](const BackfillProgress& p) {
      log.info(p.done ? "fleet_backfill_done" : "fleet_backfill",
               {{"derived", p.derived}, {"left", p.left}});
    });
  }
  // With -fleet and -metrics-listen, the fleet's gauges.
  std::optional<FleetGauges> gauges;
  if (fleet && metrics) gauges.emplace(*store, *metrics, gaugeOpts);
  // With -incident-webhook, the notifications the reviews write are sent.
  std::optional<IncidentWebhook> sender;
  if (webhook) {
    // Logged before the next statement moves hookOptions away.
    log.info("incident_webhook", {{"url", hookOptions.url.shown}});
    sender.emplace(*store, std::move(hookOptions), metrics.get(), [&log](const WebhookEvent& e) {
      switch (e.kind) {
        case WebhookEvent::Kind::Failing:
          log.warn("incident_webhook_failing", {{"error", e.error}});
          break;
        case WebhookEvent::Kind::Recovered:
          log.info("incident_webhook_recovered", {{"failed_attempts", e.count}});
          break;
        case WebhookEvent::Kind::Dropped:
          log.warn("incident_webhook_dropped",
                   {{"dropped", e.count}, {"hint", "the receiver is behind: the oldest went"}});
          break;
      }
    });
  }
  // With -fleet, incidents open and resolve as the fleet's status changes.
  std::optional<IncidentWatch> incidents;
  if (fleet) {
    // The callback uses sender, which is declared earlier and so destroyed later: the watch is
    // gone before the sender it wakes. Without a webhook, sender is empty and the review is only
    // logged.
    incidents.emplace(*store, watchOptions, [&log, &sender](const IncidentReview& r) {
      log.info("incidents", {{"opened", r.opened}, {"resolved", r.resolved}});
      if (sender) sender->wake();
    });
  }
  std::thread relaying;
  if (front) relaying = std::thread([&] { front->run(); });
  const pthread_t mainThread = pthread_self();
  // Whichever listener ends on its own ends the service.
  Error served, scrapeServed;
  std::thread serving([&] {
    // Written by this thread and read by the main thread only after the join below, so it needs no
    // lock. The same holds for the results of the other two listeners.
    served = server.serve();
    // Sent after an ordinary stop as well; the main thread no longer waits by then, and the
    // blocked signal just stays pending.
    pthread_kill(mainThread, SIGUSR1);
  });
  Error adminServed;
  std::thread adminServing;
  if (admin) {
    adminServing = std::thread([&] {
      adminServed = admin->serve();
      pthread_kill(mainThread, SIGUSR1);
    });
  }
  std::thread scraping;
  if (scrape) {
    scraping = std::thread([&] {
      scrapeServed = scrape->serve();
      pthread_kill(mainThread, SIGUSR1);
    });
  }

  int sig = 0;
  // A listener that ended before this point is not missed: its SIGUSR1 is blocked and stays
  // pending until it is taken here.
  sigwait(&signals, &sig);
  const auto stopping = std::chrono::steady_clock::now();
  if (sig != SIGUSR1) log.info("stopping", {{"signal", signalName(sig)}});
  // New connections are turned off at the front and the admin listener first, so none come in
  // while the servers behind them drain.
  if (front) front->stopAccepting();
  if (admin) admin->stopAccepting();
  const auto deadline = stopping + kShutdownGrace;
  for (http::Server* s : {&server, scrape ? &*scrape : nullptr}) {
    if (s == nullptr) continue;
    // A signal from outside lets requests in progress finish. SIGUSR1 means that a listener has
    // ended by itself, and the rest are closed at once.
    if (sig != SIGUSR1) {
      // The deadline is a fixed point in time: if the first server takes 7 s to drain, the next
      // has 3 s left. A server that misses it is closed.
      if (Error err = s->shutdown(deadline)) {
        log.warn("shutdown_cut_short", {{"error", err.text()}});
        s->close();
      }
    } else {
      s->close();
    }
  }
  if (admin) {
    if (sig != SIGUSR1) {
      if (Error err = admin->shutdown(deadline)) {
        log.warn("shutdown_cut_short", {{"error", err.text()}});
        admin->close();
      }
    } else {
      admin->close();
    }
  }
  // serve() can return now that its server was shut down or closed. The joins also make the stored
  // errors ready to read.
  serving.join();
  if (scraping.joinable()) scraping.join();
  if (adminServing.joinable()) adminServing.join();
  // Closed only after the server behind it has finished, since the answers to https clients travel
  // back through this front.
  if (front) {
    front->close();
    relaying.join();
  }
  // Waits for store calls still in the pool. It comes after the serving threads have ended and
  // while the store still exists.
  blocking.join();
  if (sig == SIGUSR1) {
    // Closing the others makes them end too, so the one at fault is the one whose error is not
    // kServerClosed. If neither of the first two has such an error, the admin listener's result is
    // reported.
    const Error& failed = served && served.text() != http::kServerClosed ? served
                          : scrapeServed && scrapeServed.text() != http::kServerClosed
                              ? scrapeServed
                              : adminServed;
    log.error("serve_failed", {{"error", failed.text()}});
    return 1;
  }
  // Reached after a drain that was cut short too: that is logged as a warning, and the exit status
  // is still 0.
  log.info("stopped",
           {{"took_ms", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - stopping)
                                                 .count())}});
  return 0;
}

}  // namespace qx::registry
