// Registry service throughput with its database on disk, every commit
// synced as the service runs: SQLite in a temporary directory, and
// PostgreSQL on a throwaway server of its own (initdb in a temporary
// directory, fsync on) started once for the run.
//
// BM_Enroll/engine:E/stores:S/threads:N
//                          enrollments per second, N callers at once spread
//                          over S stores on one database, each with a code of
//                          its own (codes are made outside the timed part).
//                          E is 0 for SQLite, 1 for PostgreSQL. A store is
//                          what one registry process holds (its connection
//                          pool and its sample batching), so S=2 on
//                          PostgreSQL is two registry processes sharing the
//                          database, as far as the database can tell.
// BM_Sample/engine:E/stores:S/threads:N
//                          samples (ten miners each) stored and acknowledged
//                          per second, likewise
// BM_SampleHTTP/clients:N  through the HTTP service on loopback (SQLite): one
//                          connection per request, as the hub sends them
//
// The counters "enrollments/s" and "samples/s" are the figures to report.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_postgres.h"
#include "internal/platform/base64/base64.h"
#include "internal/platform/http/io_pool.h"
#include "internal/platform/http/server.h"
#include "internal/platform/json/json.h"
#include "internal/platform/testing/postgres_server.h"
#include "internal/registry/service.h"
#include "internal/registry/store.h"
#include "internal/registry/testing/support.h"

namespace {

using namespace qx;
using namespace qx::registry;

constexpr char kKey[] = "bench-key-0123456789abcdef";

enum Engine { kSQLite = 0, kPostgres = 1 };

using bench::postgres;

std::unique_ptr<Store> openStore(const std::string& db) {
  StoreOptions o;
  o.path = db;
  o.busyTimeout = std::chrono::minutes(1);
  std::unique_ptr<Store> s;
  if (Error err = Store::open(std::move(o), s)) {
    std::fprintf(stderr, "open: %s\n", err.text().c_str());
    std::abort();
  }
  return s;
}

std::unique_ptr<Store> openStore(const TempDir& dir) { return openStore(dir.file("registry.db")); }

// A fresh database of engine, and n stores on it.
std::vector<std::unique_ptr<Store>> openStores(Engine engine, int n, const TempDir& dir) {
  std::string db = dir.file("registry.db");
  if (engine == kPostgres && postgres().newDatabase(db)) std::abort();
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < n; ++i) stores.push_back(openStore(db));
  return stores;
}

// Enrolls one device under id with a fresh code.
bool enrollDevice(Store& store, const std::string& id) {
  EnrollInput in;
  Time expires;
  if (store.createCode({}, in.Code, expires)) return false;
  in.DeviceID = in.RequestID = in.Name = id;
  in.PublicKey = in.AWGPublicKey = base64::encodeStd(std::string(32, 'p'));
  in.Pools = {0};
  protocol::Device d;
  return store.enroll(in, d).ok();
}

protocol::Telemetry sampleOf(uint64_t seq) {
  protocol::Telemetry t;
  t.Sequence = seq;
  t.At = Time::fromUnix(1700000000 + static_cast<int64_t>(seq), 0);
  t.Miners.emplace();
  for (int i = 0; i < 10; ++i) {
    protocol::Metric m;
    m.ID = "miner-" + std::to_string(i);
    m.Address = "192.168.1." + std::to_string(10 + i);
    m.Model = "S19";
    m.PowerWatts = 3250.5;
    m.UptimeSeconds = 86400;
    m.Available = true;
    m.HashrateTH = 95.25;
    m.Temperature = 71.5;
    m.At = t.At;
    t.Miners->push_back(std::move(m));
  }
  return t;
}

// Runs fn(thread, i) for i in [0, perThread) on n threads and waits.
template <class F>
void onThreads(int n, int perThread, F fn) {
  std::vector<std::thread> ts;
  for (int t = 0; t < n; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) fn(t, i);
    });
  }
  for (auto& t : ts) t.join();
}

void BM_Enroll(benchmark::State& state) {
  const auto engine = static_cast<Engine>(state.range(0));
  const int threads = static_cast<int>(state.range(2));
  constexpr int kPerThread = 25;
  TempDir dir;
  auto stores = openStores(engine, static_cast<int>(state.range(1)), dir);
  Store* store = stores[0].get();
  const std::string pub = base64::encodeStd(std::string(32, 'p'));
  int64_t total = 0, serial = 0;
  std::atomic<int> failures{0};
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<EnrollInput> inputs(static_cast<size_t>(threads * kPerThread));
    for (auto& in : inputs) {
      Time expires;
      (void)store->createCode({}, in.Code, expires);
      in.DeviceID = "dev-" + std::to_string(serial++);
      in.RequestID = "req-" + in.DeviceID;
      in.Name = in.DeviceID;
      in.PublicKey = in.AWGPublicKey = pub;
      in.Pools = {0, 1, 2};
    }
    state.ResumeTiming();
    onThreads(threads, kPerThread, [&](int t, int i) {
      protocol::Device d;
      Store& s = *stores[static_cast<size_t>(t) % stores.size()];
      const size_t n = static_cast<size_t>(t) * kPerThread + static_cast<size_t>(i);
      if (s.enroll(inputs[n], d)) ++failures;
    });
    total += threads * kPerThread;
  }
  if (failures) state.SkipWithError("an enrollment failed");
  state.counters["enrollments/s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
// Engine, stores, threads: SQLite with one store; PostgreSQL with one and two.
void engines(benchmark::internal::Benchmark* b, std::initializer_list<int64_t> threads) {
  b->ArgNames({"engine", "stores", "threads"});
  for (const auto& [engine, stores] :
       {std::pair{kSQLite, 1}, std::pair{kPostgres, 1}, std::pair{kPostgres, 2}}) {
    for (int64_t t : threads) b->Args({engine, stores, t});
  }
}

void enrollArgs(benchmark::internal::Benchmark* b) { engines(b, {1, 4}); }
BENCHMARK(BM_Enroll)->Apply(enrollArgs)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Sample(benchmark::State& state) {
  const auto engine = static_cast<Engine>(state.range(0));
  const int threads = static_cast<int>(state.range(2));
  constexpr int kPerThread = 50;
  TempDir dir;
  auto stores = openStores(engine, static_cast<int>(state.range(1)), dir);
  if (!enrollDevice(*stores[0], "dev")) state.SkipWithError("enroll failed");
  std::atomic<uint64_t> seq{0};
  std::atomic<int> failures{0};
  int64_t total = 0;
  for (auto _ : state) {
    onThreads(threads, kPerThread, [&](int t, int) {
      protocol::Acknowledgement ack;
      Store& s = *stores[static_cast<size_t>(t) % stores.size()];
      if (s.sample("dev", sampleOf(++seq), ack)) ++failures;
    });
    total += threads * kPerThread;
  }
  if (failures) state.SkipWithError("a sample failed");
  state.counters["samples/s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
void sampleArgs(benchmark::internal::Benchmark* b) { engines(b, {1, 4, 16}); }
BENCHMARK(BM_Sample)->Apply(sampleArgs)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SampleHTTP(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  constexpr int kPerClient = 50;
  TempDir dir;
  auto store = openStore(dir);
  if (!enrollDevice(*store, "dev")) state.SkipWithError("enroll failed");

  boost::asio::thread_pool blocking(16);  // as serve runs it
  Service service(*store, kKey, blocking.get_executor());
  http::IoPool io(2);
  http::ServerOptions so;
  so.address = "127.0.0.1:0";
  http::Server server(io.context(), so, service.handler());
  if (server.listen()) state.SkipWithError("listen failed");
  const std::string addr = server.address();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  // serve ends only when the benchmark closes the server.
  std::thread serving([&] { (void)server.serve(); });
  const std::vector<std::string> auth = {std::string("Authorization: Bearer ") + kKey};

  std::atomic<uint64_t> seq{0};
  std::atomic<int> failures{0};
  int64_t total = 0;
  for (auto _ : state) {
    onThreads(clients, kPerClient, [&](int, int) {
      SampleInput s;
      s.DeviceID = "dev";
      s.Sample = sampleOf(++seq);
      std::string body;
      (void)json::encode(s, body);
      if (exchange(port, "POST", "/quorix/internal/bpi/sample", auth, body).status != 200)
        ++failures;
    });
    total += clients * kPerClient;
  }
  server.close();
  serving.join();
  if (failures) state.SkipWithError("a sample failed");
  state.counters["samples/s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SampleHTTP)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
