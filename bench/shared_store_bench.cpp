// Sessions and rate windows in the hub's memory against a shared Redis, end
// to end through the hub binary, in one run:
//   - one hub with the in-memory stores,
//   - one hub with the Redis stores,
//   - two hubs sharing one Redis (sessions proved on one hub, samples sent
//     through the other).
// For each: session proofs per second (a proof issues a session), small
// samples per second (each comes whole with its head, so on Redis its
// session is looked up once, with its window), the latency of each request
// at the 50th and 99th percentile, and the CPU time per request of the hubs
// and of redis-server. The store's added latency is the one-hub Redis figure
// less the in-memory one.
//
// All configurations run side by side, and each phase is measured in short
// slices taken in turn (memory, Redis, two hubs, memory, ...): on a machine
// that others share, a burst of their work then falls on every
// configuration alike instead of on whichever ran at that moment. Each
// Redis is a redis-server of the benchmark's own on a unix socket; the
// registry is a loopback fake that answers at once.
//
// Placement "shared" (the default) lets every process use every core, so
// redis-server, the clients and the registry take their CPU from the hubs'.
// Placement "hub-core" keeps the hubs on one core and everything else on
// another, as in a fleet where Redis, the devices and the registry run on
// machines of their own: the rates then show what the hub itself can do.
//
// Registry "per-call" (the default) closes each registry connection after
// one answer, so the hubs' default client opens one per call; "kept-alive"
// serves request after request on a connection and gives every hub
// "registry_connections": 8, as a fleet's operator would run it.
//
//   shared_store_bench [seconds per phase=3] [connections=8] [hub binary=this build's, or -]
//       [slice seconds=0.25] [placement=shared|hub-core] [registry=per-call|kept-alive]
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/device_bench.h"
#include "bench/hub_process.h"
#include "internal/connecthub/registryclient/testing/fake_registry.h"
#include "internal/connectprotocol/protocol/protocol.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/json/json.h"
#include "internal/platform/redis/testing/test_server.h"

namespace {

using namespace qx;
using bench::Conn;
using Clock = std::chrono::steady_clock;

constexpr const char* kGatewayKey = "bench-gateway-key";
constexpr int kDevices = 2048;  // each stays far inside its 120 requests a minute
const std::string kSample = R"({"sequence":1,"at":"2025-01-02T08:00:00Z"})";

// With hub-core placement: the core the hubs run on, and the one for
// everything else.
struct Placement {
  int hubCore = -1, otherCore = -1;
  bool pinned() const { return hubCore >= 0; }
};

struct Setup {
  const char* name;
  bool redis;
  int hubs;
};

struct Phase {
  long ok = 0, refused = 0;
  double seconds = 0;
  double hubCpuSeconds = 0;       // used by the hubs during the phase, together
  double storeCpuSeconds = 0;     // used by redis-server
  double benchCpuSeconds = 0;     // used by this process: the clients and the fake registry
  std::vector<double> latencies;  // ms
  double rate() const { return seconds > 0 ? ok / seconds : 0; }
  double cpuMicrosEach() const { return ok > 0 ? hubCpuSeconds / ok * 1e6 : 0; }
  double storeCpuMicrosEach() const { return ok > 0 ? storeCpuSeconds / ok * 1e6 : 0; }
  double totalCpuMicrosEach() const {
    return ok > 0 ? (hubCpuSeconds + storeCpuSeconds + benchCpuSeconds) / ok * 1e6 : 0;
  }
  double percentile(double p) const {
    if (latencies.empty()) return 0;
    return latencies[std::min(latencies.size() - 1,
                              static_cast<std::size_t>(latencies.size() * p))];
  }
};

struct Result {
  Phase proofs, samples;
};

// Adds slice to total; the latencies are sorted once at the end.
void add(Phase& total, Phase&& slice) {
  total.ok += slice.ok;
  total.refused += slice.refused;
  total.seconds += slice.seconds;
  total.hubCpuSeconds += slice.hubCpuSeconds;
  total.storeCpuSeconds += slice.storeCpuSeconds;
  total.benchCpuSeconds += slice.benchCpuSeconds;
  total.latencies.insert(total.latencies.end(), slice.latencies.begin(), slice.latencies.end());
}

// Runs fn(thread, deadline, phase-of-thread) on every thread for seconds and
// merges what they measured.
template <class F>
Phase measure(int threads, double seconds, F fn) {
  std::vector<Phase> parts(threads);
  const auto start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      try {
        fn(t, end, parts[t]);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "connection %d: %s\n", t, e.what());
      }
    });
  }
  for (auto& w : workers) w.join();
  Phase all;
  all.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& p : parts) {
    all.ok += p.ok;
    all.refused += p.refused;
    all.latencies.insert(all.latencies.end(), p.latencies.begin(), p.latencies.end());
  }
  return all;
}

// One timed POST; counts it in phase.
int timedPost(Conn& c, Phase& phase, const std::string& target, const std::string& body,
              const std::string& peer, const std::string& token, std::string& out) {
  const auto t0 = Clock::now();
  const int status = c.post(target, body, kGatewayKey, peer, token, out);
  phase.latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  if (status == 200) {
    ++phase.ok;
  } else if (phase.refused++ == 0) {
    std::fprintf(stderr, "refused: %d %s", status, out.c_str());
  }
  return status;
}

// One configuration, started once and measured slice by slice.
class Configuration {
 public:
  Configuration(const char* hubBinary, const Setup& setup, int threads,
                const std::string& registryURL, const Placement& placement, bool keptAlive)
      : setup_(setup), tokens_(kDevices), proofCursor_(threads, 0), sampleCursor_(threads, 0) {
    if (setup.redis) {
      store_.emplace();
      if (!store_->running()) std::fprintf(stderr, "redis-server did not start\n");
    }
    for (int h = 0; h < setup.hubs; ++h) {
      ports_.push_back(bench::freePort());
      std::string config = R"({"registry_url":")" + registryURL +
                           R"(","registry_key":"rk","gateway_key":")" + kGatewayKey +
                           R"(","gateway_source":"127.0.0.1","listen":"127.0.0.1:)" +
                           std::to_string(ports_.back()) + "\"";
      if (store_) config += R"(,"session_store":")" + store_->url() + "\"";
      if (keptAlive) config += R"(,"registry_connections":8)";
      {
        // Started on the hub core, the hub sizes its I/O threads for it.
        std::optional<bench::OnCore> core;
        if (placement.pinned()) {
          core.emplace(placement.hubCore);
          if (!core->ok())
            std::fprintf(stderr, "hub %d not kept on core %d\n", h, placement.hubCore);
        }
        hubs_.push_back(std::make_unique<bench::Hub>(hubBinary, config + "}", ports_.back()));
      }
      if (!hubs_.back()->ready()) std::fprintf(stderr, "hub %d did not start\n", h);
    }
    // Keep-alive connections for each phase, made as it begins (the hub
    // closes connections left idle for long): proofs on the first hub,
    // samples on the other when there are two.
    for (int t = 0; t < threads; ++t) {
      proofConns_.push_back(std::make_unique<Conn>(ports_[t % ports_.size()]));
    }
  }

  const Setup& setup() const { return setup_; }
  Result& result() { return result_; }

  // Proofs for a slice; each connection goes on with its own devices where
  // it stopped, and keeps the last token of each for the samples.
  void proveFor(double seconds, const std::vector<std::vector<std::string>>& bodies) {
    const int threads = static_cast<int>(proofConns_.size());
    const double cpu0 = hubCpu(), store0 = storeCpu(),
                 bench0 = bench::processCpuSeconds(::getpid());
    Phase slice = measure(threads, seconds, [&](int t, Clock::time_point end, Phase& phase) {
      std::string out;
      while (Clock::now() < end) {
        const std::size_t k = proofCursor_[t]++ % bodies[t].size();
        const int i = t + static_cast<int>(k) * threads;
        if (timedPost(*proofConns_[t], phase, "/exchange/session", bodies[t][k], bench::address(i),
                      "", out) == 200) {
          protocol::Session s;
          if (json::decode(std::string_view(out).substr(8, out.size() - 10), s, json::Mode::Lenient)
                  .ok()) {
            tokens_[i] = std::move(s.Token);
          }
        }
      }
    });
    slice.hubCpuSeconds = hubCpu() - cpu0;
    slice.storeCpuSeconds = storeCpu() - store0;
    slice.benchCpuSeconds = bench::processCpuSeconds(::getpid()) - bench0;
    add(result_.proofs, std::move(slice));
  }

  // Samples for a slice, for the devices that hold a session.
  void sampleFor(double seconds) {
    // The proofs' connections are closed once the samples begin.
    const int threads = static_cast<int>(proofCursor_.size());
    if (sampleConns_.empty()) {
      proofConns_.clear();
      for (int t = 0; t < threads; ++t) {
        sampleConns_.push_back(std::make_unique<Conn>(ports_[(t + 1) % ports_.size()]));
      }
    }
    const double cpu0 = hubCpu(), store0 = storeCpu(),
                 bench0 = bench::processCpuSeconds(::getpid());
    Phase slice = measure(threads, seconds, [&](int t, Clock::time_point end, Phase& phase) {
      std::string out;
      for (int tries = 0; tries < kDevices && Clock::now() < end; ++tries) {
        const int i = static_cast<int>((t + sampleCursor_[t]++ * threads) % kDevices);
        if (tokens_[i].empty()) continue;
        tries = 0;
        timedPost(*sampleConns_[t], phase, "/exchange/sample", kSample, bench::address(i),
                  tokens_[i], out);
      }
    });
    slice.hubCpuSeconds = hubCpu() - cpu0;
    slice.storeCpuSeconds = storeCpu() - store0;
    slice.benchCpuSeconds = bench::processCpuSeconds(::getpid()) - bench0;
    add(result_.samples, std::move(slice));
  }

  void finish() {
    std::sort(result_.proofs.latencies.begin(), result_.proofs.latencies.end());
    std::sort(result_.samples.latencies.begin(), result_.samples.latencies.end());
  }

 private:
  double hubCpu() const {
    double total = 0;
    for (const auto& hub : hubs_) total += hub->cpuSeconds();
    return total;
  }
  double storeCpu() const { return store_ ? bench::processCpuSeconds(store_->pid()) : 0; }

  Setup setup_;
  std::optional<redis::test::TestServer> store_;
  std::vector<int> ports_;
  std::vector<std::unique_ptr<bench::Hub>> hubs_;
  std::vector<std::unique_ptr<Conn>> proofConns_, sampleConns_;
  std::vector<std::string> tokens_;
  std::vector<std::size_t> proofCursor_, sampleCursor_;
  Result result_;
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 3.0;
  const int threads = argc > 2 ? std::stoi(argv[2]) : 8;
  const char* hubBinary = argc > 3 && std::string_view(argv[3]) != "-" ? argv[3] : QX_HUB_BINARY;
  const double slice = argc > 4 ? std::stod(argv[4]) : 0.25;
  const std::string_view placementName = argc > 5 ? argv[5] : "shared";
  const std::string_view registryName = argc > 6 ? argv[6] : "per-call";
  if (registryName != "per-call" && registryName != "kept-alive") {
    std::fprintf(stderr, "registry: per-call or kept-alive\n");
    return 2;
  }
  const bool keptAlive = registryName == "kept-alive";

  Placement placement;
  // With hub-core placement this thread, and so every thread and process
  // started while main runs (redis-server among them), stays on the other
  // core; the hubs are started on theirs.
  std::optional<bench::OnCore> onOtherCore;
  if (placementName == "hub-core") {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
      for (int cpu = 0; cpu < CPU_SETSIZE && placement.otherCore < 0; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        (placement.hubCore < 0 ? placement.hubCore : placement.otherCore) = cpu;
      }
    }
    if (placement.otherCore >= 0) onOtherCore.emplace(placement.otherCore);
    if (!onOtherCore || !onOtherCore->ok()) {
      std::fprintf(stderr, "hub-core placement needs two cores\n");
      return 2;
    }
  } else if (placementName != "shared") {
    std::fprintf(stderr, "placement: shared or hub-core\n");
    return 2;
  }

  bench::Fleet fleet(kDevices, keptAlive);

  // Each connection proves for devices of its own; the challenges stay
  // acceptable for a minute, longer than the three configurations take
  // together with the default phases.
  const Time expires = Time::now().add(std::chrono::minutes(1)).utc();
  std::vector<std::vector<std::string>> bodies(threads);
  for (int t = 0; t < threads; ++t) {
    for (int i = t; i < kDevices; i += threads) {
      bodies[t].push_back(bench::proofBody(fleet.keys[i], i, expires));
    }
  }

  const Setup setups[] = {
      {"memory, one hub", false, 1}, {"redis, one hub", true, 1}, {"redis, two hubs", true, 2}};
  std::vector<std::unique_ptr<Configuration>> configurations;
  for (const Setup& s : setups) {
    configurations.push_back(std::make_unique<Configuration>(
        hubBinary, s, threads, fleet.registry.URL(), placement, keptAlive));
  }
  const int slices = std::max(1, static_cast<int>(std::lround(seconds / slice)));
  for (int n = 0; n < slices; ++n) {
    for (auto& c : configurations) c->proveFor(slice, bodies);
  }
  for (int n = 0; n < slices; ++n) {
    for (auto& c : configurations) c->sampleFor(slice);
  }
  std::vector<Result> results;
  for (auto& c : configurations) {
    c->finish();
    results.push_back(c->result());
  }

  std::printf("%d connections, %.1f s per phase in slices of %.2f s, ", threads, seconds, slice);
  if (placement.pinned()) {
    std::printf("hubs on core %d, redis-server, clients and registry on core %d\n",
                placement.hubCore, placement.otherCore);
  } else {
    std::printf("every process on every core\n");
  }
  std::printf("registry connections %s\n", keptAlive ? "kept alive (8 per hub)" : "one per call");
  std::printf("%-17s %10s %8s %10s %8s   %-21s %-21s\n", "", "proofs/s", "", "samples/s", "",
              "proof p50/p99 ms", "sample p50/p99 ms");
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Result& r = results[i];
    const Result& base = results[0];
    std::printf("%-17s %10.0f %7.0f%% %10.0f %7.0f%%   %6.3f / %-12.3f %6.3f / %-12.3f%s\n",
                setups[i].name, r.proofs.rate(), 100 * r.proofs.rate() / base.proofs.rate(),
                r.samples.rate(), 100 * r.samples.rate() / base.samples.rate(),
                r.proofs.percentile(0.5), r.proofs.percentile(0.99), r.samples.percentile(0.5),
                r.samples.percentile(0.99),
                r.proofs.refused + r.samples.refused ? "  (some refused)" : "");
  }
  const Result &mem = results[0], &red = results[1];
  std::printf("CPU per request, us: the hubs together (against memory) + redis-server\n");
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Result& r = results[i];
    std::printf("  %-17s proof %5.0f (%3.0f%%) + %4.0f   sample %5.0f (%3.0f%%) + %4.0f\n",
                setups[i].name, r.proofs.cpuMicrosEach(),
                100 * r.proofs.cpuMicrosEach() / results[0].proofs.cpuMicrosEach(),
                r.proofs.storeCpuMicrosEach(), r.samples.cpuMicrosEach(),
                100 * r.samples.cpuMicrosEach() / results[0].samples.cpuMicrosEach(),
                r.samples.storeCpuMicrosEach());
  }
  // When the machine's cores are the limit, throughput goes as the inverse
  // of everything a request costs them: this ratio is what the rates
  // above would show on a machine of one's own.
  std::printf(
      "all CPU per request (hubs, redis-server, clients and registry), us, and what it allows "
      "against memory:\n");
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Result& r = results[i];
    std::printf("  %-17s proof %5.0f (%3.0f%%)   sample %5.0f (%3.0f%%)\n", setups[i].name,
                r.proofs.totalCpuMicrosEach(),
                100 * results[0].proofs.totalCpuMicrosEach() / r.proofs.totalCpuMicrosEach(),
                r.samples.totalCpuMicrosEach(),
                100 * results[0].samples.totalCpuMicrosEach() / r.samples.totalCpuMicrosEach());
  }
  std::printf(
      "added by the store per request (redis, one hub, less memory): proof p50 %+.3f ms, "
      "p99 %+.3f ms; sample p50 %+.3f ms, p99 %+.3f ms\n",
      red.proofs.percentile(0.5) - mem.proofs.percentile(0.5),
      red.proofs.percentile(0.99) - mem.proofs.percentile(0.99),
      red.samples.percentile(0.5) - mem.samples.percentile(0.5),
      red.samples.percentile(0.99) - mem.samples.percentile(0.99));
  return 0;
}
