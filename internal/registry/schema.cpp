/*
 * Cuts a schema text into numbered migrations and brings a SQLite database up to the newest of
 * them. migrate() parses first, so a malformed text fails before the database is touched, then
 * compares user_version with the last migration and runs the missing ones in a transaction
 * together with the new version number. The parsing and applying steps hold nothing specific to
 * SQLite, and migratePostgres uses them too.
 */
#include "internal/registry/schema.h"

#include <charconv>

#include "internal/registry/schema_sql.h"  // generated from schema.sql: kSchemaSQL

namespace qx::registry {
namespace {

constexpr std::string_view kMarker = "-- version ";

// The version a marker line announces, or 0 when the line is no marker.
int markerVersion(std::string_view line) {
  // A marker with a bad number gives -1 instead, so a typo stops the parse rather than passing as
  // SQL comment text: "-- version 2x" stops at the x and is refused.
  if (!line.starts_with(kMarker)) return 0;
  line.remove_prefix(kMarker.size());
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
  if (ec != std::errc() || end != line.data() + line.size() || v <= 0) return -1;
  return v;
}

Error userVersion(Conn& conn, int& version) {
  Stmt st = conn.query("PRAGMA user_version");
  if (st.step() != Stmt::Step::Row) return Error("read schema version: " + conn.message());
  version = static_cast<int>(st.int64(0));
  return Error();
}

}  // namespace

std::string_view embeddedSchema() { return kSchemaSQL; }

Error parseMigrations(std::string_view schema, std::vector<Migration>& out) {
  out.clear();
  size_t pos = 0;
  while (pos < schema.size()) {
    size_t nl = schema.find('\n', pos);
    if (nl == std::string_view::npos) nl = schema.size();
    const std::string_view line = schema.substr(pos, nl - pos);
    const int v = markerVersion(line);
    if (v < 0) return Error("schema: bad version line: " + std::string(line));
    if (v > 0) {
      if (v != static_cast<int>(out.size()) + 1) {
        return Error("schema: version " + std::to_string(v) + " out of order");
      }
      if (!out.empty()) {
        Migration& prev = out.back();
        // The previous migration was stored running to the end of the text; now that the next
        // marker is found, it is cut where that line begins. Each sql is a view into schema, whose
        // text must outlive out.
        prev.sql = std::string_view(prev.sql.data(), line.data() - prev.sql.data());
      }
      out.push_back(Migration{v, schema.substr(nl < schema.size() ? nl + 1 : nl)});
    }
    pos = nl + 1;
  }
  if (out.empty()) return Error("schema: no migrations");
  return Error();
}

Error applyMigrations(Conn& conn, const std::vector<Migration>& migrations, int version) {
  const int latest = migrations.back().version;
  if (version > latest) {
    return Error("database schema version " + std::to_string(version) +
                 " is newer than this program's " + std::to_string(latest));
  }
  for (const Migration& m : migrations) {
    if (m.version <= version) continue;
    if (conn.script(m.sql)) {
      return Error("schema version " + std::to_string(m.version) + ": " + conn.message());
    }
  }
  return Error();
}

Error migrate(Conn& conn, std::string_view schema, int& version) {
  std::vector<Migration> migrations;
  if (Error err = parseMigrations(schema, migrations)) return err;
  const int latest = migrations.back().version;

  if (Error err = userVersion(conn, version)) return err;
  // Settles the usual start without opening a transaction. A newer database goes on and is refused
  // by applyMigrations.
  if (version == latest) return Error();

  Txn txn(conn);
  if (txn.begun()) return Error("begin migration: " + conn.message());
  // Read again under the write lock: another process may have migrated.
  if (Error err = userVersion(conn, version)) return err;
  // If another process got there first, version now equals latest and this runs nothing.
  if (Error err = applyMigrations(conn, migrations, version)) return err;
  // The version is our own constant, not input; PRAGMA takes no parameters.
  if (conn.script("PRAGMA user_version = " + std::to_string(latest))) {
    return Error("set schema version: " + conn.message());
  }
  if (txn.commit()) return Error("commit migration: " + conn.message());
  version = latest;
  return Error();
}

}  // namespace qx::registry
