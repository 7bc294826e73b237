/*
 * Turns the log options into a logger, and makes the database and user names that log lines and
 * the audit trail carry. Both options are parsed before the logger is built, so a refusal leaves
 * out and its previous logger untouched.
 */
#include "cmd/quorix-registry/logging.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "internal/registry/postgres.h"

namespace qx::registry {

Error newLogger(const Args& args, std::function<void(std::string_view)> sink,
                std::unique_ptr<logline::Logger>& out) {
  logline::Format format = logline::Format::Text;
  logline::Level level = logline::Level::Info;
  const std::string f = args.get(kLogFormat.name, "text");
  const std::string l = args.get(kLogLevel.name, "info");
  if (!logline::parseFormat(f, format)) {
    return Error("invalid -log-format \"" + f + "\": use text or json");
  }
  if (!logline::parseLevel(l, level)) {
    return Error("invalid -log-level \"" + l + "\": use debug, info, warn or error");
  }
  out = std::make_unique<logline::Logger>(format, level, std::move(sink));
  return Error();
}

std::string databaseName(const std::string& db) {
  return isPostgres(db) ? describePostgres(db) : db;
}

Actor commandLineActor() {
  Actor a;
  a.source = "command line";
  const uid_t uid = geteuid();
  // getpwuid_r: no static buffer shared with other threads.
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  // A uid without an entry returns 0 with found still null, so both are tested. pw_name points
  // into buf and is copied before buf goes away.
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    a.name = found->pw_name;
  } else {
    a.name = "uid " + std::to_string(uid);
  }
  // An empty SUDO_USER counts as unset.
  if (const char* sudo = std::getenv("SUDO_USER"); sudo != nullptr && *sudo != 0) {
    a.name += " (sudo: " + std::string(sudo) + ")";
  }
  return a;
}

}  // namespace qx::registry
