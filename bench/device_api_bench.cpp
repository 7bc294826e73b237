// What the device API's heavy requests cost the hub itself, in process, with
// a registry that answers at once:
//   - a session proof: POST /exchange/session through the handler
//     (admission, strict decoding, acceptance window, signing message,
//     Ed25519 verification, session issue, the JSON answer), beside the bare
//     Ed25519 verification inside it. The hub's own work is the difference;
//     the target is that it stays under a quarter of a proof;
//   - relaying a sample of 65536 miners: POST /exchange/sample (strict
//     decoding, bounds, writing the registry's input, the answer).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "bench/device_bench.h"
#include "internal/connecthub/deviceapi/device_api.h"
#include "internal/connectprotocol/protocol/codes.h"
#include "internal/connectprotocol/protocol/protocol.h"
#include "internal/platform/base64/base64.h"
#include "internal/platform/crypto/ed25519.h"
#include "internal/platform/http/testing/fake.h"
#include "internal/platform/json/json.h"

namespace {

using namespace qx;

constexpr int kDevices = 4096;  // each may prove 120 times a minute
constexpr const char* kGatewayAddr = "192.0.2.1";
constexpr const char* kGatewayKey = "gateway-key";

// Answers "device" with the record of the device asked for and everything
// else with null, without leaving the thread.
class InstantRegistry : public devices::Registry {
 public:
  explicit InstantRegistry(std::vector<std::string> records) : records_(std::move(records)) {}
  boost::asio::awaitable<Error> Call(Context, std::string_view action, std::string input,
                                     devices::Sink output) override {
    if (action == "sample") co_return output(R"({"sequence":1})");
    if (action != "device") co_return output("null");
    co_return output(records_[bench::deviceIndex(input)]);
  }

 private:
  std::vector<std::string> records_;
};

struct ProofSetup {
  Time now = Time::fromUnix(1735787045, 0);
  std::vector<crypto::Ed25519Key> keys;
  std::vector<std::string> bodies;  // one signed proof per device
  int64_t proofs = 0;
  std::shared_ptr<devices::DeviceAPI> api;
  http::Handler handler;

  ProofSetup() {
    std::vector<std::string> records;
    for (int i = 0; i < kDevices; ++i) {
      crypto::Ed25519Key k;
      bench::mustSucceed(crypto::ed25519Generate(k), "key generation");
      keys.push_back(k);
      records.push_back(bench::record(i, k));
    }
    devices::DeviceOptions o;
    o.Registry = std::make_shared<InstantRegistry>(std::move(records));
    o.GatewayKey = kGatewayKey;
    o.GatewaySource = kGatewayAddr;
    o.Now = [this] { return now; };
    api = devices::NewDeviceAPI(o);
    handler = api->Handler();
    sign();
  }

  // Signs a fresh challenge for every device at the current clock.
  void sign() {
    bodies.clear();
    for (int i = 0; i < kDevices; ++i) {
      bodies.push_back(bench::proofBody(keys[i], i, now.add(std::chrono::minutes(1))));
    }
  }
};

// Serves one request on io and returns the answer.
http::FakeResponse serveOn(boost::asio::io_context& io, const http::Handler& h,
                           http::FakeRequest& r) {
  http::FakeResponse w;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { co_await h(r, w); }, boost::asio::detached);
  io.restart();
  io.run();
  return w;
}

// One device API and its devices for every benchmark (keys take a while).
ProofSetup& shared() {
  static ProofSetup setup;
  return setup;
}

void BM_SessionProof(benchmark::State& state) {
  ProofSetup& setup = shared();
  boost::asio::io_context io;
  int64_t& i = setup.proofs;  // counted across the runs the library makes
  for (auto _ : state) {
    const int d = static_cast<int>(i % kDevices);
    if (++i % 60000 == 0) {
      // Before the session table reaches its bound of 65536 (and long before
      // a device uses up its window): a quarter of an hour later, when every
      // session has expired, with fresh challenges.
      state.PauseTiming();
      setup.now = setup.now.add(std::chrono::minutes(16));
      setup.sign();
      state.ResumeTiming();
    }
    http::FakeRequest r("POST", "/exchange/session");
    r.remote = std::string(kGatewayAddr) + ":5000";
    r.headers = {{std::string(devices::kGatewayKeyHeader), kGatewayKey},
                 {std::string(devices::kPeerHeader), bench::address(d)}};
    r.body = setup.bodies[d];
    const http::FakeResponse w = serveOn(io, setup.handler, r);
    if (w.status != 200) {
      state.SkipWithError(("proof refused: " + w.body).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionProof);

void BM_SampleRelay(benchmark::State& state) {
  ProofSetup& setup = shared();
  protocol::Device d;
  d.ID = "dev-0";
  d.Address = bench::address(0);
  protocol::Session session;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        bench::mustSucceed(co_await setup.api->sessions().issue(d, session), "issuing a session");
      },
      boost::asio::detached);
  io.run();
  const std::string sample = bench::bigSample();
  for (auto _ : state) {
    http::FakeRequest r("POST", "/exchange/sample");
    r.remote = std::string(kGatewayAddr) + ":5000";
    r.headers = {{std::string(devices::kGatewayKeyHeader), kGatewayKey},
                 {std::string(devices::kPeerHeader), bench::address(0)},
                 {"Authorization", "Bearer " + session.Token}};
    r.body = sample;
    const http::FakeResponse w = serveOn(io, setup.handler, r);
    if (w.status != 200) {
      state.SkipWithError(("sample refused: " + w.body).c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sample.size()));
}
BENCHMARK(BM_SampleRelay)->Unit(benchmark::kMillisecond);

// The verification inside every proof: the same key, message and signature
// sizes.
void BM_Ed25519Verify(benchmark::State& state) {
  crypto::Ed25519Key k;
  bench::mustSucceed(crypto::ed25519Generate(k), "key generation");
  protocol::Challenge c{"session", "dev-1", devices::randomToken(), Time::fromUnix(1735787105, 0)};
  const std::string message = protocol::SigningBytes(c);
  std::array<uint8_t, 64> sig;
  bench::mustSucceed(crypto::ed25519Sign(k, message, sig), "signing");
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::ed25519Verify(k.publicKey, message, sig));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Verify);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Prints the share of a proof that is the hub's own work besides the
  // verification, from the two benchmarks' times per item.
  class ShareReporter : public benchmark::ConsoleReporter {
   public:
    void ReportRuns(const std::vector<Run>& runs) override {
      // CPU time: on a shared machine wall time also counts other work.
      for (const auto& r : runs) {
        if (!r.aggregate_name.empty() && r.aggregate_name != "mean") continue;
        const double ns = r.GetAdjustedCPUTime();
        if (r.benchmark_name().starts_with("BM_SessionProof")) proof_ = ns;
        if (r.benchmark_name().starts_with("BM_Ed25519Verify")) verify_ = ns;
      }
      ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
      ConsoleReporter::Finalize();
      if (proof_ > 0 && verify_ > 0) {
        std::printf(
            "proofs per CPU second (one thread): %.0f; verification %.1f%% of a proof; "
            "the hub's own work besides it %.1f%% (target < 25%%)\n",
            1e9 / proof_, 100 * verify_ / proof_, 100 * (proof_ - verify_) / proof_);
      }
    }

   private:
    double proof_ = 0, verify_ = 0;
  } reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
