// Decoding and encoding a telemetry sample of 65536 fully populated miners,
// the largest body a device sends. Before the timed runs, a child process
// measures peak memory while decoding: it holds nothing but the body when it
// starts, so its peak minus its starting size is what decoding costs.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/connectprotocol/protocol/records.h"
#include "internal/platform/json/json.h"
#include "internal/platform/json/rewrite.h"

namespace {

using qx::protocol::Metric;
using qx::protocol::Telemetry;

constexpr int kMiners = 65536;
const qx::Time kAt = qx::Time::fromUnix(1767261600, 123456789, 7200);

Metric miner(int i) {
  Metric m;
  m.ID = "miner-" + std::to_string(100000 + i);
  m.Address = "10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".17:4028";
  m.Model = "HX-200 Pro hydro";
  m.Firmware = "fw-2025.11.4 <rel>";
  m.Serial = "SN" + std::to_string(7000000000LL + i);
  m.MAC = "aa:bb:cc:" + std::to_string(10 + i % 89) + ":ee:ff";
  m.SerialConflict = i % 97 == 0;
  m.PowerWatts = 3247.5 + i % 100;
  m.PowerSource = "pdu";
  m.UptimeSeconds = 86400u + static_cast<uint64_t>(i);
  m.BootedAt = kAt.add(-std::chrono::hours(24));
  m.BootTimePrecisionSeconds = 60;
  m.MiningUptimeSeconds = 80000u + static_cast<uint64_t>(i);
  m.Available = i % 13 != 0;
  m.HashrateTH = 104.37 + (i % 1000) / 1000.0;
  m.Temperature = 71.25;
  m.At = kAt.add(std::chrono::microseconds(i));
  m.Error = i % 7 == 0 ? "timeout reading /api/stats & pools" : "";
  return m;
}

// The sample's JSON text, built one miner at a time so that the full record
// list never exists next to it.
std::string body() {
  Telemetry head;
  head.Sequence = 42;
  head.At = kAt;
  head.Miners = std::vector<Metric>{};
  std::string text;
  if (qx::json::encode(head, text)) std::abort();
  text.pop_back();  // "]}"
  text.pop_back();
  // Miner 0 has every optional text set, so it is the longest.
  std::string first;
  if (qx::json::encode(miner(0), first)) std::abort();
  text.reserve(text.size() + (first.size() + 1) * kMiners + 2);
  for (int i = 0; i < kMiners; ++i) {
    if (i > 0) text += ',';
    if (qx::json::encode(miner(i), text)) std::abort();
  }
  text += "]}";
  return text;
}

// Heap bytes in use, as the allocator counts them (chunk overhead included).
std::size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

long maxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Runs in a child: peak RSS before and after one strict decode.
void reportDecodeMemory() {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string text = body();
    const long before = maxRssKiB();
    const std::size_t heapBefore = heapInUse();
    Telemetry t;
    const qx::Error err = qx::json::decode(text, t, qx::json::Mode::Strict);
    const long after = maxRssKiB();
    const std::size_t records = heapInUse() - heapBefore;
    std::printf(
        "decode memory: body %.1f MiB, decoded records %.1f MiB (heap they hold), peak RSS %.1f "
        "MiB before "
        "decoding, %.1f MiB after: grew %.1f MiB%s\n",
        text.size() / 1048576.0, records / 1048576.0, before / 1024.0, after / 1024.0,
        (after - before) / 1024.0, err ? " DECODE FAILED" : "");
    std::fflush(stdout);
    _exit(err ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

void BM_DecodeTelemetry(benchmark::State& state) {
  const std::string text = body();
  for (auto _ : state) {
    Telemetry t;
    const qx::Error err = qx::json::decode(text, t, qx::json::Mode::Strict);
    if (err) state.SkipWithError(err.text().c_str());
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["body_MiB"] = text.size() / 1048576.0;
}
BENCHMARK(BM_DecodeTelemetry)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_EncodeTelemetry(benchmark::State& state) {
  const std::string text = body();
  Telemetry t;
  if (qx::json::decode(text, t, qx::json::Mode::Strict)) std::abort();
  for (auto _ : state) {
    std::string out;
    if (qx::json::encode(t, out)) state.SkipWithError("encode failed");
    if (out.size() != text.size()) state.SkipWithError("encoded text differs in size");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EncodeTelemetry)->Unit(benchmark::kMillisecond)->MinTime(2);

// The same into a buffer kept from the previous run: the writer alone,
// without the page faults of a fresh 30 MiB allocation.
void BM_EncodeTelemetryReusedBuffer(benchmark::State& state) {
  const std::string text = body();
  Telemetry t;
  if (qx::json::decode(text, t, qx::json::Mode::Strict)) std::abort();
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (qx::json::encode(t, out)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EncodeTelemetryReusedBuffer)->Unit(benchmark::kMillisecond)->MinTime(2);

// The relay's one pass: the sample read and written again miner by miner
// (json::Rewrite), into a fresh buffer as the relay does, and into a reused
// one, which shows the reading and writing alone.
void BM_RewriteTelemetry(benchmark::State& state) {
  const std::string text = body();
  const bool reused = state.range(0) != 0;
  std::string out;
  for (auto _ : state) {
    if (reused) {
      out.clear();
    } else {
      std::string().swap(out);
    }
    qx::json::Rewritten<Telemetry> seen;
    const qx::json::Rewrite<Telemetry> rw{text, qx::json::Mode::Strict, 2 * text.size(), &seen};
    if (qx::json::encode(rw, out)) state.SkipWithError("rewrite failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RewriteTelemetry)
    ->ArgName("reused")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  reportDecodeMemory();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
