#include "cmd/quorix-connect-hub/run.h"

#include <signal.h>

#include <atomic>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "build_info.h"
#include "cmd/quorix-connect-hub/device_config.h"
#include "internal/connecthub/base/base_handler.h"
#include "internal/platform/flag/flag.h"
#include "internal/platform/http/io_pool.h"
#include "internal/platform/http/server.h"
#include "internal/platform/metrics/counter.h"
#include "internal/platform/metrics/process.h"
#include "internal/platform/web/health_handler.h"
#include "internal/platform/web/listener_metrics.h"
#include "internal/platform/web/metrics_handler.h"

namespace qx::hub {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

constexpr auto kShutdownTimeout = 10s;
// A device's request body must keep up this rate once the grace has passed:
// device bodies are small JSON documents that arrive within the grace, so
// only a stalled or trickling upload, which would otherwise hold one of the
// few device API slots for the whole read time-out, is cut.
constexpr std::size_t kDeviceMinBodyRate = 240;  // bytes per second
constexpr auto kDeviceBodyRateGrace = 5s;

// What run waits for: the stop signal and `done`, the results of the
// listeners' serving loops (a queue, so none ever waits to deliver),
// in the order they happened.
class Events {
 public:
  void stop() {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    queue_.push_back(std::nullopt);
    cv_.notify_all();
  }
  void done(Error result) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(result));
    cv_.notify_all();
  }
  // The first event: nullopt for the stop signal, else a listener's result.
  std::optional<Error> next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty(); });
    auto e = std::move(queue_.front());
    queue_.pop_front();
    return e;
  }
  // The next listener result, skipping the stop signal.
  Error nextResult() {
    for (;;)
      if (auto e = next()) return *e;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::deque<std::optional<Error>> queue_;
};

http::ServerOptions listenerOptions(std::string address, std::chrono::seconds readHeader,
                                    std::chrono::seconds read, std::chrono::seconds write,
                                    std::chrono::seconds idle) {
  http::ServerOptions o;
  o.address = std::move(address);
  o.readHeaderTimeout = readHeader;
  o.readTimeout = read;
  o.writeTimeout = write;
  o.idleTimeout = idle;
  return o;
}

bool isServerClosed(const Error& e) { return e.text() == http::kServerClosed; }

// What every scrape of the hub shows besides what its parts count.
void addHubMetrics(metrics::MetricSet& set, const server::Build& build) {
  set.gaugeFunc("quorix_hub_build_info", "The running hub's version and commit; always 1.",
                {{"version", build.Version}, {"commit", build.Commit}}, [] { return 1.0; });
  metrics::addProcessMetrics(set);
}

// A listener serving on a thread of its own; its result goes to events.
// It binds and listens before the constructor returns, so the listener made
// next cannot race it for the address: a device listener on the service
// address always fails its own bind, never the service listener's listen.
class Listener {
 public:
  Listener(http::IoPool& pool, http::ServerOptions options, http::Handler handler,
           const std::shared_ptr<Events>& events)
      : server_(pool, std::move(options), std::move(handler)) {
    Error listening = server_.listen();
    thread_ = std::thread(
        [this, events, listening] { events->done(listening ? listening : server_.serve()); });
  }
  ~Listener() {
    server_.close();
    thread_.join();
  }
  http::Server& server() { return server_; }

 private:
  http::Server server_;
  std::thread thread_;
};

// Re-reads the key files on every SIGHUP, for as long as the set exists. A
// reload that fails keeps the keys in use; with a log, either outcome is a
// line (naming the file at fault, never a key).
void reloadOnHangup(boost::asio::signal_set& hangup, std::function<Error()> reload,
                    std::shared_ptr<log::Logger> logger) {
  hangup.async_wait([&hangup, reload = std::move(reload), logger = std::move(logger)](
                        const boost::system::error_code& ec, int) mutable {
    if (ec) return;
    const Error err = reload();
    if (logger && err) {
      logger->log(log::Level::Error, "keys_reload_failed", {{"message", err.text()}});
    } else if (logger) {
      logger->log(log::Level::Info, "keys_reloaded");
    }
    reloadOnHangup(hangup, std::move(reload), std::move(logger));
  });
}

// The requests that listeners are serving, counted only when the log wants
// the figure for the shutdown line: a gauge of per-thread cells, so that
// counting shares no cache line between I/O threads.
awaitable<void> countedServe(const http::Handler& inner, metrics::Gauge& n, http::Request& r,
                             http::Response& w) {
  n.inc();
  struct done {
    metrics::Gauge& n;
    ~done() { n.dec(); }
  } counted{n};
  co_await inner(r, w);
}

// inner and n must outlive every listener that serves with the result.
http::Handler counting(const http::Handler& inner, metrics::Gauge& n) {
  return [&inner, &n](http::Request& r, http::Response& w) { return countedServe(inner, n, r, w); };
}

std::string joined(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::string_view n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

std::string_view signalName(int signal) {
  return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "other";
}

}  // namespace

Error run(std::string_view program, const std::vector<std::string>& args) {
  // The options; nothing may be left over.
  std::string listen, deviceConfig;
  flag::FlagSet flags{std::string(program)};
  flags.stringVar(listen, "listen", "127.0.0.1:9080", "HTTP listen address");
  flags.stringVar(deviceConfig, "device-config", "", "Private device API configuration");
  flags.parseOrExit(args);
  if (!flags.args().empty()) return Error("unexpected arguments");

  // One context per processor: each connection stays on one thread. Made
  // before the handler so that it outlives it: a shared session store keeps
  // its connections on these contexts.
  http::IoPool pool(0, http::IoPool::Layout::PerThread);

  // The handler, and with a device configuration the device listener's
  // address; a bad configuration stops us before anything starts.
  const server::Build build{QX_VERSION, QX_COMMIT, "linux", "amd64"};
  http::Handler handler = server::NewHandler(build);
  std::string meshListen, metricsListen;
  std::shared_ptr<metrics::MetricSet> metrics;
  std::function<Error()> reloadKeys;
  DeviceSetup setup;
  if (!deviceConfig.empty()) {
    if (Error e = loadDeviceConfig(deviceConfig, build, setup)) return e;
    handler = std::move(setup.handler);
    meshListen = std::move(setup.listen);
    metricsListen = std::move(setup.metricsListen);
    metrics = std::move(setup.metrics);
    reloadKeys = std::move(setup.reloadKeys);
  }
  // With "log": the event lines, and the requests in flight counted for the
  // shutdown line. Without it nothing below writes anything.
  const std::shared_ptr<log::Logger> logger = setup.logger;
  const http::Handler uncounted = std::move(handler);
  metrics::Gauge serving;
  handler = logger ? counting(uncounted, serving) : uncounted;
  if (metrics) addHubMetrics(*metrics, build);
  if (metrics && logger) {
    metrics->counterFunc("quorix_hub_log_lines_dropped_total",
                         "Log lines dropped because the output did not keep up.", {},
                         [logger] { return static_cast<double>(logger->dropped()); });
  }

  // Both listeners pay for large request headers from one budget, so the
  // process as a whole holds a bounded amount for them.
  auto headerBudget = std::make_shared<http::MemoryBudget>(http::kDefaultHeaderBudget);
  auto events = std::make_shared<Events>();

  // SIGINT and SIGTERM become one stop signal, caught before any listener
  // starts. While the set exists their default action (ending the process)
  // is suspended, so a second signal during shutdown does nothing.
  // Destroying the set restores the default.
  boost::asio::signal_set signals(pool.context(), SIGINT, SIGTERM);
  auto signalled = std::make_shared<std::atomic<int>>(0);
  signals.async_wait([events, signalled](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    signalled->store(signal);
    events->stop();
  });
  // Keys read from files are read again on SIGHUP. Without them SIGHUP keeps
  // its default action.
  std::optional<boost::asio::signal_set> hangup;
  if (reloadKeys) {
    hangup.emplace(pool.context(), SIGHUP);
    reloadOnHangup(*hangup, std::move(reloadKeys), setup.logger);
  }

  // The service listener, then the device listener, then the metrics
  // listener when one is configured, each serving on its own thread. Leaving
  // this scope closes them in the reverse order (at once), which only matters
  // when run fails: after a clean shutdown all are closed already.
  http::ServerOptions serviceOptions = listenerOptions(listen, 5s, 15s, 15s, 60s);
  serviceOptions.headerBudget = headerBudget;
  if (metrics)
    serviceOptions.observer = web::NewListenerMetrics(*metrics, "quorix_hub_", "service");
  Listener service(pool, std::move(serviceOptions), handler, events);
  std::optional<Listener> mesh;
  if (!meshListen.empty()) {
    http::ServerOptions meshOptions = listenerOptions(meshListen, 5s, 30s, 30s, 30s);
    meshOptions.headerBudget = headerBudget;
    meshOptions.minBodyRate = kDeviceMinBodyRate;
    meshOptions.minBodyRateGrace = kDeviceBodyRateGrace;
    if (metrics) meshOptions.observer = web::NewListenerMetrics(*metrics, "quorix_hub_", "device");
    mesh.emplace(pool, std::move(meshOptions), handler, events);
  }
  // The metrics listener has the service listener's settings and draws on
  // the same header budget.
  std::optional<Listener> scrape;
  if (metrics) {
    http::ServerOptions scrapeOptions = listenerOptions(metricsListen, 5s, 15s, 15s, 60s);
    scrapeOptions.headerBudget = headerBudget;
    scrape.emplace(pool, std::move(scrapeOptions),
                   web::NewMetricsHandler(metrics, std::move(setup.readiness)), events);
  }
  if (logger) {
    logger->log(
        log::Level::Info, "start",
        {{"version", build.Version},
         {"commit", build.Commit},
         {"listen", service.server().address()},
         log::OmitEmpty("device_listen", mesh ? mesh->server().address() : std::string()),
         log::OmitEmpty("metrics_listen", scrape ? scrape->server().address() : std::string()),
         {"registry", setup.registry},
         {"store", setup.store},
         {"keys", joined(setup.optionalKeys)}});
  }

  // Whichever comes first decides: a listener that ends returns its error;
  // the stop signal shuts every listener down, giving the requests in
  // flight until kShutdownTimeout to finish.
  if (std::optional<Error> first = events->next()) {
    if (isServerClosed(*first)) return {};
    if (logger)
      logger->logReserved(log::Level::Error, "listener_failed", {{"error", first->text()}});
    return *first;
  }
  const auto signalledAt = std::chrono::steady_clock::now();
  const auto deadline = signalledAt + kShutdownTimeout;
  const std::int64_t draining = serving.value();
  // No listener takes a new connection once the signal has come, even
  // while the other is still being waited for.
  service.server().stopAccepting();
  if (mesh) mesh->server().stopAccepting();
  if (scrape) scrape->server().stopAccepting();
  const auto drain = [&]() -> Error {
    if (Error e = service.server().shutdown(deadline)) return e;
    if (mesh) {
      if (Error e = mesh->server().shutdown(deadline)) return e;
    }
    if (scrape) {
      if (Error e = scrape->server().shutdown(deadline)) return e;
    }
    if (Error e = events->nextResult(); e && !isServerClosed(e)) return e;
    return {};
  };
  Error drained = drain();
  if (logger) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - signalledAt);
    // The process's last word: never the line a flood of access lines
    // pushes out.
    logger->logReserved(drained ? log::Level::Error : log::Level::Info, "shutdown",
                        {{"signal", signalName(signalled->load())},
                         {"requests_drained", draining},
                         {"duration_ms", static_cast<std::int64_t>(took.count())},
                         log::OmitEmpty("error", drained ? drained.text() : std::string())});
  }
  return drained;
}

}  // namespace qx::hub
