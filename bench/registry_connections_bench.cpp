// Session proofs through the hub binary against an http and an https
// registry (the loopback test registry, keeping connections alive as a real
// one does), with the default per-call registry client and with the shared
// one (registry_connections), all in one run. For each: proofs per second
// and the hub's CPU time per proof; then the two ratios that matter:
//   - https, shared against per-call: proofs per second (the TLS handshake
//     per call is what the shared client saves);
//   - https shared against http per-call: CPU per proof (what https still
//     costs once connections are kept).
//
//   registry_connections_bench [seconds=3] [threads=8] [connections=16]
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/device_bench.h"
#include "bench/hub_process.h"
#include "internal/connecthub/registryclient/testing/fake_registry.h"

namespace {

using namespace qx;
namespace fake = devices::testing;

constexpr const char* kGatewayKey = "bench-gateway-key";
constexpr int kDevices = 2048;

struct Result {
  double proofsPerSecond = 0;
  double cpuPerProofMicros = 0;
};

Result measure(bool tls, int connections, const std::vector<crypto::Ed25519Key>& keys,
               const std::vector<std::string>& records, double seconds, int threads) {
  fake::FakeRegistry registry({.tls = tls, .keepAlive = true});
  registry.Answer("device", [&](const fake::Received& r) {
    return fake::Reply::JSON(200, records[bench::deviceIndex(r.body)]);
  });
  registry.Answer("consume", fake::Reply::JSON(200, R"({"data":null})"));

  std::string extra;
  const std::string caPath = "/tmp/qx-bench-registry-ca-" + std::to_string(::getpid()) + ".pem";
  if (tls) {
    std::ofstream(caPath) << registry.CertificatePEM();
    extra += R"(,"registry_ca_file":")" + caPath + "\"";
  }
  if (connections > 0) extra += R"(,"registry_connections":)" + std::to_string(connections);
  const int port = bench::freePort();
  Result result;
  {
    bench::Hub hub(QX_HUB_BINARY,
                   R"({"registry_url":")" + registry.URL() +
                       R"(","registry_key":"rk","gateway_key":")" + kGatewayKey +
                       R"(","gateway_source":"127.0.0.1","listen":"127.0.0.1:)" +
                       std::to_string(port) + "\"" + extra + "}",
                   port);
    if (hub.ready()) {
      const double cpu0 = hub.cpuSeconds();
      const bench::ProofRun run = bench::proveSessions(port, keys, kGatewayKey, seconds, threads);
      const double cpu = hub.cpuSeconds() - cpu0;
      if (run.ok > 0) {
        result.proofsPerSecond = run.ok / run.seconds;
        result.cpuPerProofMicros = cpu / run.ok * 1e6;
      }
      std::printf(
          "%-5s %-9s %7ld proofs in %.2f s = %7.0f proofs/s, hub CPU %6.1f us/proof, "
          "%zu registry connections (%ld refused)\n",
          tls ? "https" : "http", connections > 0 ? "shared" : "per-call", run.ok, run.seconds,
          result.proofsPerSecond, result.cpuPerProofMicros, registry.Accepted(), run.refused);
    } else {
      std::fprintf(stderr, "the hub did not start\n");
    }
  }
  std::remove(caPath.c_str());
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 3.0;
  const int threads = argc > 2 ? std::stoi(argv[2]) : 8;
  const int connections = argc > 3 ? std::stoi(argv[3]) : 16;

  std::vector<crypto::Ed25519Key> keys(kDevices);
  std::vector<std::string> records(kDevices);
  for (int i = 0; i < kDevices; ++i) {
    if (crypto::ed25519Generate(keys[i])) return 1;
    records[i] = R"({"data":)" + bench::record(i, keys[i]) + "}";
  }
  const Result httpPerCall = measure(false, 0, keys, records, seconds, threads);
  const Result httpShared = measure(false, connections, keys, records, seconds, threads);
  const Result httpsPerCall = measure(true, 0, keys, records, seconds, threads);
  const Result httpsShared = measure(true, connections, keys, records, seconds, threads);

  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("https: shared / per-call proofs/s = %.1fx (target >= 5x)\n",
              ratio(httpsShared.proofsPerSecond, httpsPerCall.proofsPerSecond));
  std::printf(
      "CPU per proof: https shared / http per-call = %.2fx, / http shared = %.2fx "
      "(target <= 1.5x)\n",
      ratio(httpsShared.cpuPerProofMicros, httpPerCall.cpuPerProofMicros),
      ratio(httpsShared.cpuPerProofMicros, httpShared.cpuPerProofMicros));
  return 0;
}
