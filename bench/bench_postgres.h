// The throwaway PostgreSQL server of one benchmark run: started on first
// use with synced commits (as SQLite's are, so the engines compare fairly),
// and stopped when the run exits.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "internal/platform/core/error.h"
#include "internal/platform/testing/postgres_server.h"

namespace qx::bench {

inline registry::TestPostgres& postgres() {
  static registry::TestPostgres* server = [] {
    auto* s = new registry::TestPostgres();
    registry::TestPostgresOptions o;
    o.fsync = true;
    if (Error err = s->start(o)) {
      std::fprintf(stderr, "postgres: %s\n", err.text().c_str());
      std::exit(1);
    }
    std::atexit([] { delete server; });
    return s;
  }();
  return *server;
}

}  // namespace qx::bench
