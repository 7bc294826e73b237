// Sample ingest with the fleet data derived in each sample's transaction
// against the store as it was before (samples only: the fleet option off),
// in one run, on both engines, with 10 and 200 miners a sample.
//
// Each configuration has a fresh database of its own, on disk with every
// commit synced (SQLite in a temporary directory, PostgreSQL on a throwaway
// server of the run with fsync on). The two stores of an engine and a miner
// count are measured in short slices taken in turn (without, with, without,
// ...), so that a burst of other work on a shared machine falls on both
// alike. Callers are T threads at once, each relaying the samples of a
// device of its own (as a hub relays many devices), all devices at one site;
// every miner's readings drift from sample to sample.
//
//   fleet_ingest_bench [seconds per configuration=4] [threads=1,8] [slice samples=40]
//       [engines=sqlite,postgresql]
//
// It prints samples per second without and with the fleet data, and their
// ratio (the target is at least 0.80).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_postgres.h"
#include "bench/drifting_sample.h"
#include "internal/platform/base64/base64.h"
#include "internal/platform/testing/postgres_server.h"
#include "internal/platform/testing/temp_dir.h"
#include "internal/registry/store.h"

namespace {

using namespace qx;
using namespace qx::registry;
using Clock = std::chrono::steady_clock;

using bench::postgres;

std::unique_ptr<Store> openStore(const std::string& db, bool fleet) {
  StoreOptions o;
  o.path = db;
  o.busyTimeout = std::chrono::minutes(1);
  o.fleet = fleet;
  std::unique_ptr<Store> s;
  if (Error err = Store::open(std::move(o), s)) {
    std::fprintf(stderr, "open: %s\n", err.text().c_str());
    std::exit(1);
  }
  return s;
}

bool enroll(Store& store, const std::string& id) {
  EnrollInput in;
  Time expires;
  CodeOptions co;
  co.siteID = "site-1";
  if (store.createCode(co, in.Code, expires)) return false;
  in.DeviceID = in.RequestID = in.Name = id;
  in.PublicKey = in.AWGPublicKey = base64::encodeStd(std::string(32, 'p'));
  in.Pools = {0};
  protocol::Device d;
  return store.enroll(in, d).ok();
}

// One configuration: a store on a database of its own, with its devices.
struct Config {
  std::unique_ptr<Store> store;
  uint64_t seq = 0;
  int64_t samples = 0;
  Clock::duration spent{};
};

// Sends slice samples spread over threads, each thread to its own device.
bool runSlice(Config& c, int threads, int slice, int miners) {
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  const int each = std::max(1, slice / threads);
  // The samples are made before the clock starts: the store's work is what
  // is measured.
  std::vector<std::vector<protocol::Telemetry>> work(static_cast<size_t>(threads));
  for (auto& w : work) {
    for (int i = 0; i < each; ++i) w.push_back(bench::driftingSample(++c.seq, miners, Time::now()));
  }
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      const std::string dev = "dev-" + std::to_string(t);
      for (const auto& s : work[static_cast<size_t>(t)]) {
        protocol::Acknowledgement ack;
        if (c.store->sample(dev, s, ack)) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  c.spent += Clock::now() - start;
  c.samples += static_cast<int64_t>(each) * threads;
  return failures == 0;
}

double rate(const Config& c) {
  return static_cast<double>(c.samples) / std::chrono::duration<double>(c.spent).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 4;
  std::vector<int> threadCounts = {1, 8};
  if (argc > 2) {
    threadCounts.clear();
    std::stringstream ss(argv[2]);
    for (std::string part; std::getline(ss, part, ',');) threadCounts.push_back(std::stoi(part));
  }
  const int slice = argc > 3 ? std::atoi(argv[3]) : 40;
  const std::string engines = argc > 4 ? argv[4] : "sqlite,postgresql";

  std::printf("%-10s %6s %7s %14s %14s %6s\n", "engine", "miners", "threads", "samples/s (no)",
              "samples/s (yes)", "ratio");
  for (const bool pg : {false, true}) {
    if (engines.find(pg ? "postgresql" : "sqlite") == std::string::npos) continue;
    for (const int miners : {10, 200}) {
      for (const int threads : threadCounts) {
        qx::test::TempDir dir;
        Config configs[2];
        for (int f = 0; f < 2; ++f) {
          std::string db = dir.file(f ? "fleet.db" : "plain.db");
          if (pg && postgres().newDatabase(db)) return 1;
          configs[f].store = openStore(db, f == 1);
          for (int t = 0; t < threads; ++t) {
            if (!enroll(*configs[f].store, "dev-" + std::to_string(t))) return 1;
          }
          // A first sample per device, so both start with its miners known.
          if (!runSlice(configs[f], threads, threads, miners)) return 1;
          configs[f].samples = 0;
          configs[f].spent = {};
        }
        while (std::chrono::duration<double>(configs[0].spent + configs[1].spent).count() <
               seconds) {
          for (Config& c : configs) {
            if (!runSlice(c, threads, slice, miners)) {
              std::fprintf(stderr, "a sample failed\n");
              return 1;
            }
          }
        }
        std::printf("%-10s %6d %7d %14.0f %14.0f %6.2f\n", pg ? "postgresql" : "sqlite", miners,
                    threads, rate(configs[0]), rate(configs[1]),
                    rate(configs[1]) / rate(configs[0]));
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
