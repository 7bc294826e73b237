// "quorix-registry serve": the registry service until SIGINT or SIGTERM.
//
//   -listen ADDR     where to listen (default 127.0.0.1:9090)
//   -db DB           the database: a SQLite file, or a PostgreSQL URL or
//                    connection string; made and migrated when needed
//   -key-file FILE   the bearer key the hub presents; without it the key is
//                    read from QUORIX_REGISTRY_KEY. There is no default key:
//                    without one (or with one under 16 bytes) the service
//                    refuses to start. A key file that other users can read
//                    is warned about.
//   -tls-cert FILE   serve https: the certificate (chain) in PEM
//   -tls-key FILE    and its private key in PEM; both or neither
//   -metrics-listen ADDR  where to serve GET /metrics (Prometheus text
//                    format); without it nothing is counted
//   -sample-max-age D, -sample-max-count N
//                    retention of each device's samples (720h and 10000 by
//                    default; 0 turns a limit off)
//
// Connections are kept alive between requests (HTTP/1.1), and closed after
// 60 s without one.
//
// Before listening it checks that the database is sound and takes a write,
// and refuses to start with one line saying why otherwise. Once listening it
// prints "quorix-registry: listening on <addr>" on standard error. Expired
// challenges and codes, and samples past retention, are purged every minute.
// On a signal it stops accepting and finishes the requests in progress (10 s
// at most).
#pragma once

#include <string>
#include <vector>

#include "cmd/quorix-registry/args.h"
#include "internal/platform/core/error.h"

namespace qx::registry {

// The bearer key from -key-file (trailing white space dropped) or from the
// environment variable QUORIX_REGISTRY_KEY.
Error loadKey(const Args& args, std::string& key);

// A warning line when the key file at path can be read by users other than
// its owner; empty otherwise.
std::string keyFileWarning(const std::string& path);

// Runs the service; args are the words after "serve". Returns the exit
// status: 0 after a signal and a clean stop, 1 on failure, 2 for bad usage.
int runServe(const std::vector<std::string>& args);

}  // namespace qx::registry
