// The device API end to end: the hub binary on loopback with a fake registry
// that answers at once. Measures
//   - session proofs per second through the device listener (each proof is
//     two registry round trips, a verification and a session issue), and
//   - relaying one sample of 65536 miners: body bytes per second from the
//     device's request to the hub's answer, the registry's copy included.
// Every run is bounded in requests and in time.
//
//   device_e2e_bench [seconds=3] [threads=8]
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/device_bench.h"
#include "bench/hub_process.h"
#include "internal/connecthub/devices/device_api.h"
#include "internal/connecthub/devices/testing/fake_registry.h"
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

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 3.0;
  const int threads = argc > 2 ? std::stoi(argv[2]) : 8;

  bench::Fleet fleet(kDevices);
  const std::vector<crypto::Ed25519Key>& keys = fleet.keys;
  devices::testing::FakeRegistry& registry = fleet.registry;

  const int port = bench::freePort();
  bench::Hub hub(QX_HUB_BINARY,
                 R"({"registry_url":")" + registry.URL() + R"(","registry_key":"rk","gateway_key":")" +
                     kGatewayKey + R"(","gateway_source":"127.0.0.1","listen":"127.0.0.1:)" +
                     std::to_string(port) + "\"}",
                 port);
  if (!hub.ready()) return 1;

  const bench::ProofRun run = bench::proveSessions(port, keys, kGatewayKey, seconds, threads);
  std::printf("session proofs: %ld in %.2f s with %d connections = %.0f proofs/s (%ld refused)\n",
              run.ok, run.seconds, threads, run.ok / run.seconds, run.refused);

  // One sample of 65536 miners, relayed a few times.
  Conn c(port);
  std::string out;
  c.post("/exchange/session", bench::proofBody(keys[0], 0, Time::now().add(std::chrono::minutes(1)).utc()),
         kGatewayKey, bench::address(0), "", out);
  protocol::Session session;
  bench::mustSucceed(json::decode(std::string_view(out).substr(8, out.size() - 10), session, json::Mode::Lenient),
                     "reading the session");
  const std::string sample = bench::bigSample();
  constexpr int kSamples = 5;
  const auto s0 = Clock::now();
  int good = 0;
  for (int i = 0; i < kSamples; ++i) {
    good += c.post("/exchange/sample", sample, kGatewayKey, bench::address(0), session.Token, out) == 200;
  }
  const double st = std::chrono::duration<double>(Clock::now() - s0).count() / kSamples;
  std::size_t relayed = 0;
  for (const auto& r : registry.Requests()) {
    if (r.action == "sample") relayed = r.body.size();
  }
  std::printf("sample of 65536 miners: %zu bytes in, %zu bytes relayed, %.1f ms each = %.1f MB/s "
              "(%d/%d answered 200)\n",
              sample.size(), relayed, st * 1e3, sample.size() / st / 1e6, good, kSamples);
  return 0;
}
