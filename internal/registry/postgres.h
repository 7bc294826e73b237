// PostgreSQL connections for the store (see conn.h), through libpq.
//
// A database is named as libpq names one: a postgres:// or postgresql:// URL
// or a connection string of key=value words. The password comes from the
// name itself, from PGPASSFILE/~/.pgpass or from PGPASSWORD, as libpq takes
// it; nothing here prints it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/core/error.h"
#include "internal/registry/conn.h"

namespace qx::registry {

// True when db names a PostgreSQL database rather than a SQLite file: a
// postgres:// or postgresql:// URL, or text that libpq reads as a connection
// string (key=value words with keys libpq knows).
bool isPostgres(std::string_view db);

// The database as the operator may see it in messages: host, port, database
// and user, never the password.
std::string describePostgres(std::string_view db);

// Connects to db. Statements run through the extended protocol, each
// prepared once per connection; begin() opens a serializable transaction,
// and a transaction that loses a race fails with retryable() set. On failure
// out may hold the connection, for its message.
[[nodiscard]] Error openPostgres(std::string_view db, std::unique_ptr<Conn>& out);

// The PostgreSQL schema compiled into this program (the same migrations, in
// PostgreSQL's types, as the SQLite one).
std::string_view embeddedPostgresSchema();

// Applies every migration of schema above the database's recorded version in
// one transaction, holding an advisory lock so that processes starting
// together migrate once; the version is kept in the table registry_schema.
// A database newer than the schema is refused. version receives the
// database's version afterwards.
[[nodiscard]] Error migratePostgres(Conn& conn, std::string_view schema, int& version);

}  // namespace qx::registry
