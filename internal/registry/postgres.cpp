#include "internal/registry/postgres.h"

#include <libpq-fe.h>

#include <charconv>
#include <chrono>
#include <string>
#include <vector>

#include "internal/registry/schema.h"
#include "internal/registry/schema_postgres_sql.h"  // generated: kPostgresSchemaSQL

namespace qx::registry {
namespace {

// How long libpq waits for a connection to the server.
constexpr auto kConnectTimeout = std::chrono::seconds(10);

// Type identifiers of the parameters the store binds (pg_type.h).
constexpr Oid kInt8 = 20;
constexpr Oid kText = 25;
constexpr Oid kBytea = 17;
constexpr Oid kFloat8 = 701;

// The store's statements number their parameters ?1, ?2...; PostgreSQL's
// are $1, $2.... The texts are our own constants without string literals
// holding '?', so this is a plain substitution.
std::string dollarParameters(std::string_view sql) {
  std::string out(sql);
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == '?' && out[i + 1] >= '0' && out[i + 1] <= '9') out[i] = '$';
  }
  return out;
}

// libpq's message as one line for the log (its messages may run over
// several, with tabs).
std::string trimmed(const char* msg) {
  std::string s = msg != nullptr ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  for (char& c : s) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class PgConn;

class PgStmt final : public StmtImpl {
 public:
  PgStmt(PgConn* conn, std::string name, std::string sql)
      : conn_(conn), name_(std::move(name)), sql_(std::move(sql)) {}
  ~PgStmt() override { reset(); }

  void bind(int i, int64_t v) override { set(i, std::to_string(v), kInt8, 0); }
  // Texts and bytes travel in binary form: exactly their bytes, which the
  // server checks (a text with a NUL or invalid UTF-8 is refused, never cut).
  void bindText(int i, std::string_view text) override { set(i, std::string(text), kText, 1); }
  void bindBlob(int i, std::string_view bytes) override { set(i, std::string(bytes), kBytea, 1); }
  // Numbers travel as their shortest exact text; an absent one is NULL of
  // the same type, so the statement's parameter types never change.
  void bindReal(int i, std::optional<double> v) override {
    if (!v) {
      set(i, std::string(), kFloat8, 0);
      values_[static_cast<size_t>(i - 1)].set = false;
      return;
    }
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, *v);
    set(i, std::string(buf, r.ptr), kFloat8, 0);
  }
  double real(int col) const override {
    const char* v = PQgetvalue(res_, row_, col);
    double d = 0;
    std::from_chars(v, v + PQgetlength(res_, row_, col), d);
    return d;
  }
  Step step() override;
  int64_t int64(int col) const override {
    const char* v = PQgetvalue(res_, row_, col);
    if (v[0] == 't') return 1;  // a boolean
    if (v[0] == 'f') return 0;
    int64_t n = 0;
    std::from_chars(v, v + PQgetlength(res_, row_, col), n);
    return n;
  }
  bool isNull(int col) const override { return PQgetisnull(res_, row_, col) != 0; }
  std::string_view text(int col) const override {
    return {PQgetvalue(res_, row_, col), static_cast<size_t>(PQgetlength(res_, row_, col))};
  }
  // bytea comes back in its text form, "\x" and two hex digits a byte.
  std::string_view blob(int col) const override {
    const std::string_view hex = text(col);
    blob_.clear();
    if (hex.size() < 2 || hex[0] != '\\' || hex[1] != 'x') return blob_;
    for (size_t i = 2; i + 1 < hex.size(); i += 2) {
      blob_ += static_cast<char>(hexValue(hex[i]) << 4 | hexValue(hex[i + 1]));
    }
    return blob_;
  }
  void reset() override {
    if (res_ != nullptr) PQclear(res_);
    res_ = nullptr;
    executed_ = false;
    values_.clear();
  }

 private:
  struct Param {
    std::string value;
    Oid type = 0;
    int format = 0;
    bool set = false;
  };
  void set(int i, std::string v, Oid type, int format) {
    if (i < 1) return;
    if (values_.size() < static_cast<size_t>(i)) values_.resize(static_cast<size_t>(i));
    values_[static_cast<size_t>(i - 1)] = Param{std::move(v), type, format, true};
  }

  PgConn* conn_;
  std::string name_, sql_;
  bool prepared_ = false;
  std::vector<Param> values_;
  PGresult* res_ = nullptr;
  bool executed_ = false;
  int row_ = -1, rows_ = 0;
  mutable std::string blob_;
};

class PgConn final : public Conn {
 public:
  PgConn() = default;
  ~PgConn() override {
    dropStatements();
    if (pg_ != nullptr) PQfinish(pg_);
  }

  Error connect(std::string_view db);
  Error script(std::string_view sql) override;
  Error begin() override { return query("BEGIN ISOLATION LEVEL SERIALIZABLE").run(); }
  int64_t changes() const override { return changes_; }
  bool healthy() const override {
    return PQstatus(pg_) == CONNECTION_OK && PQtransactionStatus(pg_) == PQTRANS_IDLE;
  }

  PGconn* pg() const { return pg_; }
  void setChanges(int64_t n) { changes_ = n; }

  // Records the failure that res (or the connection) reports.
  Error failed(const PGresult* res) {
    const char* state = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    const std::string_view code = state != nullptr ? state : "";
    // The primary message is one line; the whole one may add DETAIL and
    // HINT lines, which a log line has no room for.
    std::string msg =
        trimmed(res != nullptr ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr);
    if (msg.empty()) msg = trimmed(PQerrorMessage(pg_));
    // 40001 serialization_failure and 40P01 deadlock_detected: the
    // transaction lost a race and may run again.
    return fail(std::move(msg), code.starts_with("23"), code == "40001" || code == "40P01");
  }

 protected:
  std::unique_ptr<StmtImpl> prepare(std::string_view sql) override {
    return std::make_unique<PgStmt>(this, "qx" + std::to_string(++statements_),
                                    dollarParameters(sql));
  }

 private:
  PGconn* pg_ = nullptr;
  int64_t changes_ = 0;
  int statements_ = 0;
};

StmtImpl::Step PgStmt::step() {
  if (!executed_) {
    executed_ = true;
    PGconn* pg = conn_->pg();
    const int n = static_cast<int>(values_.size());
    // Prepared on first use, with the parameter types of that first binding
    // (the store binds each statement's parameters the same way every time).
    if (!prepared_) {
      std::vector<Oid> types;
      for (const Param& p : values_) types.push_back(p.type);
      PGresult* r = PQprepare(pg, name_.c_str(), sql_.c_str(), n, types.data());
      const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      if (!ok) (void)conn_->failed(r);
      PQclear(r);
      if (!ok) return Step::Failed;
      prepared_ = true;
    }
    std::vector<const char*> vals;
    std::vector<int> lens, fmts;
    for (const Param& p : values_) {
      vals.push_back(p.set ? p.value.data() : nullptr);
      lens.push_back(static_cast<int>(p.value.size()));
      fmts.push_back(p.format);
    }
    res_ = PQexecPrepared(pg, name_.c_str(), n, vals.data(), lens.data(), fmts.data(), 0);
    switch (PQresultStatus(res_)) {
      case PGRES_COMMAND_OK: {
        const char* t = PQcmdTuples(res_);
        int64_t changed = 0;
        std::from_chars(t, t + std::char_traits<char>::length(t), changed);
        conn_->setChanges(changed);
        rows_ = 0;
        break;
      }
      case PGRES_TUPLES_OK:
        rows_ = PQntuples(res_);
        break;
      default:
        (void)conn_->failed(res_);
        PQclear(res_);
        res_ = nullptr;
        return Step::Failed;
    }
    row_ = -1;
  }
  if (res_ == nullptr) return Step::Failed;
  if (++row_ < rows_) return Step::Row;
  return Step::Done;
}

void ignoreNotice(void*, const char*) {}

Error PgConn::connect(std::string_view db) {
  // The operator's own settings win: those given here come first, and the
  // expanded name overrides them.
  const std::string name(db);
  const char* keys[] = {"connect_timeout", "fallback_application_name", "client_encoding", "dbname",
                        nullptr};
  const std::string timeout = std::to_string(kConnectTimeout.count());
  const char* vals[] = {timeout.c_str(), "quorix-registry", "UTF8", name.c_str(), nullptr};
  pg_ = PQconnectdbParams(keys, vals, 1);
  if (pg_ == nullptr) return fail("out of memory");
  if (PQstatus(pg_) != CONNECTION_OK) return fail(trimmed(PQerrorMessage(pg_)));
  // Notices ("there is no transaction in progress") are not the log's business.
  PQsetNoticeProcessor(pg_, ignoreNotice, nullptr);
  return Error();
}

Error PgConn::script(std::string_view sql) {
  const std::string text(sql);
  PGresult* r = PQexec(pg_, text.c_str());
  const ExecStatusType st = PQresultStatus(r);
  Error err;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) err = failed(r);
  PQclear(r);
  return err;
}

// Passes the parse of db to f; false when libpq cannot read it.
template <class F>
bool withOptions(std::string_view db, F f) {
  char* err = nullptr;
  const std::string text(db);
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &err);
  if (err != nullptr) PQfreemem(err);
  if (opts == nullptr) return false;
  f(opts);
  PQconninfoFree(opts);
  return true;
}

}  // namespace

bool isPostgres(std::string_view db) {
  if (db.starts_with("postgres://") || db.starts_with("postgresql://")) return true;
  if (db.find('=') == std::string_view::npos) return false;
  return withOptions(db, [](PQconninfoOption*) {});
}

std::string describePostgres(std::string_view db) {
  std::string host, port, name, user;
  withOptions(db, [&](PQconninfoOption* o) {
    for (; o->keyword != nullptr; ++o) {
      if (o->val == nullptr) continue;
      const std::string_view k = o->keyword;
      if (k == "host") host = o->val;
      if (k == "port") port = o->val;
      if (k == "dbname") name = o->val;
      if (k == "user") user = o->val;
    }
  });
  std::string out = "postgresql database";
  if (!name.empty()) out += " " + name;
  if (!host.empty()) out += " on " + host + (port.empty() ? "" : ":" + port);
  if (!user.empty()) out += " as " + user;
  return out;
}

Error openPostgres(std::string_view db, std::unique_ptr<Conn>& out) {
  auto c = std::make_unique<PgConn>();
  Error err = c->connect(db);
  out = std::move(c);
  return err;
}

std::string_view embeddedPostgresSchema() { return kPostgresSchemaSQL; }

Error migratePostgres(Conn& conn, std::string_view schema, int& version) {
  std::vector<Migration> migrations;
  if (Error err = parseMigrations(schema, migrations)) return err;
  const int latest = migrations.back().version;

  // Up to date: nothing to write (the database may be one that takes no
  // writes, which the caller's check then reports in its own words).
  bool exists = false;
  {
    Stmt st = conn.query("SELECT to_regclass('registry_schema') IS NOT NULL");
    if (st.step() != Stmt::Step::Row) return Error("read schema version: " + conn.message());
    exists = st.int64(0) != 0;
  }
  if (exists) {
    Stmt st = conn.query("SELECT version FROM registry_schema WHERE id = 1");
    if (st.step() == Stmt::Step::Row && st.int64(0) == latest) {
      version = latest;
      return Error();
    }
  }

  // Read committed, so that once the lock is ours every statement sees what
  // a process that migrated before us committed.
  if (conn.script("BEGIN ISOLATION LEVEL READ COMMITTED")) {
    return Error("begin migration: " + conn.message());
  }
  struct Rollback {
    Conn& c;
    bool armed = true;
    ~Rollback() {
      if (armed) (void)c.script("ROLLBACK");
    }
  } guard{conn};
  // Any constant will do as long as only the registry uses it.
  if (conn.script(
          "SELECT pg_advisory_xact_lock(5149212470466283585);"
          "CREATE TABLE IF NOT EXISTS registry_schema ("
          "  id INTEGER PRIMARY KEY CHECK (id = 1), version INTEGER NOT NULL);"
          "INSERT INTO registry_schema (id, version) VALUES (1, 0) ON CONFLICT (id) DO NOTHING")) {
    return Error("lock the schema: " + conn.message());
  }
  {
    Stmt st = conn.query("SELECT version FROM registry_schema WHERE id = 1");
    if (st.step() != Stmt::Step::Row) return Error("read schema version: " + conn.message());
    version = static_cast<int>(st.int64(0));
  }
  if (Error err = applyMigrations(conn, migrations, version)) return err;
  {
    Stmt st = conn.query("UPDATE registry_schema SET version = ?1 WHERE id = 1");
    st.bind(1, int64_t{latest});
    if (st.run()) return Error("set schema version: " + conn.message());
  }
  if (conn.script("COMMIT")) return Error("commit migration: " + conn.message());
  guard.armed = false;
  version = latest;
  return Error();
}

}  // namespace qx::registry
