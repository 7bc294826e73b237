// SQLite connections for the store (see conn.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/platform/core/error.h"
#include "internal/registry/conn.h"

namespace qx::registry {

// Opens (creating if need be, with mode 0600) the database at path, with WAL
// journaling, synchronous=FULL (an acknowledged commit survives a crash of
// the process and of the machine), foreign keys and the given busy timeout.
// On failure out may hold the connection, for its message.
[[nodiscard]] Error openSQLite(const std::string& path, std::chrono::milliseconds busyTimeout,
                               std::unique_ptr<Conn>& out);

// Copies the SQLite database at path into a new file at dest with SQLite's
// online backup: one read transaction sees a consistent state, whatever other
// connections and processes write meanwhile (WAL lets them go on). dest is
// made with mode 0600 whatever the umask (a database holds digests of codes),
// and an existing dest is refused, never overwritten. On failure nothing is
// left at dest. Error texts describe the problem for the operator.
[[nodiscard]] Error backupSQLite(const std::string& path, const std::string& dest,
                                 std::chrono::milliseconds busyTimeout);

}  // namespace qx::registry
