// The administration's fleet queries on a generated fleet, both engines in
// one run: the summary, devices pages (filtered and sorted by hash rate, the
// second by its cursor; by name; found by text and sorted by miners down),
// one device with its miners, and series of a device, a site
// and the fleet over 24 hours, 7 and 30 days.
//
// Each engine gets its fleet from bench/fleet_generator (run beside this
// program) once per run: a SQLite file in a temporary directory, or the one
// kept by --fleet_keep=DIR when it is there already, and a database on the
// run's throwaway PostgreSQL server, or the database --fleet_postgres names
// (generated before, by fleet_generator). Queries are timed one by one; each
// benchmark reports the median and the 99th percentile of its calls
// (p50_ms, p99_ms; the target is a p99 of at most 20 ms).
//
//   fleet_query_bench [--fleet_devices=2000] [--fleet_miners=50] [--fleet_days=30]
//       [--fleet_sites=20] [--fleet_keep=DIR] [--fleet_postgres=CONNINFO]
//       [--fleet_engines=sqlite,postgresql]
//       [--fleet_calls=200] [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_postgres.h"
#include "internal/platform/testing/child_process.h"
#include "internal/platform/testing/temp_dir.h"
#include "internal/registry/store.h"

namespace {

using namespace qx;
using namespace qx::registry;
using Clock = std::chrono::steady_clock;
using test::ChildProcess;
using test::TempDir;

struct Options {
  int devices = 2000, miners = 50, days = 30, sites = 20, calls = 200;
  std::string keep, postgres;
  std::vector<std::string> engines = {"sqlite", "postgresql"};
};

// Takes this program's own flags out of argv, leaving Google Benchmark's.
bool parseOwn(int& argc, char** argv, Options& o) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&](std::string_view name) -> const char* {
      const std::string prefix = "--" + std::string(name) + "=";
      return a.starts_with(prefix) ? argv[i] + prefix.size() : nullptr;
    };
    if (const char* v = value("fleet_devices")) {
      o.devices = std::atoi(v);
    } else if (const char* v = value("fleet_miners")) {
      o.miners = std::atoi(v);
    } else if (const char* v = value("fleet_days")) {
      o.days = std::atoi(v);
    } else if (const char* v = value("fleet_sites")) {
      o.sites = std::atoi(v);
    } else if (const char* v = value("fleet_calls")) {
      o.calls = std::atoi(v);
    } else if (const char* v = value("fleet_keep")) {
      o.keep = v;
    } else if (const char* v = value("fleet_postgres")) {
      o.postgres = v;
    } else if (const char* v = value("fleet_engines")) {
      o.engines.clear();
      std::string list = v;
      for (size_t at = 0; at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        o.engines.push_back(list.substr(at, comma - at));
        at = comma + 1;
      }
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return o.devices > 0 && o.miners > 0 && o.days > 0 && o.sites > 0 && o.calls > 0;
}

// Runs fleet_generator into db; false (with its output shown) on failure.
bool generate(const Options& o, const std::string& db) {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string program = (self.parent_path() / "fleet_generator").string();
  const auto start = Clock::now();
  ChildProcess gen(program, {"-db", db, "-devices", std::to_string(o.devices), "-miners",
                             std::to_string(o.miners), "-days", std::to_string(o.days), "-sites",
                             std::to_string(o.sites)});
  const int status = gen.wait(std::chrono::hours(2));
  if (status != 0) {
    std::fprintf(stderr, "fleet_generator failed (%d): %s\n", status, gen.err().c_str());
    return false;
  }
  std::fprintf(stderr, "generated %d devices x %d miners, %d days in %.0f s\n", o.devices, o.miners,
               o.days, std::chrono::duration<double>(Clock::now() - start).count());
  return true;
}

// One engine's fleet, open, and the instant to ask at: just after the
// generator's newest samples, so that its devices are online.
struct Fleet {
  std::string engine;
  std::unique_ptr<Store> store;
  Time now;
  std::string pageCursor;  // the first page's, for the second
  std::string device, site;
};

void reportPercentiles(std::vector<double>& ms, benchmark::State& state) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}

// Times body once per call, outside Google Benchmark's own loop statistics.
template <class F>
void timed(benchmark::State& state, F body) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!body()) {
      state.SkipWithError("query failed");
      return;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(secs);
    ms.push_back(secs * 1000);
  }
  if (!ms.empty()) reportPercentiles(ms, state);
}

void registerFleet(Fleet& f, int calls) {
  const StatusOptions status;
  const auto add = [&](const std::string& name, auto body) {
    benchmark::RegisterBenchmark((f.engine + "/" + name).c_str(),
                                 [body](benchmark::State& state) { timed(state, body); })
        ->Iterations(calls)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  Fleet* fp = &f;
  add("summary", [fp, status] {
    FleetSummary s;
    return fp->store->fleetSummary(fp->now, status, s).ok() && s.fleet.devices[0] > 0;
  });
  add("page_online_by_hashrate_desc_2", [fp, status] {
    DevicePageQuery q;
    q.now = fp->now;
    q.status = status;
    q.only = DeviceStatus::Online;
    q.sort = DeviceSort::Hashrate;
    q.descending = true;
    q.cursor = fp->pageCursor;
    DevicePage p;
    return fp->store->devicePage(q, p).ok() && p.rows.size() == kDefaultPageSize;
  });
  add("page_by_name", [fp, status] {
    DevicePageQuery q;
    q.now = fp->now;
    q.status = status;
    DevicePage p;
    return fp->store->devicePage(q, p).ok() && p.rows.size() == kDefaultPageSize;
  });
  add("page_search_by_miners_down", [fp, status] {
    DevicePageQuery q;
    q.now = fp->now;
    q.status = status;
    q.search = "router 1";
    q.sort = DeviceSort::MinersDown;
    q.descending = true;
    DevicePage p;
    return fp->store->devicePage(q, p).ok() && !p.rows.empty();
  });
  add("device_detail", [fp, status] {
    DeviceDetail d;
    bool found = false;
    return fp->store->deviceDetail(fp->device, fp->now, status, d, found).ok() && found;
  });
  const struct {
    const char* name;
    std::chrono::hours span;
  } spans[] = {{"24h", std::chrono::hours(24)},
               {"7d", std::chrono::hours(24 * 7)},
               {"30d", std::chrono::hours(24 * 30)}};
  for (const auto& [subject, label] : {std::pair{SeriesSubject::Device, "device"},
                                       {SeriesSubject::Site, "site"},
                                       {SeriesSubject::Fleet, "fleet"}}) {
    for (const auto& s : spans) {
      const SeriesSubject subj = subject;
      const std::chrono::nanoseconds span = s.span;
      add(std::string("series_") + label + "_" + s.name, [fp, subj, span] {
        SeriesQuery q;
        q.subject = subj;
        q.id = subj == SeriesSubject::Device ? fp->device : fp->site;
        q.now = fp->now;
        q.to = fp->now;
        q.from = fp->now.add(-span);
        q.minuteRetention = std::chrono::hours(24);
        Series out;
        return fp->store->series(q, out).ok() && !out.points.empty();
      });
    }
  }
}

bool openFleet(const std::string& engine, const std::string& db, Fleet& f) {
  f.engine = engine;
  StoreOptions so;
  so.path = db;
  so.maxConnections = 2;
  if (Error err = Store::open(std::move(so), f.store)) {
    std::fprintf(stderr, "%s: %s\n", engine.c_str(), err.text().c_str());
    return false;
  }
  f.device = "dev-00001";
  f.site = "site-01";
  DeviceFleetState state;
  bool found = false;
  if (f.store->deviceFleet(f.device, state, found) || !found) {
    std::fprintf(stderr, "%s: the fleet has no device %s\n", engine.c_str(), f.device.c_str());
    return false;
  }
  f.now = state.lastSample.add(std::chrono::seconds(10));
  DevicePageQuery q;
  q.now = f.now;
  q.only = DeviceStatus::Online;
  q.sort = DeviceSort::Hashrate;
  q.descending = true;
  DevicePage first;
  if (f.store->devicePage(q, first) || first.nextCursor.empty()) {
    std::fprintf(stderr, "%s: no second page of online devices\n", engine.c_str());
    return false;
  }
  f.pageCursor = first.nextCursor;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseOwn(argc, argv, o)) {
    std::fprintf(stderr, "fleet_query_bench: bad --fleet_ flag\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  TempDir dir;
  std::vector<std::unique_ptr<Fleet>> fleets;
  for (const std::string& engine : o.engines) {
    std::string db;
    bool fresh = true;
    if (engine == "sqlite") {
      if (!o.keep.empty()) {
        db = o.keep + "/fleet.db";
        fresh = !std::filesystem::exists(db);
      } else {
        db = dir.file("fleet.db");
      }
    } else if (engine == "postgresql" && !o.postgres.empty()) {
      db = o.postgres;
      fresh = false;
    } else if (engine == "postgresql") {
      if (Error err = bench::postgres().newDatabase(db)) {
        std::fprintf(stderr, "postgres: %s\n", err.text().c_str());
        return 1;
      }
    } else {
      std::fprintf(stderr, "unknown engine %s\n", engine.c_str());
      return 2;
    }
    if (fresh && !generate(o, db)) return 1;
    auto f = std::make_unique<Fleet>();
    if (!openFleet(engine, db, *f)) return 1;
    registerFleet(*f, o.calls);
    fleets.push_back(std::move(f));
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
