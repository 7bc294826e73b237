// What a device costs the database per day: writes a day (or the given
// hours) of samples, one a minute, for a few devices through the store with
// the fleet data on, on each engine, and prints the bytes each table and its
// indexes grew by, per device and day. These are the figures of the capacity
// model in the README.
//
//   fleet_footprint [devices=10] [miners=50] [hours=24] [engines=sqlite,postgresql]
//
// The samples are placed a minute apart by their own time (the store's clock
// follows them), so each lands in a minute of its own, as a fleet's do.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "bench/bench_postgres.h"
#include "bench/drifting_sample.h"
#include "internal/platform/base64/base64.h"
#include "internal/platform/testing/temp_dir.h"
#include "internal/registry/conn.h"
#include "internal/registry/postgres.h"
#include "internal/registry/sqlite.h"
#include "internal/registry/store.h"

namespace {

using namespace qx;
using namespace qx::registry;
using bench::postgres;

// Bytes per table, its indexes (and on PostgreSQL its TOAST) included.
using Sizes = std::map<std::string, double>;

Error sizes(bool pg, const std::string& db, Sizes& out) {
  out.clear();
  std::unique_ptr<Conn> c;
  if (Error err = pg ? openPostgres(db, c) : openSQLite(db, std::chrono::seconds(30), c)) {
    return err;
  }
  // dbstat names b-trees: a table's indexes are attributed to the table.
  Stmt st = c->query(pg ? "SELECT relname, pg_total_relation_size(oid) FROM pg_class "
                          "WHERE relkind = 'r' AND relnamespace = 'public'::regnamespace"
                        : "SELECT m.tbl_name, SUM(d.pgsize) FROM dbstat d JOIN sqlite_master m "
                          "ON m.name = d.name GROUP BY m.tbl_name");
  while (st.step() == Stmt::Step::Row) {
    out[std::string(st.text(0))] = static_cast<double>(st.int64(1));
  }
  return Error();
}

}  // namespace

int main(int argc, char** argv) {
  const int devices = argc > 1 ? std::atoi(argv[1]) : 10;
  const int miners = argc > 2 ? std::atoi(argv[2]) : 50;
  const int hours = argc > 3 ? std::atoi(argv[3]) : 24;
  const std::string engines = argc > 4 ? argv[4] : "sqlite,postgresql";
  if (devices <= 0 || miners <= 0 || hours <= 0) {
    std::fprintf(stderr, "usage: fleet_footprint [devices] [miners] [hours] [engines]\n");
    return 2;
  }
  const int perDevice = hours * 60;
  const double deviceDays = devices * (hours / 24.0);
  for (const bool pg : {false, true}) {
    if (engines.find(pg ? "postgresql" : "sqlite") == std::string::npos) continue;
    test::TempDir dir;
    std::string db = dir.file("footprint.db");
    if (pg && postgres().newDatabase(db)) return 1;
    // The clock the store reads: the time of the sample being written.
    Time clock = Time::now().utc().add(-std::chrono::hours(hours));
    StoreOptions o;
    o.path = db;
    o.fleet = true;
    o.busyTimeout = std::chrono::minutes(1);
    o.now = [&clock] { return clock; };
    std::unique_ptr<Store> store;
    if (Error err = Store::open(std::move(o), store)) {
      std::fprintf(stderr, "open: %s\n", err.text().c_str());
      return 1;
    }
    for (int d = 0; d < devices; ++d) {
      EnrollInput in;
      Time expires;
      CodeOptions co;
      co.siteID = "site-" + std::to_string(d % 3);
      if (store->createCode(co, in.Code, expires)) return 1;
      in.DeviceID = in.RequestID = in.Name = "device-" + std::to_string(d);
      in.PublicKey = in.AWGPublicKey = base64::encodeStd(std::string(32, static_cast<char>(d)));
      in.Pools = {0};
      protocol::Device out;
      if (Error err = store->enroll(in, out)) {
        std::fprintf(stderr, "enroll: %s\n", err.text().c_str());
        return 1;
      }
    }
    Sizes before, after;
    if (Error err = sizes(pg, db, before)) {
      std::fprintf(stderr, "sizes: %s\n", err.text().c_str());
      return 1;
    }
    const auto started = std::chrono::steady_clock::now();
    auto lastLine = started;
    for (int s = 1; s <= perDevice; ++s) {
      clock = clock.add(std::chrono::minutes(1));
      for (int d = 0; d < devices; ++d) {
        protocol::Acknowledgement ack;
        const protocol::Telemetry t =
            bench::driftingSample(static_cast<uint64_t>(s), miners, clock);
        if (Error err = store->sample("device-" + std::to_string(d), t, ack)) {
          std::fprintf(stderr, "sample: %s\n", err.text().c_str());
          return 1;
        }
      }
      if (std::chrono::steady_clock::now() - lastLine > std::chrono::seconds(5)) {
        lastLine = std::chrono::steady_clock::now();
        std::fprintf(stderr, "%s: %d of %d minutes written\n", pg ? "postgresql" : "sqlite", s,
                     perDevice);
      }
    }
    store.reset();
    if (Error err = sizes(pg, db, after)) {
      std::fprintf(stderr, "sizes: %s\n", err.text().c_str());
      return 1;
    }
    std::printf("%s: %d devices x %d miners, %d samples each (%.0f s)\n",
                pg ? "postgresql" : "sqlite", devices, miners, perDevice,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    std::printf("  %-16s %14s\n", "table", "bytes/device-day");
    double total = 0;
    for (const auto& [table, bytes] : after) {
      const double grown = (bytes - before[table]) / deviceDays;
      if (grown <= 0) continue;
      total += grown;
      std::printf("  %-16s %14.0f\n", table.c_str(), grown);
    }
    std::printf("  %-16s %14.0f\n", "total", total);
    std::fflush(stdout);
  }
  return 0;
}
