#include "cmd/quorix-registry/serve.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/thread_pool.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "build_info.h"

#include "cmd/quorix-registry/admin.h"
#include "internal/platform/flag/duration.h"
#include "internal/platform/http/io_pool.h"
#include "internal/platform/http/server.h"
#include "internal/platform/metrics/process.h"
#include "internal/platform/web/listener_metrics.h"
#include "internal/platform/web/metrics_handler.h"
#include "internal/registry/service.h"
#include "internal/registry/store.h"
#include "internal/registry/tls_front.h"

namespace qx::registry {
namespace {

constexpr size_t kMinKeyBytes = 16;
constexpr auto kPurgeEvery = std::chrono::minutes(1);
constexpr auto kShutdownGrace = std::chrono::seconds(10);
// Retention when the operator says nothing: a month, and the newest 10000
// samples of each device (a week at one sample a minute).
constexpr std::string_view kDefaultSampleMaxAge = "720h";
constexpr int64_t kDefaultSampleMaxCount = 10000;

void say(std::string_view line) {
  std::string s = "quorix-registry: ";
  s += line;
  s += '\n';
  std::fwrite(s.data(), 1, s.size(), stderr);
}

// Deletes expired challenges and codes, and the samples past retention,
// every minute until stopped.
class Purger {
 public:
  explicit Purger(Store& store) : thread_([this, &store] { loop(store); }) {}
  ~Purger() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void loop(Store& store) {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, kPurgeEvery, [this] { return stop_; })) {
      lock.unlock();
      PurgeCounts n;
      // A failure is logged by the store; the next round tries again.
      (void)store.purge(n);
      (void)store.purgeSamples(n);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// The retention options: "0" turns a limit off.
Error retention(const Args& args, StoreOptions& so) {
  const std::string age = args.get("sample-max-age", kDefaultSampleMaxAge);
  if (age == "0") {
    so.sampleMaxAge = std::chrono::nanoseconds::zero();
  } else if (!flag::parseDuration(age, so.sampleMaxAge)) {
    return Error("invalid -sample-max-age \"" + age + "\": use a duration such as 720h, or 0");
  }
  const std::string count = args.get("sample-max-count", std::to_string(kDefaultSampleMaxCount));
  auto [end, ec] =
      std::from_chars(count.data(), count.data() + count.size(), so.sampleMaxPerDevice);
  if (ec != std::errc() || end != count.data() + count.size() || so.sampleMaxPerDevice < 0) {
    return Error("invalid -sample-max-count \"" + count + "\": use a count, or 0");
  }
  return Error();
}

}  // namespace

std::string keyFileWarning(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return {};
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "warning: the key file " + path + " can be read by other users (mode " + mode +
         "): chmod 600 it";
}

Error loadKey(const Args& args, std::string& key) {
  if (args.has("key-file")) {
    const std::string path = args.get("key-file");
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error("cannot read the key file " + path);
    key.assign(std::istreambuf_iterator<char>(in), {});
    while (!key.empty() &&
           (key.back() == '\n' || key.back() == '\r' || key.back() == ' ' || key.back() == '\t')) {
      key.pop_back();
    }
  } else if (const char* env = std::getenv("QUORIX_REGISTRY_KEY")) {
    key = env;
  }
  if (key.empty()) return Error("no key: give -key-file FILE or set QUORIX_REGISTRY_KEY");
  if (key.size() < kMinKeyBytes) {
    return Error("the key must be at least " + std::to_string(kMinKeyBytes) + " bytes long");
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
                             {"sample-max-age"},
                             {"sample-max-count"}},
                            args)) {
    say(err.text());
    std::fputs(usage().c_str(), stderr);
    return 2;
  }
  if (args.help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  if (!args.positional.empty()) {
    say("serve takes no arguments");
    return 2;
  }
  if (args.get("db").empty()) {
    say("-db is required");
    return 2;
  }
  const bool https = args.has("tls-cert") || args.has("tls-key");
  if (https && (args.get("tls-cert").empty() || args.get("tls-key").empty())) {
    say("-tls-cert and -tls-key go together");
    return 2;
  }
  StoreOptions so;
  if (Error err = retention(args, so)) {
    say(err.text());
    return 2;
  }
  std::string key;
  if (Error err = loadKey(args, key)) {
    say(err.text());
    return 1;
  }
  if (args.has("key-file")) {
    if (std::string w = keyFileWarning(args.get("key-file")); !w.empty()) say(w);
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
  so.log = [](std::string_view m) { say("storage: " + std::string(m)); };
  std::unique_ptr<Store> store;
  if (Error err = Store::open(std::move(so), store)) {
    say(err.text());
    return 1;
  }
  // A database that cannot take writes would answer 503 to every device:
  // better not to start.
  if (Error err = store->check()) {
    say(err.text());
    return 1;
  }

  // Store calls mostly wait for the disk; as many threads as the hub has
  // request slots lets its concurrent samples share commits.
  boost::asio::thread_pool blocking(16);
  Service service(*store, key, blocking.get_executor());
  key.assign(key.size(), '\0');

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
    opts.observer = web::NewListenerMetrics(*metrics, "quorix_registry_", "registry");
    metrics->gaugeFunc("quorix_registry_build_info",
                       "The running registry's version and commit; always 1.",
                       {{"version", QX_VERSION}, {"commit", QX_COMMIT}}, [] { return 1.0; });
    metrics::addProcessMetrics(*metrics);
  }
  http::Server server(io.context(), opts, service.handler());
  if (Error err = server.listen()) {
    say(err.text());
    return 1;
  }
  std::unique_ptr<TlsFront> front;
  if (https) {
    if (Error err = TlsFront::open(listen, args.get("tls-cert"), args.get("tls-key"),
                                   server.address(), front)) {
      say(err.text());
      return 1;
    }
  }
  std::optional<http::Server> scrape;
  if (metrics) {
    http::ServerOptions mo;
    mo.address = metricsListen;
    mo.readHeaderTimeout = std::chrono::seconds(10);
    mo.readTimeout = std::chrono::seconds(10);
    mo.writeTimeout = std::chrono::seconds(30);
    mo.idleTimeout = std::chrono::seconds(60);
    scrape.emplace(io.context(), mo, web::NewMetricsHandler(metrics));
    if (Error err = scrape->listen()) {
      say(err.text());
      return 1;
    }
  }
  say("listening on " + (front ? front->address() + " (https)" : server.address()));
  if (scrape) say("metrics on " + scrape->address());

  Purger purger(*store);
  std::thread relaying;
  if (front) relaying = std::thread([&] { front->run(); });
  const pthread_t mainThread = pthread_self();
  // Whichever listener ends on its own ends the service.
  Error served, scrapeServed;
  std::thread serving([&] {
    served = server.serve();
    pthread_kill(mainThread, SIGUSR1);
  });
  std::thread scraping;
  if (scrape) {
    scraping = std::thread([&] {
      scrapeServed = scrape->serve();
      pthread_kill(mainThread, SIGUSR1);
    });
  }

  int sig = 0;
  sigwait(&signals, &sig);
  if (front) front->stopAccepting();
  const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  for (http::Server* s : {&server, scrape ? &*scrape : nullptr}) {
    if (s == nullptr) continue;
    if (sig != SIGUSR1) {
      if (Error err = s->shutdown(deadline)) {
        say(err.text());
        s->close();
      }
    } else {
      s->close();
    }
  }
  serving.join();
  if (scraping.joinable()) scraping.join();
  if (front) {
    front->close();
    relaying.join();
  }
  blocking.join();
  if (sig == SIGUSR1) {
    const Error& failed = served && served.text() != http::kServerClosed ? served : scrapeServed;
    say(failed.text());
    return 1;
  }
  return 0;
}

}  // namespace qx::registry
