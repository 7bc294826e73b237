// Sessions and rate windows in the hub's memory against a shared Redis, end
// to end through the hub binary, in one run:
//   - one hub with the in-memory stores,
//   - one hub with the Redis stores,
//   - two hubs sharing one Redis (sessions proved on one hub, samples sent
//     through the other).
// For each: session proofs per second (a proof issues a session), small
// samples per second (each looks its session up twice), and the latency of
// each request at the 50th and 99th percentile. The store's added latency
// is the one-hub Redis figure less the in-memory one. The Redis is a
// redis-server of the benchmark's own on a unix socket, started afresh for
// each configuration; the registry is a loopback fake that answers at once.
//
//   shared_store_bench [seconds per phase=3] [connections=8]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/device_bench.h"
#include "bench/hub_process.h"
#include "internal/connecthub/devices/testing/fake_registry.h"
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

struct Setup {
  const char* name;
  bool redis;
  int hubs;
};

struct Phase {
  long ok = 0, refused = 0;
  double seconds = 0;
  std::vector<double> latencies;  // ms
  double rate() const { return seconds > 0 ? ok / seconds : 0; }
  double percentile(double p) const {
    if (latencies.empty()) return 0;
    return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(latencies.size() * p))];
  }
};

struct Result {
  Phase proofs, samples;
};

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
  std::sort(all.latencies.begin(), all.latencies.end());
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

Result run(const Setup& setup, double seconds, int threads,
           const std::vector<std::vector<std::string>>& bodies, const std::string& registryURL) {
  std::optional<redis::test::TestServer> store;
  if (setup.redis) {
    store.emplace();
    if (!store->running()) std::fprintf(stderr, "redis-server did not start\n");
  }
  std::vector<int> ports;
  std::vector<std::unique_ptr<bench::Hub>> hubs;
  for (int h = 0; h < setup.hubs; ++h) {
    ports.push_back(bench::freePort());
    std::string config = R"({"registry_url":")" + registryURL +
                         R"(","registry_key":"rk","gateway_key":")" + kGatewayKey +
                         R"(","gateway_source":"127.0.0.1","listen":"127.0.0.1:)" +
                         std::to_string(ports.back()) + "\"";
    if (store) config += R"(,"session_store":")" + store->url() + "\"";
    hubs.push_back(std::make_unique<bench::Hub>(QX_HUB_BINARY, config + "}", ports.back()));
    if (!hubs.back()->ready()) std::fprintf(stderr, "hub %d did not start\n", h);
  }

  // Proofs; the last token of each device is kept for the samples.
  std::vector<std::string> tokens(kDevices);
  Result r;
  r.proofs = measure(threads, seconds, [&](int t, Clock::time_point end, Phase& phase) {
    Conn c(ports[t % ports.size()]);
    std::string out;
    for (int round = 0; round < 50 && Clock::now() < end; ++round) {
      for (std::size_t k = 0; k < bodies[t].size() && Clock::now() < end; ++k) {
        const int i = t + static_cast<int>(k) * threads;
        if (timedPost(c, phase, "/exchange/session", bodies[t][k], bench::address(i), "", out) ==
            200) {
          protocol::Session s;
          if (json::decode(std::string_view(out).substr(8, out.size() - 10), s,
                           json::Mode::Lenient)
                  .ok()) {
            tokens[i] = std::move(s.Token);
          }
        }
      }
    }
  });
  // Samples, through the other hub when there are two.
  r.samples = measure(threads, seconds, [&](int t, Clock::time_point end, Phase& phase) {
    Conn c(ports[(t + 1) % ports.size()]);
    std::string out;
    for (int round = 0; round < 50 && Clock::now() < end; ++round) {
      for (int i = t; i < kDevices && Clock::now() < end; i += threads) {
        if (tokens[i].empty()) continue;
        timedPost(c, phase, "/exchange/sample", kSample, bench::address(i), tokens[i], out);
      }
    }
  });
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 3.0;
  const int threads = argc > 2 ? std::stoi(argv[2]) : 8;

  bench::Fleet fleet(kDevices);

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

  const Setup setups[] = {{"memory, one hub", false, 1},
                          {"redis, one hub", true, 1},
                          {"redis, two hubs", true, 2}};
  std::vector<Result> results;
  for (const Setup& s : setups) {
    results.push_back(run(s, seconds, threads, bodies, fleet.registry.URL()));
  }

  std::printf("%d connections, %.1f s per phase\n", threads, seconds);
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
  std::printf("added by the store per request (redis, one hub, less memory): proof p50 %+.3f ms, "
              "p99 %+.3f ms; sample p50 %+.3f ms, p99 %+.3f ms\n",
              red.proofs.percentile(0.5) - mem.proofs.percentile(0.5),
              red.proofs.percentile(0.99) - mem.proofs.percentile(0.99),
              red.samples.percentile(0.5) - mem.samples.percentile(0.5),
              red.samples.percentile(0.99) - mem.samples.percentile(0.99));
  return 0;
}
