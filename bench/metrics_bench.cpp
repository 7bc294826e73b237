// What counting costs: a counter increment and a histogram observation from
// one and two threads, and the device API's cheap requests with metrics off
// and on, in process (no network noise), where the hooks weigh most. The
// target is that metrics add less than 5% to a request's CPU time.
//
//   build/bench/metrics_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>

#include "internal/connecthub/deviceapi/device_api.h"
#include "internal/platform/http/testing/fake.h"
#include "internal/platform/metrics/metric_set.h"

namespace {

using namespace qx;

metrics::MetricSet& sharedRegistry() {
  static metrics::MetricSet r;
  return r;
}

void BM_CounterInc(benchmark::State& state) {
  metrics::Counter& c = sharedRegistry().counter("bench_total", "Bench.");
  for (auto _ : state) c.inc();
  benchmark::DoNotOptimize(c.value());
}
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(2);

void BM_HistogramObserve(benchmark::State& state) {
  metrics::Histogram& h =
      sharedRegistry().histogram("bench_seconds", "Bench.", metrics::kLatencyBounds);
  std::chrono::nanoseconds d(1'000'000);
  for (auto _ : state) {
    h.observe(d);
    d += std::chrono::nanoseconds(997);
  }
}
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(2);

// A device API that never reaches a registry: every request here is refused
// or answered before.
struct Setup {
  std::shared_ptr<metrics::MetricSet> set = std::make_shared<metrics::MetricSet>();
  http::Handler handler;
  explicit Setup(bool withMetrics) {
    devices::DeviceOptions o;
    o.GatewayKey = "gateway-key";
    o.GatewaySource = "192.0.2.1";
    const Time fixed = Time::fromUnix(1735787045, 0);
    o.Now = [fixed] { return fixed; };
    if (withMetrics) o.Metrics = set;
    handler = devices::NewDeviceAPI(o)->Handler();
  }
};

// range(0): 0 GET on a device path (bare-POST refusal), 1 POST from a client
// past its window (rate refusal), 2 POST to an unknown bootstrap path (body
// read, 404); range(1): metrics off or on.
void BM_DeviceRequest(benchmark::State& state) {
  Setup s(state.range(1) != 0);
  const char* method = state.range(0) == 0 ? "GET" : "POST";
  const char* target = state.range(0) == 2 ? "/bootstrap/unknown" : "/bootstrap/enroll";
  boost::asio::io_context io;
  int n = 0;
  for (auto _ : state) {
    http::FakeRequest r(method, target);
    r.body = "{}";
    // The unknown path gets a fresh client every 100 requests, so it is never
    // rate limited; the enroll POSTs share one and are refused from the 121st.
    if (state.range(0) == 2) r.remote = "198.51.100." + std::to_string(++n / 100 % 250) + ":1";
    http::FakeResponse w;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { co_await s.handler(r, w); },
        boost::asio::detached);
    io.restart();
    io.run();
    benchmark::DoNotOptimize(w.status);
  }
  state.SetLabel(state.range(1) ? "metrics on" : "metrics off");
}
BENCHMARK(BM_DeviceRequest)->ArgsProduct({{0, 1, 2}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
