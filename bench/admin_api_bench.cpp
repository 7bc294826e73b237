// The administration API's answers on a generated fleet, both engines in
// one run: Api::call as the console makes it, for an admin and for an
// operator limited to one site, each call timed on its own and reported
// as its median and 99th percentile (the target is a p99 of at most 30 ms).
//
// The calls: the fleet summary, a devices page filtered by status and
// sorted by hash rate, and a device's 24 hour, 7 day and 30 day series.
// Each engine's fleet comes from bench/fleet_generator, run beside this
// program: a SQLite file in a temporary directory (or kept in -keep DIR and
// reused), and a database on a throwaway PostgreSQL server.
//
//   admin_api_bench [-devices 2000] [-miners 50] [-days 30] [-sites 20]
//       [-calls 200] [-keep DIR] [-engines sqlite,postgresql]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_postgres.h"
#include "internal/platform/flag/flag.h"
#include "internal/platform/json/json.h"
#include "internal/platform/testing/child_process.h"
#include "internal/platform/testing/temp_dir.h"
#include "internal/registry/admin/api.h"
#include "internal/registry/admin/api_views.h"
#include "internal/registry/store.h"

namespace {

using namespace qx;
using namespace qx::registry;
using namespace qx::registry::admin;
using Clock = std::chrono::steady_clock;

struct Call {
  std::string label, path, query;
};

// Runs fleet_generator, which lies beside this program, into db.
bool generate(const std::vector<std::string>& sizes, const std::string& db) {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> args = {"-db", db};
  args.insert(args.end(), sizes.begin(), sizes.end());
  test::ChildProcess gen((self.parent_path() / "fleet_generator").string(), args);
  const auto start = Clock::now();
  if (const int status = gen.wait(std::chrono::hours(2)); status != 0) {
    std::fprintf(stderr, "fleet_generator failed (%d): %s\n", status, gen.err().c_str());
    return false;
  }
  std::fprintf(stderr, "generated the fleet in %.0f s\n",
               std::chrono::duration<double>(Clock::now() - start).count());
  return true;
}

// Times calls answers of one call; false when one fails.
bool measure(Api& api, const Caller& who, const Call& c, int calls, double& p50, double& p99) {
  std::vector<double> ms;
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    const ApiAnswer a = api.call(who, ApiRequest{"GET", c.path, c.query, {}});
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (a.status != 200) {
      std::fprintf(stderr, "%s: %d %s\n", c.label.c_str(), a.status, a.body.c_str());
      return false;
    }
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  };
  p50 = at(0.50);
  p99 = at(0.99);
  return true;
}

bool runEngine(const std::string& engine, const std::string& db, int calls) {
  StoreOptions so;
  so.path = db;
  so.maxConnections = 2;
  std::unique_ptr<Store> store;
  if (Error err = Store::open(std::move(so), store)) {
    std::fprintf(stderr, "%s: %s\n", engine.c_str(), err.text().c_str());
    return false;
  }
  // The fleet's instant: just after the newest sample of its first device.
  DeviceFleetState state;
  bool found = false;
  if (store->deviceFleet("dev-00001", state, found) || !found) {
    std::fprintf(stderr, "%s: the fleet has no device dev-00001\n", engine.c_str());
    return false;
  }
  const Time now = state.lastSample.add(std::chrono::seconds(10));
  ApiOptions o;
  o.now = [now] { return now; };
  Api api(*store, std::move(o));

  Caller admin;
  admin.op.name = "bench-admin";
  admin.op.role = Role::Admin;
  Caller limited = admin;
  limited.op.name = "bench-site";
  limited.op.scope.sites = {"site-01"};
  // A device the limited operator sees too.
  DevicePageView first;
  const ApiAnswer a = api.call(limited, ApiRequest{"GET", "/devices", "limit=1", {}});
  if (a.status != 200 || json::decode(a.body, first, json::Mode::Strict) || first.devices.empty()) {
    std::fprintf(stderr, "%s: no device at site-01: %s\n", engine.c_str(), a.body.c_str());
    return false;
  }
  const std::string device = first.devices[0].id;
  const std::vector<Call> list = {
      {"fleet", "/fleet", ""},
      {"devices_online_by_hashrate", "/devices", "status=online&sort=hashrate&order=desc"},
      {"series_device_24h", "/series", "subject=device&id=" + device + "&range=24h"},
      {"series_device_7d", "/series", "subject=device&id=" + device + "&range=7d"},
      {"series_device_30d", "/series", "subject=device&id=" + device + "&range=30d"},
      {"series_fleet_24h", "/series", "subject=fleet&range=24h"},
      {"series_fleet_30d", "/series", "subject=fleet&range=30d"},
  };
  for (const auto& [who, name] : {std::pair{&admin, "admin"}, {&limited, "site"}}) {
    for (const Call& c : list) {
      double p50 = 0, p99 = 0;
      if (!measure(api, *who, c, calls, p50, p99)) return false;
      std::printf("%-10s %-6s %-28s p50 %7.2f ms  p99 %7.2f ms\n", engine.c_str(), name,
                  c.label.c_str(), p50, p99);
      std::fflush(stdout);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string devices, miners, days, sites, calls, keep, engines;
  flag::FlagSet fs("admin_api_bench");
  fs.stringVar(devices, "devices", "2000", "devices in the generated fleet");
  fs.stringVar(miners, "miners", "50", "miners per device");
  fs.stringVar(days, "days", "30", "days of history");
  fs.stringVar(sites, "sites", "20", "sites");
  fs.stringVar(calls, "calls", "200", "calls timed per route and operator");
  fs.stringVar(keep, "keep", "", "a directory whose fleet.db is reused (or made)");
  fs.stringVar(engines, "engines", "sqlite,postgresql", "the engines to run");
  fs.parseOrExit(std::vector<std::string>(argv + 1, argv + argc));
  const std::vector<std::string> sizes = {"-devices", devices, "-miners", miners,
                                          "-days",    days,    "-sites",  sites};
  const int n = std::max(1, std::atoi(calls.c_str()));
  test::TempDir dir;
  for (const std::string engine : {"sqlite", "postgresql"}) {
    if (engines.find(engine) == std::string::npos) continue;
    std::string db;
    bool fresh = true;
    if (engine == "sqlite") {
      db = keep.empty() ? dir.file("fleet.db") : keep + "/fleet.db";
      fresh = !std::filesystem::exists(db);
    } else if (Error err = bench::postgres().newDatabase(db)) {
      std::fprintf(stderr, "postgres: %s\n", err.text().c_str());
      return 1;
    }
    if (fresh && !generate(sizes, db)) return 1;
    if (!runEngine(engine, db, n)) return 1;
  }
  return 0;
}
