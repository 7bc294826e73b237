// The device API end to end: the hub binary on loopback with a fake registry
// that answers at once. Measures
//   - session proofs per second through the device listener (each proof is
//     two registry round trips, a verification and a session issue),
//   - relaying a sample of 65536 miners: body bytes per second from the
//     device's request to the hub's answer, the registry's copy included, for
//     one sample at a time and for 16 at once,
//   - what large bodies cost the hub: for each shape, 16 bodies sent at once
//     (twice over), the latency of GET /healthz on the same listener meanwhile
//     (p99 and max), the hub's resident memory as the shape starts (what
//     earlier bodies left behind) and its peak.
// Every run is bounded in requests and in time. Given several hub binaries
// (an older build, say), it measures each in turn, one hub at a time.
//
//   device_e2e_bench [seconds=3] [threads=8] [hub binary...=the one built here]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/device_bench.h"
#include "bench/hub_process.h"
#include "internal/connecthub/deviceapi/device_api.h"
#include "internal/connecthub/registryclient/testing/fake_registry.h"
#include "internal/connectprotocol/protocol/protocol.h"
#include "internal/platform/base64/base64.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/json/json.h"

namespace {

using namespace qx;
using bench::Conn;
using Clock = std::chrono::steady_clock;

constexpr const char* kGatewayKey = "bench-gateway-key";
constexpr int kDevices = 2048;  // 120 proofs a minute each; far more than a run uses

// GET /healthz, one request after another on one connection, until stopped.
class HealthProbe {
 public:
  explicit HealthProbe(int port)
      : thread_([this, port] {
          std::optional<Conn> c;
          while (!stop_) {
            const auto t0 = Clock::now();
            try {
              if (!c) c.emplace(port);
              if (c->get("/healthz") != 200) ++failed_;
            } catch (const std::exception&) {
              ++failed_;
              c.reset();
            }
            ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  struct Result {
    double p99 = 0, max = 0;
    std::size_t n = 0;
    int failed = 0;
  };
  Result stop() {
    stop_ = true;
    thread_.join();
    Result r;
    r.n = ms_.size();
    r.failed = failed_;
    if (ms_.empty()) return r;
    std::sort(ms_.begin(), ms_.end());
    r.p99 = ms_[std::min(ms_.size() - 1, ms_.size() * 99 / 100)];
    r.max = ms_.back();
    return r;
  }

 private:
  std::atomic<bool> stop_{false};
  int failed_ = 0;
  std::vector<double> ms_;
  std::thread thread_;
};

struct Sent {
  int want = 0;    // answered with the status wanted
  int other = 0;   // answered with another status
  int broken = 0;  // the connection failed before an answer arrived
};

// Sends body from `senders` connections at once, `rounds` times each, sender
// i as the device at bench::address(first + i) with tokens[i] (if any). A
// sender whose connection fails counts it and goes on with a new one.
Sent sendAll(int port, const std::string& target, const std::string& body, int senders, int rounds,
             int first, const std::vector<std::string>& tokens, int want) {
  std::atomic<int> good{0}, other{0}, broken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < senders; ++i) {
    ts.emplace_back([&, i] {
      std::optional<Conn> c;
      std::string out;
      const std::string token = i < static_cast<int>(tokens.size()) ? tokens[i] : "";
      for (int k = 0; k < rounds; ++k) {
        try {
          if (!c) c.emplace(port);
          (c->post(target, body, kGatewayKey, bench::address(first + i), token, out) == want
               ? good
               : other)++;
        } catch (const std::exception& e) {
          if (broken++ == 0) std::fprintf(stderr, "  sender %d: %s\n", i, e.what());
          c.reset();
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  return {good.load(), other.load(), broken.load()};
}

// head + "{},{},...,{}" + tail, as close to size bytes as fits.
std::string emptyObjects(const std::string& head, const std::string& tail, std::size_t size) {
  std::string s = head;
  const std::size_t n = (size - head.size() - tail.size() + 1) / 3;
  s.reserve(size);
  for (std::size_t i = 0; i < n; ++i) s += i ? ",{}" : "{}";
  return s + tail;
}

// A session token for device i, or "" when the hub refused it.
std::string session(Conn& c, const std::vector<crypto::Ed25519Key>& keys, int i) {
  std::string out;
  if (c.post("/exchange/session",
             bench::proofBody(keys[i], i, Time::now().add(std::chrono::minutes(1)).utc()),
             kGatewayKey, bench::address(i), "", out) != 200) {
    return "";
  }
  protocol::Session s;
  bench::mustSucceed(
      json::decode(std::string_view(out).substr(8, out.size() - 10), s, json::Mode::Lenient),
      "reading the session");
  return s.Token;
}

// Every measurement against one hub binary.
// extra: more keys of the device configuration, such as ,"log":"json".
int measure(const char* binary, const std::vector<crypto::Ed25519Key>& keys,
            devices::testing::FakeRegistry& registry, double seconds, int threads,
            const std::string& extra = "") {
  std::printf("== %s%s\n", binary, extra.c_str());
  const int port = bench::freePort();
  bench::Hub hub(binary,
                 R"({"registry_url":")" + registry.URL() +
                     R"(","registry_key":"rk","gateway_key":")" + kGatewayKey +
                     R"(","gateway_source":"127.0.0.1","listen":"127.0.0.1:)" +
                     std::to_string(port) + "\"" + extra + "}",
                 port);
  if (!hub.ready()) return 1;

  const double proofCPU0 = hub.cpuSeconds();
  const bench::ProofRun run = bench::proveSessions(port, keys, kGatewayKey, seconds, threads);
  std::printf(
      "session proofs: %ld in %.2f s with %d connections = %.0f proofs/s (%ld refused), hub CPU "
      "%.1f us a proof\n",
      run.ok, run.seconds, threads, run.ok / run.seconds, run.refused,
      (hub.cpuSeconds() - proofCPU0) * 1e6 / static_cast<double>(std::max(run.ok, 1L)));

  // One sample of 65536 miners, relayed a few times.
  Conn c(port);
  std::string out;
  const std::string token = session(c, keys, 0);
  const std::string sample = bench::bigSample();
  constexpr int kSamples = 10;
  // The fastest of the runs is what the hub does when nothing else needs
  // the CPU; its CPU time per sample is what it costs whatever the load.
  const double cpu0 = hub.cpuSeconds();
  const auto s0 = Clock::now();
  double best = 1e9;
  int good = 0;
  for (int i = 0; i < kSamples; ++i) {
    const auto t0 = Clock::now();
    good += c.post("/exchange/sample", sample, kGatewayKey, bench::address(0), token, out) == 200;
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  const double st = std::chrono::duration<double>(Clock::now() - s0).count() / kSamples;
  const double cpu = (hub.cpuSeconds() - cpu0) / kSamples;
  std::size_t relayed = 0;
  for (const auto& r : registry.Requests()) {
    if (r.action == "sample") relayed = r.bodySize;
  }
  std::printf(
      "sample of 65536 miners: %zu bytes in, %zu bytes relayed, %.1f ms each = %.1f MB/s, "
      "best %.1f ms = %.1f MB/s, hub CPU %.1f ms each (%d/%d answered 200)\n",
      sample.size(), relayed, st * 1e3, sample.size() / st / 1e6, best * 1e3,
      sample.size() / best / 1e6, cpu * 1e3, good, kSamples);

  // 16 at once: sessions for the last 16 devices, which the proofs above
  // leave inside their rate windows.
  constexpr int kParallel = 16;
  const int firstDevice = static_cast<int>(keys.size()) - kParallel;
  std::vector<std::string> tokens;
  for (int i = firstDevice; i < static_cast<int>(keys.size()); ++i)
    tokens.push_back(session(c, keys, i));
  std::printf("hub resident memory before the large bodies: %ld MiB\n",
              hub.memoryKiB("VmRSS") / 1024);

  // Each shape: 16 at once, twice over, with /healthz polled meanwhile.
  struct Shape {
    const char* name;
    std::string target;
    std::string body;
    bool session;
    int want;
  };
  constexpr std::size_t kMaxBody = 33554432;
  const Shape shapes[] = {
      {"maximal valid samples", "/exchange/sample", sample, true, 200},
      {"enroll {\"networks\":{\"routes\":[{},...]}}", "/bootstrap/enroll",
       emptyObjects(R"({"networks":{"routes":[)", "]}}", kMaxBody), false, 400},
      {"sample {\"miners\":[{},...]}", "/exchange/sample",
       emptyObjects(R"({"miners":[)", "]}", kMaxBody), true, 400},
  };
  constexpr int kRounds = 2;
  std::printf("%-36s %9s %12s %12s %10s %10s  %s\n", "16 bodies at once, twice", "body MiB",
              "healthz p99", "healthz max", "start MiB", "peak MiB",
              "answers wanted/other/broken (status wanted)");
  for (const Shape& sh : shapes) {
    hub.resetPeakMemory();
    const long startKiB = hub.memoryKiB("VmRSS");
    const double cpu0 = hub.cpuSeconds();
    HealthProbe probe(port);
    const auto t0 = Clock::now();
    const Sent sent = sendAll(port, sh.target, sh.body, kParallel, kRounds, firstDevice,
                              sh.session ? tokens : std::vector<std::string>{}, sh.want);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    const HealthProbe::Result h = probe.stop();
    std::printf("%-36s %9.1f %9.1f ms %9.1f ms %10ld %10ld  %d/%d/%d (%d)\n", sh.name,
                sh.body.size() / 1048576.0, h.p99, h.max, startKiB / 1024,
                hub.memoryKiB("VmHWM") / 1024, sent.want, sent.other, sent.broken, sh.want);
    if (sh.want == 200) {
      std::printf("  relayed 16 at once: %.1f MB/s over %.2f s, hub CPU %.1f ms a sample\n",
                  sh.body.size() * static_cast<double>(sent.want) / took / 1e6, took,
                  (hub.cpuSeconds() - cpu0) * 1e3 / std::max(sent.want, 1));
    }
    if (h.failed) std::printf("  /healthz failed %d times of %zu\n", h.failed, h.n);
  }
  return 0;
}

}  // namespace

// A number that does not read ends the run with the library's own message.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 3.0;
  const int threads = argc > 2 ? std::stoi(argv[2]) : 8;
  std::vector<const char*> binaries(argv + std::min(argc, 3), argv + argc);
  if (binaries.empty()) binaries.push_back(QX_HUB_BINARY);

  bench::Fleet fleet(kDevices);
  const std::vector<crypto::Ed25519Key>& keys = fleet.keys;
  devices::testing::FakeRegistry& registry = fleet.registry;

  int status = 0;
  // LOG=1: each binary also with "log":"json" at info, in the same run, so
  // that what the log costs is read off side by side.
  const char* withLog = std::getenv("LOG");
  for (const char* binary : binaries) {
    status |= measure(binary, keys, registry, seconds, threads);
    if (withLog && std::string_view(withLog) == "1")
      status |= measure(binary, keys, registry, seconds, threads, R"(,"log":"json")");
  }
  return status;
}
