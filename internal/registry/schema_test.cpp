/*
 * Tests the splitting of schema texts and the migration of SQLite files, each database test in its
 * own temporary directory. The migration tests look at the database after migrate() returns,
 * through its tables and user_version, and not just at the returned error. The last one runs
 * several connections at once against a new file.
 */
#include "internal/registry/schema.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/registry/sqlite.h"
#include "internal/registry/testing/support.h"

namespace qx::registry {
namespace {

// A failed open is reported without ending the test, and the connection may then be null, hence
// the check before its message is read.
std::unique_ptr<Conn> openAt(const std::string& path) {
  std::unique_ptr<Conn> c;
  Error err = openSQLite(path, std::chrono::seconds(5), c);
  EXPECT_TRUE(err.ok()) << (c ? c->message() : "");
  return c;
}

int64_t scalar(Conn& c, std::string_view sql) {
  Stmt st = c.query(sql);
  EXPECT_EQ(st.step(), Stmt::Step::Row) << c.message();
  return st.int64(0);
}

TEST(Schema, EmbeddedSchemaParsesIntoConsecutiveMigrations) {
  std::vector<Migration> ms;
  ASSERT_TRUE(parseMigrations(embeddedSchema(), ms).ok());
  ASSERT_FALSE(ms.empty());
  // applyMigrations takes the last element as the newest version, which holds only while the
  // numbers run in order from 1.
  for (size_t i = 0; i < ms.size(); ++i) EXPECT_EQ(ms[i].version, static_cast<int>(i) + 1);
  EXPECT_NE(ms[0].sql.find("CREATE TABLE devices"), std::string_view::npos);
}

// Each text fails for its own reason: no marker leaves the list empty, a version other than the
// count so far plus one is out of order (3 after 1, where 2 is expected), and "one" or 0 is not a
// positive number.
TEST(Schema, MalformedSchemasAreRefused) {
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"no migrations", "-- just a comment\n"},
      {"gap", "-- version 1\nSELECT 1;\n-- version 3\nSELECT 1;\n"},
      {"starts at 2", "-- version 2\nSELECT 1;\n"},
      {"repeated", "-- version 1\nSELECT 1;\n-- version 1\nSELECT 1;\n"},
      {"not a number", "-- version one\nSELECT 1;\n"},
      {"zero", "-- version 0\nSELECT 1;\n"},
  };
  for (const auto& c : cases) {
    std::vector<Migration> ms;
    EXPECT_FALSE(parseMigrations(c.text, ms).ok()) << c.name;
  }
}

TEST(Schema, SplitsSectionsAtMarkers) {
  std::vector<Migration> ms;
  ASSERT_TRUE(parseMigrations("-- head\n-- version 1\nA;\n-- version 2\nB;\n", ms).ok());
  ASSERT_EQ(ms.size(), 2u);
  // The header before the first marker belongs to no migration, and neither marker line is part of
  // the SQL.
  EXPECT_EQ(ms[0].sql, "A;\n");
  EXPECT_EQ(ms[1].sql, "B;\n");
}

TEST(Schema, ConnectionUsesWalAndFullSync) {
  TempDir dir;
  auto c = openAt(dir.file("r.db"));
  Stmt st = c->query("PRAGMA journal_mode");
  ASSERT_EQ(st.step(), Stmt::Step::Row);
  EXPECT_EQ(st.text(0), "wal");
  // SQLite keeps synchronous and foreign_keys per connection, not in the file, so they must be
  // read on the connection openSQLite returned.
  EXPECT_EQ(scalar(*c, "PRAGMA synchronous"), 2);  // FULL
  EXPECT_EQ(scalar(*c, "PRAGMA foreign_keys"), 1);
}

TEST(Schema, MigratesFreshDatabaseOnceAndKeepsData) {
  TempDir dir;
  const std::string path = dir.file("r.db");
  std::vector<Migration> ms;
  ASSERT_TRUE(parseMigrations(embeddedSchema(), ms).ok());
  {
    auto c = openAt(path);
    // Starts at a value no database here has, so the check below passes only if migrate() set it.
    int v = -1;
    ASSERT_TRUE(migrate(*c, embeddedSchema(), v).ok()) << c->message();
    EXPECT_EQ(v, ms.back().version);
    // This row shows after the second open that the table was neither emptied nor created anew.
    ASSERT_TRUE(c->script("INSERT INTO enrollment_codes VALUES "
                          "(x'00', '', '', '', '', 0, 1, NULL, NULL, NULL)")
                    .ok());
  }
  auto c = openAt(path);  // a restart: nothing is applied twice
  int v = -1;
  ASSERT_TRUE(migrate(*c, embeddedSchema(), v).ok()) << c->message();
  EXPECT_EQ(v, ms.back().version);
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM enrollment_codes"), 1);
}

TEST(Schema, AppliesOnlyNewMigrations) {
  TempDir dir;
  auto c = openAt(dir.file("r.db"));
  const char* v1 = "-- version 1\nCREATE TABLE a (x INTEGER);\n";
  // Repeats version 1 unchanged, as a schema that grows must, and adds version 2, which writes to
  // the table version 1 made.
  const char* v2 =
      "-- version 1\nCREATE TABLE a (x INTEGER);\n"
      "-- version 2\nCREATE TABLE b (y INTEGER);\nINSERT INTO a VALUES (7);\n";
  int v = 0;
  ASSERT_TRUE(migrate(*c, v1, v).ok());
  EXPECT_EQ(v, 1);
  // Re-running version 1 would fail on CREATE TABLE a.
  ASSERT_TRUE(migrate(*c, v2, v).ok()) << c->message();
  EXPECT_EQ(v, 2);
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM b"), 0);
  EXPECT_EQ(scalar(*c, "SELECT x FROM a"), 7);
}

TEST(Schema, FailedMigrationLeavesDatabaseAsItWas) {
  TempDir dir;
  auto c = openAt(dir.file("r.db"));
  int v = 0;
  ASSERT_TRUE(migrate(*c, "-- version 1\nCREATE TABLE a (x INTEGER);\n", v).ok());
  // Table b is created before the invalid statement, so its absence below shows that the work
  // already done in the failed migration was rolled back, along with the version number.
  Error err = migrate(*c,
                      "-- version 1\nCREATE TABLE a (x INTEGER);\n"
                      "-- version 2\nCREATE TABLE b (y INTEGER);\nNOT SQL;\n",
                      v);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(scalar(*c, "PRAGMA user_version"), 1);
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM sqlite_schema WHERE name = 'b'"), 0);
}

TEST(Schema, NewerDatabaseIsRefused) {
  TempDir dir;
  auto c = openAt(dir.file("r.db"));
  // Stands in for a database written by a later program; the refusal comes from applyMigrations,
  // since 99 is above the newest embedded version.
  ASSERT_TRUE(c->script("PRAGMA user_version = 99").ok());
  int v = 0;
  Error err = migrate(*c, embeddedSchema(), v);
  EXPECT_NE(err.text().find("newer"), std::string::npos) << err.text();
}

TEST(Schema, ProcessesStartingTogetherMigrateOnce) {
  TempDir dir;
  // The race is in opening a new database: each round starts on a fresh
  // file, so that a lost race shows in a single run.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string path = dir.file("r" + std::to_string(round) + ".db");
    std::vector<std::thread> ts;
    std::vector<Error> errs(4);
    // Both vectors have their full size before a thread starts, and each thread writes only its
    // own slot, so no lock is needed.
    std::vector<std::string> messages(errs.size());
    for (size_t i = 0; i < errs.size(); ++i) {
      ts.emplace_back([&, i] {
        std::unique_ptr<Conn> c;
        errs[i] = openSQLite(path, std::chrono::seconds(10), c);
        int v = 0;
        if (errs[i].ok()) errs[i] = migrate(*c, embeddedSchema(), v);
        // The message is copied out because the connection closes when the thread's function ends.
        if (!errs[i].ok() && c) messages[i] = c->message();
      });
    }
    // Results are read only after every thread has finished. A migration run twice would show here
    // as an error, since creating the devices table again fails.
    for (auto& t : ts) t.join();
    for (size_t i = 0; i < errs.size(); ++i) {
      EXPECT_TRUE(errs[i].ok()) << errs[i].text() << ": " << messages[i];
    }
  }
}

}  // namespace
}  // namespace qx::registry
