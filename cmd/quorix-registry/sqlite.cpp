#include "cmd/quorix-registry/sqlite.h"

#include <sqlite3.h>

namespace qx::registry {

Stmt::~Stmt() {
  if (st_ != nullptr) {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
}

Stmt& Stmt::bind(int i, int64_t v) {
  if (st_ != nullptr) sqlite3_bind_int64(st_, i, v);
  return *this;
}

Stmt& Stmt::bind(int i, std::string_view text) {
  // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer may go.
  if (st_ != nullptr) {
    sqlite3_bind_text64(st_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  return *this;
}

Stmt& Stmt::bindBlob(int i, std::string_view bytes) {
  if (st_ != nullptr) sqlite3_bind_blob64(st_, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  return *this;
}

Stmt& Stmt::bindNull(int i) {
  if (st_ != nullptr) sqlite3_bind_null(st_, i);
  return *this;
}

Stmt::Step Stmt::step() {
  if (st_ == nullptr) return Step::Failed;
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  (void)conn_->fail(rc);  // kept on the connection; Failed says the rest
  return Step::Failed;
}

Error Stmt::run() {
  switch (step()) {
    case Step::Done:
      return Error();
    case Step::Row:  // a statement that was expected to return nothing
      conn_->message_ = "statement returned rows";
      conn_->constraint_ = false;
      return Error(codes::kUnavailable);
    case Step::Failed:
      break;
  }
  return Error(codes::kUnavailable);
}

int64_t Stmt::int64(int col) const { return sqlite3_column_int64(st_, col); }

bool Stmt::isNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

std::string_view Stmt::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  if (p == nullptr) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(st_, col))};
}

std::string_view Stmt::blob(int col) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, col));
  if (p == nullptr) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(st_, col))};
}

Error Conn::open(const std::string& path, int busyTimeoutMs, std::unique_ptr<Conn>& out) {
  std::unique_ptr<Conn> c(new Conn());
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &c->db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = c->fail(rc);
    out = std::move(c);  // the caller may read the message
    return err;
  }
  sqlite3_extended_result_codes(c->db_, 1);
  sqlite3_busy_timeout(c->db_, busyTimeoutMs);
  // WAL lets readers run beside the one writer. synchronous=FULL syncs the
  // log on every commit: an answered write is on stable storage, not only in
  // the page cache. Foreign keys are off by default in SQLite.
  if (Error err = c->script("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                            "PRAGMA foreign_keys=ON;")) {
    out = std::move(c);
    return err;
  }
  out = std::move(c);
  return Error();
}

Conn::~Conn() {
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Error Conn::fail(int rc) {
  constraint_ = (rc & 0xff) == SQLITE_CONSTRAINT;
  message_ = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return Error(codes::kUnavailable);
}

Stmt Conn::query(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) return Stmt(this, it->second);
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) {
    (void)fail(rc);  // kept on the connection; the empty statement fails every step
    return Stmt(this, nullptr);
  }
  cache_.emplace(sql, st);
  return Stmt(this, st);
}

Error Conn::script(std::string_view sql) {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &st, &tail);
    if (rc != SQLITE_OK) return fail(rc);
    p = tail;
    if (st == nullptr) continue;  // white space or a comment
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return fail(rc);
  }
  return Error();
}

int64_t Conn::changes() const { return sqlite3_changes64(db_); }

Txn::Txn(Conn& c) : c_(c) {
  begun_ = c_.query("BEGIN IMMEDIATE").run();
  open_ = begun_.ok();
}

Txn::~Txn() {
  if (open_) (void)c_.query("ROLLBACK").run();
}

Error Txn::commit() {
  Error err = c_.query("COMMIT").run();
  if (err.ok()) open_ = false;
  return err;
}

}  // namespace qx::registry
