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

}  // namespace qx::registry
