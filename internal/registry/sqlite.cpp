#include "internal/registry/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

namespace qx::registry {
namespace {

class SQLiteConn;

class SQLiteStmt final : public StmtImpl {
 public:
  SQLiteStmt(SQLiteConn* conn, sqlite3_stmt* st) : conn_(conn), st_(st) {}
  ~SQLiteStmt() override { sqlite3_finalize(st_); }

  void bind(int i, int64_t v) override { sqlite3_bind_int64(st_, i, v); }
  void bindText(int i, std::string_view text) override {
    // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer may go.
    // An empty view without a buffer is still an empty text, as on
    // PostgreSQL: SQLite would take a null pointer for SQL NULL.
    const char* bytes = text.data() != nullptr ? text.data() : "";
    sqlite3_bind_text64(st_, i, bytes, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  void bindBlob(int i, std::string_view bytes) override {
    sqlite3_bind_blob64(st_, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  }
  Step step() override;
  void bindReal(int i, std::optional<double> v) override {
    if (v) {
      sqlite3_bind_double(st_, i, *v);
    } else {
      sqlite3_bind_null(st_, i);
    }
  }
  int64_t int64(int col) const override { return sqlite3_column_int64(st_, col); }
  double real(int col) const override { return sqlite3_column_double(st_, col); }
  bool isNull(int col) const override { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  std::string_view text(int col) const override {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    if (p == nullptr) return {};
    return {p, static_cast<size_t>(sqlite3_column_bytes(st_, col))};
  }
  std::string_view blob(int col) const override {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, col));
    if (p == nullptr) return {};
    return {p, static_cast<size_t>(sqlite3_column_bytes(st_, col))};
  }
  void reset() override {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }

 private:
  SQLiteConn* conn_;
  sqlite3_stmt* st_;
};

class SQLiteConn final : public Conn {
 public:
  SQLiteConn() = default;
  ~SQLiteConn() override {
    dropStatements();
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }

  Error open(const std::string& path, std::chrono::milliseconds busyTimeout);
  Error script(std::string_view sql) override;
  Error begin() override { return query("BEGIN IMMEDIATE").run(); }
  int64_t changes() const override { return sqlite3_changes64(db_); }

  Error failed(int rc) {
    return fail(db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc),
                (rc & 0xff) == SQLITE_CONSTRAINT);
  }

 protected:
  std::unique_ptr<StmtImpl> prepare(std::string_view sql) override {
    sqlite3_stmt* st = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    if (rc != SQLITE_OK) {
      (void)failed(rc);
      return nullptr;
    }
    return std::make_unique<SQLiteStmt>(this, st);
  }

 private:
  sqlite3* db_ = nullptr;
};

StmtImpl::Step SQLiteStmt::step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  (void)conn_->failed(rc);
  return Step::Failed;
}

Error SQLiteConn::open(const std::string& path, std::chrono::milliseconds busyTimeout) {
  // Samples hold miner addresses, serials and MAC addresses: the file is the
  // owner's alone whatever the umask. SQLite gives the -wal and -shm files
  // the database file's mode, so making it here covers all three. An empty
  // file is a new database to SQLite.
  //
  // Only a file that does not exist yet is opened here. Closing any
  // descriptor of a file drops every POSIX lock this process holds on it,
  // the locks of this process's other connections included: another
  // process would then take the database for unused and checkpoint or
  // reset its log under them, which corrupts it.
  if (path != ":memory:" && !path.starts_with("file:")) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);  // EEXIST is the usual case; other failures are sqlite3_open_v2's
  }
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) return failed(rc);
  sqlite3_extended_result_codes(db_, 1);
  // SQLite counts the timeout in an int of milliseconds.
  sqlite3_busy_timeout(db_, static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                                busyTimeout.count(), std::numeric_limits<int>::max())));
  // WAL lets readers run beside the one writer. synchronous=FULL syncs the
  // log on every commit: an answered write is on stable storage, not only in
  // the page cache. Foreign keys are off by default in SQLite.
  //
  // Processes opening a new database together all switch it to WAL. When
  // waiting for that switch could deadlock, SQLite refuses it at once as
  // "database is locked", without its busy handler; the one that got in
  // first finishes soon, so the switch is tried again within the timeout.
  const auto deadline = std::chrono::steady_clock::now() + busyTimeout;
  for (;;) {
    Error err = script("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;");
    if (!err || (sqlite3_errcode(db_) & 0xff) != SQLITE_BUSY ||
        std::chrono::steady_clock::now() >= deadline) {
      return err;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Error SQLiteConn::script(std::string_view sql) {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &st, &tail);
    if (rc != SQLITE_OK) return failed(rc);
    p = tail;
    if (st == nullptr) continue;  // white space or a comment
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return failed(rc);
  }
  return Error();
}

}  // namespace

Error openSQLite(const std::string& path, std::chrono::milliseconds busyTimeout,
                 std::unique_ptr<Conn>& out) {
  auto c = std::make_unique<SQLiteConn>();
  Error err = c->open(path, busyTimeout);
  out = std::move(c);  // on failure the caller may read the message
  return err;
}

Error backupSQLite(const std::string& path, const std::string& dest,
                   std::chrono::milliseconds busyTimeout) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error("no database at " + path);
  // Made here, exclusively and owner-only, before SQLite writes a byte;
  // fchmod because the umask may have taken bits from 0600.
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Error(dest + " exists: a backup never overwrites a file");
    return Error("cannot create " + dest + ": " + std::strerror(errno));
  }
  const bool owned = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  if (!owned) {
    ::unlink(dest.c_str());
    return Error("cannot make " + dest + " owner-only");
  }

  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  std::string problem;
  auto close = [&] {
    if (dst != nullptr) sqlite3_close_v2(dst);
    if (src != nullptr) sqlite3_close_v2(src);
  };
  if (sqlite3_open_v2(path.c_str(), &src, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    problem = "open " + path + ": " + sqlite3_errmsg(src);
  } else if (sqlite3_open_v2(dest.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                             nullptr) != SQLITE_OK) {
    problem = "open " + dest + ": " + sqlite3_errmsg(dst);
  } else {
    const int ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(
        busyTimeout.count(), std::numeric_limits<int>::max()));
    sqlite3_busy_timeout(src, ms);
    sqlite3_busy_timeout(dst, ms);
    sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
    if (b == nullptr) {
      problem = "backup " + path + ": " + sqlite3_errmsg(dst);
    } else {
      // All pages in one step: one read transaction, so one consistent state.
      // A busy source (a checkpoint holding a lock) is tried again until the
      // timeout.
      const auto deadline = std::chrono::steady_clock::now() + busyTimeout;
      int rc;
      while (((rc = sqlite3_backup_step(b, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      sqlite3_backup_finish(b);
      if (rc != SQLITE_DONE) problem = "backup " + path + ": " + sqlite3_errstr(rc);
    }
  }
  close();
  if (!problem.empty()) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      ::unlink((dest + suffix).c_str());
    }
    return Error(problem);
  }
  return Error();
}

}  // namespace qx::registry
