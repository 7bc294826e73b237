// The store's view of a database connection, whichever engine is behind it:
// prepared statements kept for the life of the connection, typed binding and
// column reads, and a transaction guard that rolls back unless committed.
// sqlite.h and postgres.h make connections of their engines.
//
// Statements are written once, in the common SQL of both engines, with
// numbered parameters ?1, ?2...; every statement that carries outside data is
// prepared once and bound with parameters, and no SQL text is ever assembled
// from input. Failures come back as Errors whose text is
// "CONNECT_REGISTRY_UNAVAILABLE" (the caller's code for storage trouble); the
// connection keeps the engine's own message for the log.
//
// A Conn is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/platform/core/error.h"
#include "internal/registry/codes.h"

namespace qx::registry {

class Conn;

// What an engine implements for one prepared statement.
class StmtImpl {
 public:
  enum class Step { Row, Done, Failed };
  virtual ~StmtImpl() = default;
  virtual void bind(int i, int64_t v) = 0;
  virtual void bindText(int i, std::string_view text) = 0;
  virtual void bindBlob(int i, std::string_view bytes) = 0;
  // A double precision number, or NULL when absent.
  virtual void bindReal(int i, std::optional<double> v) = 0;
  virtual Step step() = 0;
  virtual int64_t int64(int col) const = 0;
  virtual bool isNull(int col) const = 0;
  virtual std::string_view text(int col) const = 0;
  virtual std::string_view blob(int col) const = 0;
  virtual double real(int col) const = 0;
  // Ends a use: drops the results and the bindings.
  virtual void reset() = 0;
};

// One use of a cached prepared statement. Bindings start at 1, columns at 0.
// Destroying it resets the statement and clears its bindings, so a cached
// statement never holds a read transaction open between uses.
class Stmt {
 public:
  using Step = StmtImpl::Step;
  Stmt(Stmt&& o) noexcept : conn_(o.conn_), st_(o.st_) { o.st_ = nullptr; }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt() {
    if (st_ != nullptr) st_->reset();
  }

  Stmt& bind(int i, int64_t v) {
    if (st_ != nullptr) st_->bind(i, v);
    return *this;
  }
  Stmt& bind(int i, std::string_view text) {
    if (st_ != nullptr) st_->bindText(i, text);
    return *this;
  }
  Stmt& bindBlob(int i, std::string_view bytes) {
    if (st_ != nullptr) st_->bindBlob(i, bytes);
    return *this;
  }
  Stmt& bindReal(int i, std::optional<double> v) {
    if (st_ != nullptr) st_->bindReal(i, v);
    return *this;
  }
  bool ok() const { return st_ != nullptr; }

  // Advances the statement. Failed also records the engine's message on the
  // connection; constraint failures are told apart by Conn::constraint().
  Step step() { return st_ != nullptr ? st_->step() : Step::Failed; }
  // Steps a statement that returns no rows; Error on failure.
  [[nodiscard]] Error run();

  int64_t int64(int col) const { return st_->int64(col); }
  bool isNull(int col) const { return st_->isNull(col); }
  // Valid until the next step or the end of this use.
  std::string_view text(int col) const { return st_->text(col); }
  std::string_view blob(int col) const { return st_->blob(col); }
  double real(int col) const { return st_->real(col); }
  // The column as a number, or absent when NULL.
  std::optional<double> optReal(int col) const {
    if (st_->isNull(col)) return std::nullopt;
    return st_->real(col);
  }

 private:
  friend class Conn;
  Stmt(Conn* conn, StmtImpl* st) : conn_(conn), st_(st) {}
  Conn* conn_;
  StmtImpl* st_;
};

class Conn {
 public:
  virtual ~Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A use of the statement sql, prepared on first use and kept. sql must be
  // a constant with static storage (it is the cache key). When preparing
  // fails the use is empty: binds do nothing and step() returns Failed.
  Stmt query(std::string_view sql);

  // Runs a constant script of one or more statements (schema, settings).
  // Never for text that carries input.
  [[nodiscard]] virtual Error script(std::string_view sql) = 0;

  // Opens a write transaction in which every read sees what it would see if
  // the transaction ran alone: SQLite takes its one write lock up front,
  // PostgreSQL runs it serializable (see retryable()).
  [[nodiscard]] virtual Error begin() = 0;
  [[nodiscard]] Error commit() { return query("COMMIT").run(); }
  [[nodiscard]] Error rollback() { return query("ROLLBACK").run(); }

  // The engine's message of the last failure, for the operator's log.
  const std::string& message() const { return message_; }
  // True when the last failure was a constraint violation.
  bool constraint() const { return constraint_; }
  // True when the last failure says the transaction lost a race with
  // another one (a serialization failure or a deadlock) and running it again
  // from the start will decide it.
  bool retryable() const { return retryable_; }
  // Rows changed by the last INSERT/UPDATE/DELETE.
  virtual int64_t changes() const = 0;
  // False once the connection can no longer be used (the server went away);
  // the pool then drops it.
  virtual bool healthy() const { return true; }

  // Records a failure; returns "CONNECT_REGISTRY_UNAVAILABLE".
  Error fail(std::string message, bool constraint = false, bool retryable = false);

 protected:
  Conn() = default;
  virtual std::unique_ptr<StmtImpl> prepare(std::string_view sql) = 0;
  // Finalizes every cached statement; engines call it before they close.
  void dropStatements() { cache_.clear(); }

 private:
  std::unordered_map<std::string_view, std::unique_ptr<StmtImpl>> cache_;
  std::string message_;
  bool constraint_ = false;
  bool retryable_ = false;
};

// begin() on construction; ROLLBACK on destruction unless commit() succeeded.
class Txn {
 public:
  explicit Txn(Conn& c) : c_(c) {
    begun_ = c_.begin();
    open_ = begun_.ok();
  }
  ~Txn() {
    if (open_) (void)c_.rollback();
  }
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  // The outcome of BEGIN.
  const Error& begun() const { return begun_; }
  [[nodiscard]] Error commit() {
    Error err = c_.commit();
    if (err.ok()) open_ = false;
    return err;
  }

 private:
  Conn& c_;
  Error begun_;
  bool open_ = false;
};

}  // namespace qx::registry
