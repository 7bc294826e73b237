// A thin layer over one SQLite connection: prepared statements that are kept
// for the life of the connection, typed binding and column reads, and a
// transaction guard that rolls back unless committed.
//
// Every statement that carries outside data is prepared once and bound with
// parameters; no SQL text is ever assembled from input. Failures come back as
// Errors whose text is "CONNECT_REGISTRY_UNAVAILABLE" (the caller's code for
// storage trouble); the connection keeps SQLite's own message for the log.
//
// A Conn is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cmd/quorix-registry/codes.h"
#include "internal/platform/core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qx::registry {

class Conn;

// One use of a cached prepared statement. Bindings start at 1, columns at 0.
// Destroying it resets the statement and clears its bindings, so a cached
// statement never holds a read transaction open between uses.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept : conn_(o.conn_), st_(o.st_) { o.st_ = nullptr; }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  Stmt& bind(int i, int64_t v);
  Stmt& bind(int i, std::string_view text);
  Stmt& bindBlob(int i, std::string_view bytes);
  Stmt& bindNull(int i);
  bool ok() const { return st_ != nullptr; }

  enum class Step { Row, Done, Failed };
  // Advances the statement. Failed also records SQLite's message on the
  // connection; constraint failures are distinguished by Conn::constraint().
  Step step();
  // Steps a statement that returns no rows; Error on failure.
  Error run();

  int64_t int64(int col) const;
  bool isNull(int col) const;
  // Valid until the next step or the end of this use.
  std::string_view text(int col) const;
  std::string_view blob(int col) const;

 private:
  friend class Conn;
  Stmt(Conn* conn, sqlite3_stmt* st) : conn_(conn), st_(st) {}
  Conn* conn_;
  sqlite3_stmt* st_;
};

class Conn {
 public:
  // Opens (creating if need be) the database at path, with WAL journaling,
  // synchronous=FULL (an acknowledged commit survives a crash of the process
  // and of the machine), foreign keys and the given busy timeout.
  static Error open(const std::string& path, int busyTimeoutMs, std::unique_ptr<Conn>& out);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A use of the statement sql, prepared on first use and kept. sql must be
  // a constant with static storage (it is the cache key). When preparing
  // fails the use is empty: binds do nothing and step() returns Failed.
  Stmt query(std::string_view sql);

  // Runs a constant script of one or more statements (schema, pragmas), each
  // prepared and stepped in turn. Never for text that carries input.
  Error script(std::string_view sql);

  // SQLite's message of the last failure, for the operator's log.
  const std::string& message() const { return message_; }
  // True when the last failure was a constraint violation.
  bool constraint() const { return constraint_; }
  // Rows changed by the last INSERT/UPDATE/DELETE.
  int64_t changes() const;

  sqlite3* raw() const { return db_; }

 private:
  friend class Stmt;
  Conn() = default;
  Error fail(int rc);

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string_view, sqlite3_stmt*> cache_;
  std::string message_;
  bool constraint_ = false;
};

// BEGIN IMMEDIATE on construction (taking the write lock up front, so two
// writers never both read and then fight over the upgrade); ROLLBACK on
// destruction unless commit() succeeded.
class Txn {
 public:
  explicit Txn(Conn& c);
  ~Txn();
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  // The outcome of BEGIN.
  const Error& begun() const { return begun_; }
  Error commit();

 private:
  Conn& c_;
  Error begun_;
  bool open_ = false;
};

}  // namespace qx::registry
