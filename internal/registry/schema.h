// The database schema and its migrations. The schema lives in one file per
// engine, schema.sql (SQLite) and schema_postgres.sql, compiled into the
// program: a list of numbered migrations, each opened by a line
// "-- version N". A SQLite database records the last migration it has had in
// PRAGMA user_version; migrate() brings it up to the newest (PostgreSQL's
// counterpart is migratePostgres in postgres.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/registry/conn.h"

namespace qx::registry {

struct Migration {
  int version = 0;
  std::string_view sql;
};

// Splits a schema text into its migrations. The versions must run 1, 2, 3...
// without a gap; text before the first marker is a header (comments).
Error parseMigrations(std::string_view schema, std::vector<Migration>& out);

// Runs, in order, every migration (non-empty, as parseMigrations makes them)
// above version, the database's; refuses a database newer than the newest.
// The caller holds the transaction and records the new version.
Error applyMigrations(Conn& conn, const std::vector<Migration>& migrations, int version);

// The schema compiled into this program.
std::string_view embeddedSchema();

// Applies every migration of schema above the database's user_version, all in
// one BEGIN IMMEDIATE transaction (so two processes starting together never
// both migrate), and sets user_version to the newest. A database whose version
// is newer than the schema knows is refused: this program would not know its
// tables. version receives the database's version afterwards. Error texts
// describe the problem for the operator.
Error migrate(Conn& conn, std::string_view schema, int& version);

}  // namespace qx::registry
