// "quorix-registry serve": the registry service until SIGINT or SIGTERM.
//
//   -listen ADDR     where to listen (default 127.0.0.1:9090)
//   -db DB           the database: a SQLite file, or a PostgreSQL URL or
//                    connection string; made and migrated when needed
//   -key-file FILE   the bearer key the hubs present, one per line: one key,
//                    or two while hubs move from the old to the new one
//                    (both are accepted). Without it the key is read from
//                    QUORIX_REGISTRY_KEY. There is no default key: without
//                    one (or with one under 16 bytes) the service refuses to
//                    start. A key file that other users can read is warned
//                    about.
//   -tls-cert FILE   serve https: the certificate (chain) in PEM
//   -tls-key FILE    and its private key in PEM; both or neither
//   -metrics-listen ADDR  where to serve GET /metrics (Prometheus text
//                    format); without it nothing is counted
//   -admin-listen ADDR  where to serve the administration API
//                    (internal/registry/admin): plain http only on a loopback
//                    address; with -tls-cert and -tls-key https, anywhere
//   -sample-max-age D, -sample-max-count N
//                    retention of each device's samples (720h and 10000 by
//                    default; 0 turns a limit off)
//   -fleet           derive the fleet data of each sample as it is stored
//                    (internal/registry/fleet.h), and in the background for
//                    samples stored without it; off by default
//   -rollup-minute-retention D, -rollup-hour-retention D
//                    with -fleet, retention of the per-minute and per-hour
//                    rollups (168h and 8760h by default; 0 keeps them)
//   -log-format text|json, -log-level debug|info|warn|error
//                    its log lines on standard error (text and info by
//                    default; see logging.h)
//
// Connections are kept alive between requests (HTTP/1.1), and closed after
// 60 s without one.
//
// Every line on standard error is an event (time, level, event name,
// fields): "started", "listening" (addr), "metrics_listening",
// "admin_listening" (addr, scheme), "stopping",
// "stopped", warnings such as "key_file_readable", "storage" failures, with
// -fleet "fleet_backfill" (derived, left) when stored samples need deriving,
// every 10 s while it lasts, and "fleet_backfill_done" at its end, and at
// debug "purged" counts and one "request" line per answer. No line carries a key or a database
// password.
//
// Before listening it checks that the database is sound and takes a write,
// and refuses to start with one "start_failed" line saying why otherwise.
// Expired challenges and codes, and samples past retention, are purged every
// minute. With -metrics-listen, that listener also answers GET /livez and
// GET /readyz (see internal/registry/health.h). On a signal it stops
// accepting and finishes the requests in progress (10 s at most).
#pragma once

#include <string>
#include <vector>

#include "cmd/quorix-registry/args.h"
#include "internal/platform/core/error.h"

namespace qx::registry {

// The bearer keys: one or two lines of -key-file (blank lines and trailing
// white space ignored; none or more than two is an error naming the file),
// or the one key in the environment variable QUORIX_REGISTRY_KEY. Each must
// be at least 16 bytes long.
[[nodiscard]] Error loadKeys(const Args& args, std::vector<std::string>& keys);

// The key file's mode (e.g. "0644") when users other than its owner can
// read it; empty otherwise.
std::string readableKeyFileMode(const std::string& path);

// Runs the service; args are the words after "serve". Returns the exit
// status: 0 after a signal and a clean stop, 1 on failure, 2 for bad usage.
int runServe(const std::vector<std::string>& args);

}  // namespace qx::registry
