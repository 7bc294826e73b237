// What every command of the registry shares for its log lines: the two log
// options, the logger they choose, how a database is named in a line, and
// who runs the command (for the audit trail).
//
//   -log-format text|json   (default text)
//   -log-level debug|info|warn|error   (default info)
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/quorix-registry/args.h"
#include "internal/platform/core/error.h"
#include "internal/platform/logline/logline.h"
#include "internal/registry/store.h"

namespace qx::registry {

inline constexpr OptionSpec kLogFormat{"log-format", false};
inline constexpr OptionSpec kLogLevel{"log-level", false};

// The logger the options choose, writing each line to sink. Errors name the
// option and its bad value.
[[nodiscard]] Error newLogger(const Args& args, std::function<void(std::string_view)> sink,
                              std::unique_ptr<logline::Logger>& out);

// The database as a line may show it: a SQLite path as given, a PostgreSQL
// database by host, port, name and user, never its password.
std::string databaseName(const std::string& db);

// Who runs this process: the effective user's name (its uid when it has
// none), and the user behind sudo when SUDO_USER is set, e.g.
// "root (sudo: alice)"; from the command line.
Actor commandLineActor();

}  // namespace qx::registry
