/*
 * Keeps devices, enrollment codes, challenges, samples, audit events and fleet data in SQLite or
 * PostgreSQL behind one set of methods. Store::open comes first: it brings the schema up to date
 * and seeds the connection pool, which connection() lends from and release() refills under mu_.
 * Most methods check their input, then give run a lambda that works on a Conn; since a kRetry
 * error means the work is to be run again, the lambdas reset their outputs at the start. Failed
 * statements go through storage(), which chooses between a retry and a logged kUnavailable.
 * Samples take a path of their own, with a queue under batchMu_ that lets concurrent callers share
 * a commit.
 */
#include "internal/registry/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <random>
#include <thread>
#include <utility>

#include "internal/connectprotocol/protocol/pools.h"
#include "internal/platform/base64/base64.h"
#include "internal/platform/crypto/random.h"
#include "internal/platform/crypto/sha256.h"
#include "internal/platform/json/json.h"
#include "internal/platform/json/utf8.h"
#include "internal/platform/json/writer.h"
#include "internal/registry/codes.h"
#include "internal/registry/miner_states.h"
#include "internal/registry/nanos.h"
#include "internal/registry/postgres.h"
#include "internal/registry/schema.h"
#include "internal/registry/scope_sql.h"
#include "internal/registry/sqlite.h"
#include "internal/registry/store_impl.h"

namespace qx::registry {
namespace {

// These limits count bytes, not characters, since they are compared with the size of the text: a
// name of 60 two-byte UTF-8 characters already fills the 120.
constexpr size_t kMaxIDBytes = 128;
constexpr size_t kMaxNameBytes = 120;
constexpr size_t kMaxCodeBytes = 1024;
constexpr size_t kMaxNonceBytes = 256;

// Rows one retention transaction deletes at most.
constexpr int64_t kPurgeBatch = 500;

// Takes the address as a number with its first byte on top, the form kept in address_num:
// 0x0A000002 becomes 10.0.0.2.
std::string addrText(uint32_t a) {
  return netip::Addr::from4({static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                             static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)})
      .text();
}

// The first address and the size of an IPv4 prefix.
void span4(const netip::Prefix& p, uint32_t& network, uint64_t& size) {
  const netip::Prefix masked = p.masked();  // bytes() points into it
  const auto b = masked.addr().bytes();
  // The bytes are widened to uint32_t before the shift; left as they are, they would be promoted
  // to int, and a first byte of 128 or more would reach the sign bit.
  network = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  size = uint64_t{1} << (32 - p.bits());
}

// Printable text without control characters: identifiers end up in logs and
// on the operator's terminal.
bool printable(std::string_view s) {
  // Read as unsigned char so that the bytes of multi-byte UTF-8 characters, 0x80 and up, do not
  // turn negative and pass for control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool validID(std::string_view s) {
  // Both text checks are needed: printable lets bytes of 0x80 and up through whether or not they
  // form valid text, and storable decides whether the database can hold them.
  return !s.empty() && s.size() <= kMaxIDBytes && printable(s) && storable(s);
}

// How an audit row names a code: never the code, only the start of its
// digest, enough to tell codes apart.
std::string codeTarget(std::string_view digest) { return "code:" + digestPrefix(digest); }

// A code's audit detail: its site, enterprise and expiry as a JSON object.
std::string codeDetail(const CodeOptions& o, const Time& expires) {
  std::string out;
  // The prefixes carry the braces, commas and keys, so the order of the entries matters: the first
  // opens the object. The keys site_id and enterprise_id are read back by the scoped auditEvents
  // through CodePlace, so a rename here has to be made there too.
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"{\"site_id\":", &o.siteID},
      {",\"site_name\":", &o.siteName},
      {",\"enterprise_id\":", &o.enterpriseID},
      {",\"enterprise_name\":", &o.enterpriseName}};
  for (const auto& [prefix, text] : texts) {
    out += prefix;
    json::appendString(out, *text);
  }
  out += ",\"expires\":";
  (void)json::appendTime(out, expires);
  out += '}';
  return out;
}

bool validKey(std::string_view s) {
  // The array's size sets the length a key must decode to, 32 bytes. The decoded bytes are
  // dropped, because the store keeps and compares keys as text.
  std::array<uint8_t, 32> raw;
  return base64::decodeStdExact(s, raw);
}

// The order is tied to the column numbers in readDevice, so the two change together. The last
// column is a yes or no, which leaves the time of the revocation out of what callers get.
constexpr std::string_view kDeviceColumns =
    "id, name, site_id, site_name, enterprise_id, enterprise_name, public_key, "
    "awg_public_key, address, exchange, revoked_ns IS NOT NULL";

// The statement must stand on a row and select kDeviceColumns first. The values are copied into d,
// so d stays usable after the next step.
void readDevice(const Stmt& st, protocol::Device& d) {
  d.ID = st.text(0);
  d.Name = st.text(1);
  d.SiteID = st.text(2);
  d.SiteName = st.text(3);
  d.EnterpriseID = st.text(4);
  d.EnterpriseName = st.text(5);
  d.PublicKey = st.text(6);
  d.AWGPublicKey = st.text(7);
  d.Address = st.text(8);
  d.Exchange = st.text(9);
  d.Revoked = st.int64(10) != 0;
}

}  // namespace

// Builds the object without touching a database; open() does the rest and works out postgres from
// the path.
Store::Store(StoreOptions options, bool postgres)
    : options_(std::move(options)), postgres_(postgres) {}

Store::~Store() = default;

// On failure out may still hold a connection, kept for its message, so callers look at it before
// they fall back on the text of the error. The busy timeout is passed on for SQLite alone.
Error Store::openConn(std::unique_ptr<Conn>& out) {
  if (postgres_) return openPostgres(options_.path, out);
  return openSQLite(options_.path, options_.busyTimeout, out);
}

// The pools are checked before the database is opened, so a bad pool does not leave a new file
// behind. out is set at the very end: on failure the caller's pointer is unchanged.
Error Store::open(StoreOptions options, std::unique_ptr<Store>& out) {
  if (options.pools.empty()) {
    const auto& pools = protocol::parsedPools();
    options.pools.assign(pools.begin(), pools.end());
  }
  for (const netip::Prefix& p : options.pools) {
    // Length 30 is the smallest pool that can serve a device. Its four addresses are the network,
    // the exchange, one device and the broadcast address; a /31 would have none left over.
    if (!p.valid() || !p.addr().is4() || p.bits() > 30) {
      return Error("address pool " + p.text() + " is not an IPv4 prefix of length 30 or less");
    }
  }
  // With a limit of 0, a caller that finds no idle connection could not open one either and would
  // just wait for the timeout.
  if (options.maxConnections < 1) options.maxConnections = 1;
  const bool pg = isPostgres(options.path);
  // Messages name a PostgreSQL database without its password.
  const std::string name = pg ? describePostgres(options.path) : options.path;
  // options is moved from here, so pg and name had to be taken before this line and the path is
  // read through s->options_ after it.
  std::unique_ptr<Store> s(new Store(std::move(options), pg));
  std::unique_ptr<Conn> c;
  // An Error tests true when it holds a failure, here and in the other conditions of this form.
  if (Error err = s->openConn(c))
    return Error("open " + name + ": " + (c ? c->message() : err.text()));
  int version = 0;
  // The migration runs before the store is handed out, so the other methods can count on the
  // current tables.
  Error err = pg ? migratePostgres(*c, embeddedPostgresSchema(), version)
                 : migrate(*c, embeddedSchema(), version);
  if (err) return Error(name + ": " + err.text());
  if (!pg) {
    // Device and inode number identify the file itself rather than its path. ready() compares them
    // later, and they can be read here because opening has created the file.
    struct stat st {};
    if (::stat(s->options_.path.c_str(), &st) == 0) {
      s->fileDevice_ = st.st_dev;
      s->fileInode_ = st.st_ino;
    }
  }
  // The connection opened above counts as the first of the pool. The count is set before release,
  // which either keeps the connection as idle or, if it is not healthy, takes it off the count
  // again.
  s->open_ = 1;
  s->release(std::move(c));
  out = std::move(s);
  return Error();
}

// Shows that the database can be read and takes writes. It leases a connection directly instead of
// going through run, so that its errors carry a text with the database's name rather than a bare
// code.
Error Store::check() {
  const std::string name = postgres_ ? describePostgres(options_.path) : options_.path;
  Lease c = connection();
  if (!c) return Error(name + ": no connection to the database");
  if (!postgres_) {
    // quick_check reads every page but skips the costly index comparisons.
    Stmt st = c->query("PRAGMA quick_check");
    if (st.step() != Stmt::Step::Row)
      return Error(name + ": the database is damaged: " + c->message());
    if (st.text(0) != "ok") {
      // The report may run over several lines; its first says enough.
      const std::string_view report = st.text(0);
      // Without a line break find gives npos, and substr then takes the whole report. The text is
      // copied because the view belongs to the statement.
      return Error(
          name + ": the database is damaged: " + std::string(report.substr(0, report.find('\n'))));
    }
  }
  int64_t nowNs = 0;
  (void)toNanos(now(), nowNs);
  // The fixed id keeps the table at one row however often the program starts, while the upsert
  // still makes a real write on each call.
  Stmt st = c->query(
      "INSERT INTO start_checks (id, checked_ns) VALUES (1, ?1) "
      "ON CONFLICT (id) DO UPDATE SET checked_ns = excluded.checked_ns");
  st.bind(1, nowNs);
  if (st.run()) return Error(name + ": the database does not take writes: " + c->message());
  return Error();
}

// Connections are opened when needed, up to maxConnections, and kept. A
// caller finding all of them lent waits for one, at most busyTimeout.
Store::Lease Store::connection() {
  std::unique_lock lock(mu_);
  // The condition is tested before any waiting, so a caller that finds a free connection or room
  // for a new one goes straight on. open_ counts idle and lent connections together, as well as
  // those being opened.
  const bool got = freed_.wait_for(lock, options_.busyTimeout, [this] {
    return !idle_.empty() || open_ < options_.maxConnections;
  });
  if (!got) {
    // The lock is let go first so that a slow log callback does not hold up the other users of the
    // pool.
    lock.unlock();
    if (options_.log) options_.log("every database connection is busy");
    return Lease(this, nullptr);
  }
  if (!idle_.empty()) {
    // The connection returned last is lent first, so under light load the same few are used again
    // and again.
    std::unique_ptr<Conn> c = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this, std::move(c));
  }
  // The place is taken before the lock is let go, because opening may be slow and happens without
  // it. Otherwise, with a limit of 4 and 3 open, two callers could both see room and end up with
  // 5.
  ++open_;
  lock.unlock();
  std::unique_ptr<Conn> c;
  if (Error err = openConn(c)) {
    if (options_.log) options_.log(c ? c->message() : err.text());
    lock.lock();
    // Gives the reserved place back and wakes one waiter, which may now try to open a connection
    // itself. Without this each failed attempt would shrink the pool for good.
    --open_;
    freed_.notify_one();
    return Lease(this, nullptr);
  }
  return Lease(this, std::move(c));
}

// c must not be null, as it is asked for its health at once.
void Store::release(std::unique_ptr<Conn> c) {
  // A connection the server dropped, or one left inside a transaction, is
  // closed; the next caller opens a fresh one.
  const bool keep = c->healthy();
  // Closed before the lock is taken, so that the time it takes to close does not block the pool.
  if (!keep) c.reset();
  std::lock_guard lock(mu_);
  if (keep) {
    idle_.push_back(std::move(c));
  } else {
    --open_;
  }
  // Either way one caller can go on: with the idle connection, or with the place that a closed one
  // has left.
  freed_.notify_one();
}

// Reads the state the failed statement left on the connection, so it has to be called before
// another statement runs there. A retryable failure is not logged, since it is expected under
// concurrent writes and the work is run again.
Error Store::storage(Conn& c) {
  if (c.retryable()) return Error(kRetry);
  if (options_.log) options_.log(c.message());
  return Error(codes::kUnavailable);
}

// The clock in the options, if set, replaces the system's for expiry, receive times and retention
// alike.
Time Store::now() const { return options_.now ? options_.now() : Time::now(); }

// A missing device is not an error here: the call succeeds with found false and out unchanged.
// Callers that want an error use deviceState or device().
Error Store::findDevice(Conn& c, std::string_view id, protocol::Device& out, bool& found) {
  found = false;
  // Text the database cannot hold matches no row, so the answer is known without a query.
  if (!storable(id)) return Error();
  static const std::string kSQL =
      "SELECT " + std::string(kDeviceColumns) + " FROM devices WHERE id = ?1";
  Stmt st = c.query(kSQL);
  st.bind(1, id);
  switch (st.step()) {
    case Stmt::Step::Row:
      readDevice(st, out);
      found = true;
      return Error();
    case Stmt::Step::Done:
      found = false;
      return Error();
    case Stmt::Step::Failed:
      break;
  }
  return storage(c);
}

// Unlike findDevice, this reports a missing device as kDeviceNotFound. revoked and site are set
// when the row exists, revoked or not; site may be null when the caller has no use for it.
Error Store::deviceState(Conn& c, std::string_view id, bool& revoked, std::string* site) {
  if (!storable(id)) return Error(codes::kDeviceNotFound);
  Stmt st = c.query("SELECT revoked_ns IS NOT NULL, site_id FROM devices WHERE id = ?1");
  st.bind(1, id);
  switch (st.step()) {
    case Stmt::Step::Row:
      revoked = st.int64(0) != 0;
      if (site != nullptr) *site = st.text(1);
      return Error();
    case Stmt::Step::Done:
      return Error(codes::kDeviceNotFound);
    case Stmt::Step::Failed:
      break;
  }
  return storage(c);
}

// The gate for work that a revoked device may not do. Call it inside the transaction that does the
// work, so that the answer still holds when the work is stored.
Error Store::activeDevice(Conn& c, std::string_view id, std::string* site) {
  bool revoked = false;
  if (Error err = deviceState(c, id, revoked, site)) return err;
  if (revoked) return Error(codes::kDeviceRevoked);
  return Error();
}

// The statement must select kDeviceColumns and take no parameters. The list is cleared inside the
// lambda, or a second run would add the devices to those of the first.
Error Store::listDevices(std::string_view sql, std::vector<protocol::Device>& out) {
  return run([&](Conn& c) {
    out.clear();
    Stmt st = c.query(sql);
    Stmt::Step s;
    while ((s = st.step()) == Stmt::Step::Row) readDevice(st, out.emplace_back());
    if (s == Stmt::Step::Failed) return storage(c);
    return Error();
  });
}

// Revoked devices are returned too, with Revoked set; it is up to the caller to tell them apart.
Error Store::device(std::string_view id, protocol::Device& out) {
  return run([&](Conn& c) {
    bool found = false;
    if (Error err = findDevice(c, id, out, found)) return err;
    if (!found) return Error(codes::kDeviceNotFound);
    return Error();
  });
}

// Finds a free address in the first offered pool that has one. Usable are the
// pool's addresses but its network address, its exchange address (network +
// 1) and its broadcast address. Devices are never deleted, so the pool fills
// from the bottom and the address above the highest one taken is normally
// free; only when the top is reached is the pool searched for a gap.
Error Store::allocate(Conn& c, const std::vector<int64_t>& offered, int64_t& pool, uint32_t& addr,
                      bool& found) {
  found = false;
  // The indexes are used in the order offered, so the first is the preferred pool. They are not
  // checked here; enroll has already refused those outside options_.pools.
  for (int64_t index : offered) {
    uint32_t network = 0;
    uint64_t size = 0;
    span4(options_.pools[static_cast<size_t>(index)], network, size);
    const int64_t lo = int64_t{network} + 2;
    const int64_t hi = int64_t{network} + static_cast<int64_t>(size) - 2;

    // Addresses are not negative, so -1 can mean that none has been found yet.
    int64_t candidate = -1;
    {
      Stmt st = c.query("SELECT max(address_num) FROM devices WHERE address_num BETWEEN ?1 AND ?2");
      st.bind(1, lo).bind(2, hi);
      // An aggregate gives one row even when no device matches, with NULL as the maximum, so a
      // step without a row is a failure and not an empty pool.
      if (st.step() != Stmt::Step::Row) return storage(c);
      if (st.isNull(0)) {
        candidate = lo;
      } else if (st.int64(0) < hi) {
        candidate = st.int64(0) + 1;
      }
    }
    // Reached when the top address is taken. The lowest address needs a look of its own, because
    // the search below finds free addresses by the taken one just under them, and lo has no such
    // neighbour in the range.
    if (candidate < 0) {
      Stmt low = c.query("SELECT 1 FROM devices WHERE address_num = ?1");
      low.bind(1, lo);
      const Stmt::Step s = low.step();
      if (s == Stmt::Step::Failed) return storage(c);
      if (s == Stmt::Step::Done) candidate = lo;
    }
    if (candidate < 0) {
      // Finds the lowest taken address whose successor is free. With .2, .3, .5 and .254 taken in
      // a /24, the row for .3 matches and the result is .4. The range ends at hi - 1, so the
      // successor cannot go past hi.
      Stmt gap = c.query(
          "SELECT a.address_num + 1 FROM devices a WHERE a.address_num BETWEEN ?1 AND ?2 - 1 "
          "AND NOT EXISTS (SELECT 1 FROM devices b WHERE b.address_num = a.address_num + 1) "
          "ORDER BY a.address_num LIMIT 1");
      gap.bind(1, lo).bind(2, hi);
      const Stmt::Step s = gap.step();
      if (s == Stmt::Step::Failed) return storage(c);
      if (s == Stmt::Step::Row) candidate = gap.int64(0);
    }
    if (candidate >= 0) {
      pool = index;
      addr = static_cast<uint32_t>(candidate);
      found = true;
      return Error();
    }
  }
  // Full pools are not an error at this level: found stays false, and enrollOnce turns that into
  // kAddressExhausted.
  return Error();
}

// Checks what can be checked without the database, so that a malformed request does not open a
// transaction.
Error Store::enroll(const EnrollInput& in, protocol::Device& out) {
  if (!validID(in.DeviceID) || !validID(in.RequestID) || in.Name.size() > kMaxNameBytes ||
      !storable(in.Name) || !validKey(in.PublicKey) || !validKey(in.AWGPublicKey) ||
      in.Pools.empty()) {
    return Error(codes::kEnrollmentInvalid);
  }
  // One index out of range refuses the whole request. allocate uses these indexes directly on
  // options_.pools, so this check is what keeps it within bounds.
  for (int64_t p : in.Pools) {
    if (p < 0 || p >= static_cast<int64_t>(options_.pools.size())) {
      return Error(codes::kEnrollmentInvalid);
    }
  }
  if (in.Code.empty() || in.Code.size() > kMaxCodeBytes) return Error(codes::kCodeInvalid);
  // The statements work with the digest of the code, not with the code itself. It is made once,
  // outside the lambda, and stays the same when the attempt is repeated.
  const std::string digest = digestOf(in.Code);
  return run([&](Conn& c) { return enrollOnce(c, in, digest, out); });
}

// One attempt, in one transaction: recognise a repeat, check the code, check the id, pick an
// address, insert the device, mark the code used, commit. A return before the commit undoes what
// was written, so a code is not used up without its device.
Error Store::enrollOnce(Conn& conn, const EnrollInput& in, const std::string& digest,
                        protocol::Device& out) {
  Conn* c = &conn;
  int64_t nowNs = 0;
  // Read afresh on each attempt, so a code that expires between two attempts is refused by the
  // second.
  if (!toNanos(now(), nowNs)) return Error(codes::kUnavailable);

  Txn txn(*c);
  if (txn.begun()) return storage(*c);

  // A retry of an enrollment that already succeeded (its answer was lost):
  // the same device, request, code and keys give the same device back. This
  // holds even after the code has expired and been purged.
  {
    Stmt st = c->query(
        "SELECT request_id, code_digest, public_key, awg_public_key FROM devices WHERE id = ?1");
    st.bind(1, in.DeviceID);
    const Stmt::Step s = st.step();
    if (s == Stmt::Step::Failed) return storage(*c);
    if (s == Stmt::Step::Row && st.text(0) == in.RequestID && st.blob(1) == digest &&
        st.text(2) == in.PublicKey && st.text(3) == in.AWGPublicKey) {
      bool found = false;
      if (Error err = findDevice(*c, in.DeviceID, out, found)) return err;
      return Error();  // nothing written; the transaction rolls back
    }
  }

  // The code: known, unused, unexpired. Checked before the device id so that
  // whoever holds no code learns nothing about which ids exist.
  std::string siteID, siteName, enterpriseID, enterpriseName;
  {
    Stmt st = c->query(
        "SELECT site_id, site_name, enterprise_id, enterprise_name, expires_ns, used_ns IS NOT "
        "NULL "
        "FROM enrollment_codes WHERE digest = ?1");
    st.bindBlob(1, digest);
    const Stmt::Step s = st.step();
    if (s == Stmt::Step::Failed) return storage(*c);
    // A code that was purged gives the same answer as one that never existed.
    if (s == Stmt::Step::Done) return Error(codes::kCodeInvalid);
    if (st.int64(5) != 0) return Error(codes::kCodeUsed);
    // The expiry instant itself is already too late. purge() draws the line at the same place, so
    // it does not delete a code that would still be accepted here.
    if (nowNs >= st.int64(4)) return Error(codes::kCodeExpired);
    // Copied into the strings declared above, because the statement and its views end with this
    // block.
    siteID = st.text(0);
    siteName = st.text(1);
    enterpriseID = st.text(2);
    enterpriseName = st.text(3);
  }
  {
    bool revoked = false;
    // The test is reversed: success means that the id is taken, by an active or a revoked device,
    // and kDeviceNotFound is the answer that lets the enrollment go on. Another error is a failed
    // read and is passed up.
    Error err = deviceState(*c, in.DeviceID, revoked);
    if (err.ok()) return Error(codes::kDeviceExists);
    if (err != Error(codes::kDeviceNotFound)) return err;
  }

  int64_t pool = 0;
  uint32_t addr = 0;
  bool found = false;
  // The address is picked in the same transaction that inserts the device; between two
  // transactions another enrollment could take it.
  if (Error err = allocate(*c, in.Pools, pool, addr, found)) return err;
  if (!found) return Error(codes::kAddressExhausted);
  uint32_t network = 0;
  uint64_t size = 0;
  span4(options_.pools[static_cast<size_t>(pool)], network, size);

  protocol::Device d;
  d.ID = in.DeviceID;
  d.Name = in.Name;
  d.SiteID = std::move(siteID);
  d.SiteName = std::move(siteName);
  d.EnterpriseID = std::move(enterpriseID);
  d.EnterpriseName = std::move(enterpriseName);
  d.PublicKey = in.PublicKey;
  d.AWGPublicKey = in.AWGPublicKey;
  d.Address = addrText(addr);
  d.Exchange = addrText(network + 1);
  d.Revoked = false;

  {
    // request_id and code_digest are stored with the device so that the repeat check at the top
    // still works once the code's own row is gone. The pool column holds the index into
    // options_.pools, not the prefix.
    Stmt st = c->query(
        "INSERT INTO devices (id, name, site_id, site_name, enterprise_id, enterprise_name, "
        "public_key, awg_public_key, pool, address_num, address, exchange, revoked_ns, request_id, "
        "code_digest, enrolled_ns) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, NULL, ?13, ?14, ?15)");
    st.bind(1, d.ID).bind(2, d.Name).bind(3, d.SiteID).bind(4, d.SiteName);
    st.bind(5, d.EnterpriseID).bind(6, d.EnterpriseName).bind(7, d.PublicKey);
    st.bind(8, d.AWGPublicKey).bind(9, pool).bind(10, int64_t{addr}).bind(11, d.Address);
    st.bind(12, d.Exchange).bind(13, in.RequestID).bindBlob(14, digest).bind(15, nowNs);
    if (st.run()) {
      // Another process took the id or the address since this transaction
      // looked: run it again, and it sees why.
      if (c->constraint()) return Error(kRetry);
      return storage(*c);
    }
  }
  {
    // The condition on used_ns makes the number of changed rows tell whether this enrollment was
    // the one to use the code.
    Stmt st = c->query(
        "UPDATE enrollment_codes SET used_ns = ?2, used_by = ?3, device_id = ?4 "
        "WHERE digest = ?1 AND used_ns IS NULL");
    st.bindBlob(1, digest).bind(2, nowNs).bind(3, in.RequestID).bind(4, in.DeviceID);
    if (st.run()) return storage(*c);
    // Cannot happen: SQLite holds the write lock, and on PostgreSQL a
    // concurrent use of the code fails this serializable transaction.
    if (c->changes() != 1) return Error(codes::kCodeUsed);
  }
  if (txn.commit()) return storage(*c);
  // Set after the commit, so the caller does not get a device that was not stored.
  out = std::move(d);
  return Error();
}

Error Store::challenge(const protocol::Challenge& ch) {
  // expiresNs is filled by the toNanos call inside the condition below, which therefore has to
  // stand before the comparisons that read it.
  int64_t nowNs = 0, expiresNs = 0;
  if (!toNanos(now(), nowNs)) return Error(codes::kUnavailable);
  // A challenge must still be live and may not outlive a few minutes: the
  // table holds only what a device can still use.
  if ((ch.Purpose != "restore" && ch.Purpose != "session") || ch.Nonce.empty() ||
      ch.Nonce.size() > kMaxNonceBytes || !storable(ch.Nonce) || ch.DeviceID.empty() ||
      !toNanos(ch.Expires, expiresNs) || expiresNs <= nowNs ||
      expiresNs - nowNs > options_.maxChallengeLifetime.count()) {
    return Error(codes::kChallengeInvalid);
  }
  return run([&](Conn& c) {
    Txn txn(c);
    if (txn.begun()) return storage(c);
    // Checked in the transaction of the insert. A revoke deletes the device's challenges, and if
    // it could come between the check and the insert, a new challenge would be left behind for a
    // revoked device.
    if (Error err = activeDevice(c, ch.DeviceID)) return err;
    {
      // Challenges that have expired but not yet been purged do not count, so a device is not held
      // back by old ones. The limit is the number allowed: once that many are live, the next is
      // refused.
      Stmt st = c.query("SELECT count(*) FROM challenges WHERE device_id = ?1 AND expires_ns > ?2");
      st.bind(1, ch.DeviceID).bind(2, nowNs);
      if (st.step() != Stmt::Step::Row) return storage(c);
      if (st.int64(0) >= options_.maxPendingChallenges) return Error(codes::kChallengeLimit);
    }
    {
      Stmt st = c.query(
          "INSERT INTO challenges (nonce, purpose, device_id, expires_ns) VALUES (?1, ?2, ?3, ?4)");
      st.bind(1, ch.Nonce).bind(2, ch.Purpose).bind(3, ch.DeviceID).bind(4, expiresNs);
      if (st.run()) {
        // Asked before constraint, so that a statement which lost to a concurrent transaction is
        // run again instead of being refused as a duplicate.
        if (c.retryable()) return Error(kRetry);
        // A nonce already pending: never overwrite it.
        if (c.constraint()) return Error(codes::kChallengeInvalid);
        return storage(c);
      }
    }
    if (txn.commit()) return storage(c);
    return Error();
  });
}

// Takes a challenge out of the table exactly once. It does not look at the device's state; a
// revoked device fails here because revoke() has deleted its challenges.
Error Store::consume(const protocol::Challenge& ch) {
  int64_t nowNs = 0, expiresNs = 0;
  if (!toNanos(now(), nowNs)) return Error(codes::kUnavailable);
  if (!toNanos(ch.Expires, expiresNs)) return Error(codes::kChallengeInvalid);
  if (!storable(ch.Nonce) || !storable(ch.Purpose) || !storable(ch.DeviceID)) {
    return Error(codes::kChallengeInvalid);
  }
  // One statement: the row is gone for everyone once this succeeds, so two
  // racing consumes of one challenge cannot both see it (the second waits
  // for the first's row lock, then finds nothing).
  return run([&](Conn& c) {
    // The row must match in nonce, purpose, device and expiry, so a challenge issued for one
    // purpose or device does not pass for another. One that expires at this very instant is
    // refused.
    Stmt st = c.query(
        "DELETE FROM challenges WHERE nonce = ?1 AND purpose = ?2 AND device_id = ?3 "
        "AND expires_ns = ?4 AND expires_ns > ?5");
    st.bind(1, ch.Nonce).bind(2, ch.Purpose).bind(3, ch.DeviceID).bind(4, expiresNs).bind(5, nowNs);
    if (st.run()) return storage(c);
    // No deleted row covers an unknown, altered, expired or already used challenge, and the caller
    // gets the same error for them.
    if (c.changes() != 1) return Error(codes::kChallengeInvalid);
    return Error();
  });
}

// A sample waiting for the commit that stores it.
struct Store::PendingSample {
  // The views point into the arguments and local strings of the sample() call that queued this
  // entry. That call does not return before done is set, which is what lets another thread read
  // them.
  std::string_view deviceID;
  int64_t sequence = 0;
  int64_t receivedNs = 0;
  std::string_view digest;
  std::string_view body;
  const protocol::Telemetry* telemetry = nullptr;
  // Written by the thread that stores the batch. done is set later, under batchMu_, so a caller
  // that sees it also sees the result.
  Error result;
  bool done = false;
};

// Samples are the registry's busiest writes, and each commit waits for the
// disk. Concurrent samples therefore share commits: the first caller to find
// no commit in progress becomes the writer, stores every sample queued so
// far in one transaction and wakes their callers once it is durable; callers
// arriving meanwhile queue for the next one. No caller returns before the
// commit that holds its sample.
Error Store::sample(std::string_view deviceID, const protocol::Telemetry& t,
                    protocol::Acknowledgement& out) {
  // The count is unsigned in the protocol but signed in the database, so values above 2^63 - 1 are
  // refused instead of being stored as negative ones.
  if (t.Sequence == 0 || t.Sequence > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Error(codes::kSampleInvalid);
  }
  std::string body;
  if (json::encode(t, body)) return Error(codes::kSampleInvalid);
  // Taken over the store's own encoding, so the same sample relayed twice gives the same digest
  // and meets the conflict clause of the insert.
  const std::string digest = digestOf(body);
  PendingSample me;
  me.deviceID = deviceID;
  me.sequence = static_cast<int64_t>(t.Sequence);
  me.digest = digest;
  me.body = body;
  me.telemetry = &t;
  // The time is taken before the sample queues, so a wait for a busy writer does not make it look
  // later than it came.
  if (!toNanos(now(), me.receivedNs)) return Error(codes::kUnavailable);

  std::unique_lock lock(batchMu_);
  // The queue holds a pointer to a local variable, so from here on the function must not leave
  // before the entry is done.
  queue_.push_back(&me);
  while (!me.done) {
    if (writing_) {
      batchCv_.wait(lock);
      continue;
    }
    writing_ = true;
    // The writer takes the oldest entries, and its own may not be among them. Were the limit 2
    // with three samples queued, the last caller could store the first two, then go round the loop
    // for its own.
    const size_t n = std::min(queue_.size(), kMaxSamplesPerCommit);
    std::vector<PendingSample*> batch(queue_.begin(), queue_.begin() + static_cast<long>(n));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(n));
    // Let go during the commit, so that callers arriving meanwhile can join the queue and form the
    // next batch.
    lock.unlock();
    writeSamples(batch);
    lock.lock();
    for (PendingSample* p : batch) p->done = true;
    writing_ = false;
    // Wakes all waiters, because two kinds wait on the same condition: callers whose sample is
    // done, and one that has to become the next writer. Waking a single one could pick the wrong
    // kind and leave the queue standing.
    batchCv_.notify_all();
  }
  if (me.result) return me.result;
  out.Sequence = t.Sequence;
  return Error();
}

// Returns nothing: the outcome goes into the result of each entry. A refused sample leaves the
// others in the batch alone, while a failure of the database fails the whole batch.
void Store::writeSamples(const std::vector<PendingSample*>& batch) {
  const Error err = run([&](Conn& conn) {
    Conn* c = &conn;
    Txn txn(*c);
    if (txn.begun()) return storage(*c);
    for (PendingSample* p : batch) {
      // An earlier attempt may have left a refusal here, and this run decides anew.
      p->result = Error();
      std::string site;
      if (Error err = activeDevice(*c, p->deviceID, options_.fleet ? &site : nullptr)) {
        // These two say something about the database, not about the sample, so they end the
        // transaction. What is left is a missing or revoked device, which concerns this sample
        // alone.
        if (err == Error(codes::kUnavailable) || err == Error(kRetry)) return err;
        p->result = err;  // refused; it wrote nothing, the others go on
        continue;
      }
      // The same sample relayed twice is kept once; a different sample under a
      // sequence number seen before (a device that restarted its count) is
      // kept as well, so nothing a device sent is dropped.
      if (!options_.fleet) {
        Stmt st = c->query(
            "INSERT INTO samples (device_id, sequence, received_ns, digest, body) "
            "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (device_id, sequence, digest) DO NOTHING");
        st.bind(1, p->deviceID).bind(2, p->sequence).bind(3, p->receivedNs);
        st.bindBlob(4, p->digest).bind(5, p->body);
        if (st.run()) return storage(*c);
        continue;
      }
      // With the fleet data, the sample is stored with its figures and
      // derived at once; a retried one (no row returned) was derived with
      // its first copy.
      const SampleFigures f = figuresOf(*p->telemetry, p->receivedNs);
      int64_t placedNs = 0;
      (void)toNanos(f.placed, placedNs);
      int64_t id = 0;
      {
        Stmt st = c->query(
            "INSERT INTO samples (device_id, sequence, received_ns, digest, body, placed_ns, "
            "skewed, miners, available, errors, hashrate_th, power_w, temp_max, temp_mean) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
            "ON CONFLICT (device_id, sequence, digest) DO NOTHING RETURNING id");
        st.bind(1, p->deviceID).bind(2, p->sequence).bind(3, p->receivedNs);
        st.bindBlob(4, p->digest).bind(5, p->body).bind(6, placedNs);
        st.bind(7, int64_t{f.skewed}).bind(8, f.miners).bind(9, f.available);
        st.bind(10, f.errors).bindReal(11, f.hashrateTH).bindReal(12, f.powerW);
        st.bindReal(13, f.tempMax).bindReal(14, f.tempMean);
        const Stmt::Step s = st.step();
        if (s == Stmt::Step::Failed) return storage(*c);
        if (s == Stmt::Step::Done) continue;
        id = st.int64(0);
        // Runs the insert to its end before deriveSample puts other statements on the same
        // connection.
        if (st.step() != Stmt::Step::Done) return storage(*c);
      }
      // Derived in the transaction that stores the sample, so the row and its effect on the fleet
      // data are committed together or not at all.
      if (deriveSample(*c, id, p->deviceID, site, *p->telemetry, f, p->receivedNs,
                       options_.status)) {
        return storage(*c);
      }
    }
    if (txn.commit()) return storage(*c);
    return Error();
  });
  // Nothing was stored, so the error replaces whatever the loop had noted, refusals included.
  if (err) {
    for (PendingSample* p : batch) p->result = err;
  }
}

// Devices that are not revoked, by id; devices() lists the revoked ones too.
Error Store::peers(std::vector<protocol::Device>& out) {
  static const std::string kSQL = "SELECT " + std::string(kDeviceColumns) +
                                  " FROM devices WHERE revoked_ns IS NULL ORDER BY id";
  return listDevices(kSQL, out);
}

Error Store::devices(std::vector<protocol::Device>& out) {
  static const std::string kSQL =
      "SELECT " + std::string(kDeviceColumns) + " FROM devices ORDER BY id";
  return listDevices(kSQL, out);
}

Error Store::createCode(const CodeOptions& o, std::string& code, Time& expires,
                        AuditEvent* recorded) {
  int64_t nowNs = 0;
  if (!toNanos(now(), nowNs)) return Error(codes::kUnavailable);
  const int64_t ttl = o.ttl.count();
  // Compared by subtraction, because nowNs + ttl could overflow before it was tested. Nanoseconds
  // since 1970 in 64 bits run out in the year 2262, hence the wording of the error.
  if (ttl <= 0 || ttl > std::numeric_limits<int64_t>::max() - nowNs) {
    return Error("the time to live must be positive and end before the year 2262");
  }
  std::array<uint8_t, 32> raw;
  // The code is 32 random bytes in URL-safe base64. It goes to the caller once; the table gets the
  // digest, so the code cannot be read back later.
  if (Error err = crypto::randomBytes(raw)) return err;
  std::string made = base64::encodeURL(raw);
  const std::string digest = digestOf(made);
  // The actor's name and source are checked along with the place, because they go into the audit
  // row of the same transaction.
  for (const std::string* text :
       {&o.siteID, &o.siteName, &o.enterpriseID, &o.enterpriseName, &o.by.name, &o.by.source}) {
    if (!storable(*text)) return Error("site and enterprise texts must be UTF-8 without NUL");
  }
  AuditEvent audit;
  audit.at = fromNanos(nowNs);
  audit.actor = o.by.name;
  audit.source = o.by.source;
  audit.action = "code.create";
  audit.target = codeTarget(digest);
  audit.detail = codeDetail(o, fromNanos(nowNs + ttl));
  Error err = run([&](Conn& c) {
    Txn txn(c);
    if (txn.begun()) return storage(c);
    Stmt st = c.query(
        "INSERT INTO enrollment_codes (digest, site_id, site_name, enterprise_id, enterprise_name, "
        "created_ns, expires_ns) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    st.bindBlob(1, digest).bind(2, o.siteID).bind(3, o.siteName).bind(4, o.enterpriseID);
    st.bind(5, o.enterpriseName).bind(6, nowNs).bind(7, nowNs + ttl);
    if (st.run()) return storage(c);
    // The code and its audit row are committed together, so a code does not exist without a record
    // of who made it.
    if (Error err = appendAudit(c, audit)) return err;
    if (txn.commit()) return storage(c);
    return Error();
  });
  if (err) return err;
  // The outputs are filled after the commit, so a failed call does not hand out a code that the
  // database does not know.
  code = std::move(made);
  expires = fromNanos(nowNs + ttl);
  if (recorded != nullptr) *recorded = std::move(audit);
  return Error();
}

// Repeating a revoke succeeds without changing the first revocation time or adding an audit row;
// recorded then gets an empty event.
Error Store::revoke(std::string_view id, const Actor& by, AuditEvent* recorded) {
  int64_t nowNs = 0;
  if (!toNanos(now(), nowNs)) return Error(codes::kUnavailable);
  if (!storable(by.name) || !storable(by.source))
    return Error("the actor must be UTF-8 without NUL");
  AuditEvent audit;
  Error err = run([&](Conn& c) {
    // Starts empty on each run, or an event filled by an attempt that was rolled back could reach
    // the caller.
    audit = AuditEvent();
    Txn txn(c);
    if (txn.begun()) return storage(c);
    bool revoked = false;
    if (Error err = deviceState(c, id, revoked)) return err;
    {
      Stmt st = c.query("UPDATE devices SET revoked_ns = ?2 WHERE id = ?1 AND revoked_ns IS NULL");
      st.bind(1, id).bind(2, nowNs);
      if (st.run()) return storage(c);
    }
    // Read before the next statement, which would replace the count. Zero means that the device
    // was revoked already.
    if (c.changes() > 0) {
      audit.at = fromNanos(nowNs);
      audit.actor = by.name;
      audit.source = by.source;
      audit.action = "device.revoke";
      audit.target = std::string(id);
      audit.detail = "{}";
      if (Error err = appendAudit(c, audit)) return err;
    }
    {
      // Done even when the device was revoked before. consume() does not ask for the device's
      // state, so pending challenges have to go in the same transaction as the revocation.
      Stmt st = c.query("DELETE FROM challenges WHERE device_id = ?1");
      st.bind(1, id);
      if (st.run()) return storage(c);
    }
    if (txn.commit()) return storage(c);
    return Error();
  });
  if (err) return err;
  if (recorded != nullptr) *recorded = std::move(audit);
  return Error();
}

Error Store::samples(std::string_view id, int n, std::vector<StoredSample>& out) {
  return run([&](Conn& c) {
    out.clear();
    bool revoked = false;
    // Tells an unknown device, which is an error, from one without samples, which gives an empty
    // list. Samples of a revoked device can still be read.
    if (Error err = deviceState(c, id, revoked)) return err;
    Stmt st = c.query(
        "SELECT id, sequence, received_ns, body, placed_ns, skewed, miners, available, errors, "
        "hashrate_th, power_w, temp_max, temp_mean FROM samples WHERE device_id = ?1 "
        "ORDER BY id DESC LIMIT ?2");
    st.bind(1, id).bind(2, int64_t{n});
    Stmt::Step s;
    while ((s = st.step()) == Stmt::Step::Row) {
      StoredSample& row = out.emplace_back();
      row.id = st.int64(0);
      row.sequence = st.int64(1);
      row.received = fromNanos(st.int64(2));
      row.body = st.text(3);
      // placed_ns is NULL until a sample has been derived. The figures are then left absent as a
      // whole, so they are not mistaken for zeros.
      if (!st.isNull(4)) {
        SampleFigures& f = row.figures.emplace();
        f.placed = fromNanos(st.int64(4));
        f.skewed = st.int64(5) != 0;
        f.miners = st.int64(6);
        f.available = st.int64(7);
        f.errors = st.int64(8);
        f.hashrateTH = st.optReal(9);
        f.powerW = st.optReal(10);
        f.tempMax = st.optReal(11);
        f.tempMean = st.optReal(12);
      }
    }
    if (s == Stmt::Step::Failed) return storage(c);
    return Error();
  });
}

Error Store::purge(PurgeCounts& out) {
  int64_t nowNs = 0;
  if (!toNanos(now(), nowNs)) return Error(codes::kUnavailable);
  return run([&](Conn& c) {
    Txn txn(c);
    if (txn.begun()) return storage(c);
    {
      // An entry goes at its expiry instant, the same moment from which challenge() and consume()
      // treat it as expired, so a live one is not removed.
      Stmt st = c.query("DELETE FROM challenges WHERE expires_ns <= ?1");
      st.bind(1, nowNs);
      if (st.run()) return storage(c);
      out.challenges = c.changes();
    }
    {
      // Used codes go too: a retried enrollment is recognised by its device.
      Stmt st = c.query("DELETE FROM enrollment_codes WHERE expires_ns <= ?1");
      st.bind(1, nowNs);
      if (st.run()) return storage(c);
      out.codes = c.changes();
    }
    {
      // A session ends at expires_ns or at used_ns + idle_ns, whichever comes first. With used_ns
      // 100 and idle_ns 30 it goes once the time reaches 130, even if expires_ns is 500.
      Stmt st = c.query(
          "DELETE FROM operator_sessions WHERE expires_ns <= ?1 OR used_ns + idle_ns <= ?1");
      st.bind(1, nowNs);
      if (st.run()) return storage(c);
      out.sessions = c.changes();
    }
    if (txn.commit()) return storage(c);
    return Error();
  });
}

// Each batch is its own short transaction: a sample arriving meanwhile waits
// for one batch at most, never for the whole purge.
Error Store::purgeSamples(PurgeCounts& out) {
  out.samples = 0;
  // Repeats the statement made by bind until a batch comes back short. For 1200 matching rows the
  // batches are 500, 500 and 200; for exactly 1000 a third one deletes nothing and ends the loop.
  auto deleteBatches = [&](auto bind) -> Error {
    for (;;) {
      int64_t deleted = 0;
      Error err = run([&](Conn& c) {
        Stmt st = bind(c);
        if (st.run()) return storage(c);
        deleted = c.changes();
        return Error();
      });
      if (err) return err;
      // Added outside the lambda, so a batch that had to be run twice is counted once.
      out.samples += deleted;
      if (deleted < kPurgeBatch) return Error();
    }
  };
  // An age of zero turns this rule off, as a count of zero does for the one below. With both set,
  // the age goes first and the count applies to what is left.
  if (options_.sampleMaxAge > std::chrono::nanoseconds::zero()) {
    int64_t nowNs = 0;
    if (!toNanos(now(), nowNs)) return Error(codes::kUnavailable);
    // The age is capped at the current time, so an age longer than the time since 1970 gives a
    // cutoff of 0 instead of a negative one.
    const int64_t cutoff = nowNs - std::min(options_.sampleMaxAge.count(), nowNs);
    Error err = deleteBatches([&](Conn& c) {
      // PostgreSQL's DELETE takes no LIMIT, so a subquery picks the rows of the batch.
      Stmt st = c.query(
          "DELETE FROM samples WHERE id IN "
          "(SELECT id FROM samples WHERE received_ns < ?1 ORDER BY received_ns LIMIT ?2)");
      st.bind(1, cutoff).bind(2, kPurgeBatch);
      return st;
    });
    if (err) return err;
  }
  if (options_.sampleMaxPerDevice > 0) {
    // The ids are collected first, so no read stays open while the batches below delete.
    std::vector<std::string> ids;
    Error err = run([&](Conn& c) {
      ids.clear();
      Stmt st = c.query("SELECT id FROM devices ORDER BY id");
      Stmt::Step s;
      while ((s = st.step()) == Stmt::Step::Row) ids.emplace_back(st.text(0));
      if (s == Stmt::Step::Failed) return storage(c);
      return Error();
    });
    if (err) return err;
    for (const std::string& id : ids) {
      // The id of the newest sample past the kept count: it and everything
      // older go.
      int64_t cut = -1;
      err = run([&](Conn& c) {
        // The offset skips the samples to keep. With a limit of 3 and the ids 9, 7, 5, 4 and 2, it
        // lands on 4, and the delete then removes 4 and 2.
        Stmt st = c.query(
            "SELECT id FROM samples WHERE device_id = ?1 ORDER BY id DESC LIMIT 1 OFFSET ?2");
        st.bind(1, id).bind(2, options_.sampleMaxPerDevice);
        const Stmt::Step s = st.step();
        if (s == Stmt::Step::Failed) return storage(c);
        cut = s == Stmt::Step::Row ? st.int64(0) : -1;
        return Error();
      });
      if (err) return err;
      // The device has no more samples than it may keep.
      if (cut < 0) continue;
      // The cut is fixed before the batches start. Samples that arrive meanwhile get higher ids
      // and are not touched, even if they take the device over its limit again until the next
      // purge.
      err = deleteBatches([&](Conn& c) {
        Stmt st = c.query(
            "DELETE FROM samples WHERE id IN "
            "(SELECT id FROM samples WHERE device_id = ?1 AND id <= ?2 ORDER BY id LIMIT ?3)");
        st.bind(1, id).bind(2, cut).bind(3, kPurgeBatch);
        return st;
      });
      if (err) return err;
    }
  }
  return Error();
}

// The audit trail, the status counts and the readiness probe.

// The one statement that writes audit_events: the store has no UPDATE or
// DELETE for the table, and the schema's triggers refuse them anyway.
Error Store::appendAudit(Conn& c, AuditEvent& e) {
  // Runs in the caller's transaction, so the event stands or falls with the change it records. On
  // success e carries the id of its new row.
  int64_t atNs = 0;
  if (!toNanos(e.at, atNs)) return Error(codes::kUnavailable);
  Stmt st = c.query(
      "INSERT INTO audit_events (at_ns, actor, source, action, target, detail) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) RETURNING id");
  st.bind(1, atNs).bind(2, e.actor).bind(3, e.source).bind(4, e.action).bind(5, e.target);
  st.bind(6, e.detail);
  if (st.step() != Stmt::Step::Row) return storage(c);
  e.id = st.int64(0);
  return Error();
}

namespace {

// One audit row of a statement selecting id, at_ns, actor, source, action,
// target and detail.
void readAuditRow(const Stmt& st, AuditEvent& e) {
  e.id = st.int64(0);
  e.at = fromNanos(st.int64(1));
  e.actor = st.text(2);
  e.source = st.text(3);
  e.action = st.text(4);
  e.target = st.text(5);
  e.detail = st.text(6);
}

}  // namespace

Error Store::auditEvents(const Time& since, std::vector<AuditEvent>& out) {
  int64_t sinceNs = 0;
  // A time that does not fit in nanoseconds is moved to the nearer end of the range: one far in
  // the past lists everything, one far in the future finds nothing.
  if (!toNanos(since, sinceNs)) sinceNs = since.unixSeconds() < 0 ? INT64_MIN : INT64_MAX;
  return run([&](Conn& c) {
    out.clear();
    // Oldest first, with since itself included. The overload that takes an AuditQuery lists the
    // newest first.
    Stmt st = c.query(
        "SELECT id, at_ns, actor, source, action, target, detail FROM audit_events "
        "WHERE at_ns >= ?1 ORDER BY id");
    st.bind(1, sinceNs);
    Stmt::Step s;
    while ((s = st.step()) == Stmt::Step::Row) readAuditRow(st, out.emplace_back());
    if (s == Stmt::Step::Failed) return storage(c);
    return Error();
  });
}

namespace {

// The site and enterprise of a code's audit detail (codeDetail).
struct CodePlace {
  // The two texts that inScope asks for; the names and the expiry in the detail are not read.
  std::string siteID, enterpriseID;
};

}  // namespace
}  // namespace qx::registry

// A specialisation has to be declared in a namespace that encloses its template, so registry is
// closed around it. It must also stand before the auditEvents below, which decodes a CodePlace.
template <>
struct qx::json::Fields<qx::registry::CodePlace> {
  using R = qx::registry::CodePlace;
  // These keys must match the ones codeDetail writes.
  static constexpr auto list =
      std::tuple{field("site_id", &R::siteID), field("enterprise_id", &R::enterpriseID)};
};

namespace qx::registry {

// Lists the newest events first, at most limit of them, restricted to what the scope may see.
// Devices are filtered in the statement, codes afterwards by the place named in their detail.
Error Store::auditEvents(const AuditQuery& q, std::vector<AuditEvent>& out) {
  int64_t sinceNs = 0;
  if (!toNanos(q.since, sinceNs)) sinceNs = q.since.unixSeconds() < 0 ? INT64_MIN : INT64_MAX;
  out.clear();
  if (q.limit <= 0) return Error();
  for (const std::string* text : {&q.actor, &q.action, &q.self}) {
    if (!storable(*text)) return Error();  // no row holds it
  }
  // A scope that covers everything skips both scope checks, including the decoding of details.
  const bool limited = !q.scope.everything();
  return run([&](Conn& c) {
    out.clear();
    // A code's rows pass here and are checked by their detail below: the
    // code itself may be gone (used or purged) while its rows stay.
    static const std::string kSQL =
        "SELECT a.id, a.at_ns, a.actor, a.source, a.action, a.target, a.detail "
        "FROM audit_events a WHERE a.at_ns >= ?1 AND (?2 = '' OR a.actor = ?2) AND "
        "(?3 = '' OR a.action = ?3) AND (?4 = 0 OR a.actor = ?5 OR a.target LIKE 'code:%' OR "
        "EXISTS (SELECT 1 FROM devices d WHERE d.id = a.target AND " +
        scopeCondition("d.site_id", "d.enterprise_id", 6, 7) + ")) ORDER BY a.id DESC";
    // An empty actor or action switches its filter off, and ?4 = 0 switches off the scope test.
    // The statement has no LIMIT, because code rows can still be dropped below and would have used
    // up part of it; the loop counts the rows kept instead.
    Stmt st = c.query(kSQL);
    st.bind(1, sinceNs).bind(2, q.actor).bind(3, q.action).bind(4, int64_t{limited ? 1 : 0});
    st.bind(5, q.self).bind(6, scopeSitesParam(q.scope)).bind(7, q.scope.enterprise);
    Stmt::Step s = Stmt::Step::Done;
    // The size is tested before the step, so no row is read once the list is full. A limit of 2
    // with the first code row out of scope reads on until two rows are kept.
    while (static_cast<int>(out.size()) < q.limit && (s = st.step()) == Stmt::Step::Row) {
      const std::string_view target = st.text(5);
      if (limited && st.text(2) != q.self && target.starts_with("code:")) {
        CodePlace place;
        // A detail that cannot be decoded hides the row: with its place unknown, it cannot be
        // shown to be in scope. The caller's own rows do not come this far.
        if (!json::decode(st.text(6), place, json::Mode::Lenient).ok() ||
            !inScope(q.scope, place.siteID, place.enterpriseID)) {
          continue;
        }
      }
      readAuditRow(st, out.emplace_back());
    }
    if (static_cast<int>(out.size()) < q.limit && s == Stmt::Step::Failed) return storage(c);
    return Error();
  });
}

Error Store::unusedCodes(const Scope& scope, std::vector<CodeInfo>& out) {
  int64_t nowNs = 0;
  if (!toNanos(now(), nowNs)) return Error(codes::kUnavailable);
  return run([&](Conn& c) {
    out.clear();
    static const std::string kSQL =
        "SELECT digest, site_id, site_name, enterprise_id, enterprise_name, created_ns, "
        "expires_ns FROM enrollment_codes WHERE used_ns IS NULL AND expires_ns > ?1 AND " +
        scopeCondition("site_id", "enterprise_id", 2, 3) + " ORDER BY expires_ns, digest";
    // The numbers 2 and 3 handed to scopeCondition are the parameters bound here, so the two have
    // to change together.
    Stmt st = c.query(kSQL);
    st.bind(1, nowNs).bind(2, scopeSitesParam(scope)).bind(3, scope.enterprise);
    Stmt::Step s;
    while ((s = st.step()) == Stmt::Step::Row) {
      CodeInfo& i = out.emplace_back();
      // The same name the audit rows use as their target, so a listed code can be matched with the
      // event that created it.
      i.name = codeTarget(st.blob(0));
      i.siteID = st.text(1);
      i.siteName = st.text(2);
      i.enterpriseID = st.text(3);
      i.enterpriseName = st.text(4);
      i.created = fromNanos(st.int64(5));
      i.expires = fromNanos(st.int64(6));
    }
    if (s == Stmt::Step::Failed) return storage(c);
    return Error();
  });
}

Error Store::status(StoreStatus& out) {
  int64_t nowNs = 0;
  if (!toNanos(now(), nowNs)) return Error(codes::kUnavailable);
  return run([&](Conn& c) {
    out = StoreStatus();
    {
      // The schema version lives in the file header with SQLite and in a table of one row with
      // PostgreSQL.
      Stmt st = c.query(postgres_ ? "SELECT version FROM registry_schema WHERE id = 1"
                                  : "PRAGMA user_version");
      if (st.step() != Stmt::Step::Row) return storage(c);
      out.version = static_cast<int>(st.int64(0));
    }
    // The counts are subqueries of one statement, so they describe the same state of the database
    // even while samples are being written.
    Stmt st = c.query(
        "SELECT (SELECT count(*) FROM devices), "
        "(SELECT count(*) FROM devices WHERE revoked_ns IS NOT NULL), "
        "(SELECT count(*) FROM enrollment_codes WHERE used_ns IS NULL AND expires_ns > ?1), "
        "(SELECT count(*) FROM samples), (SELECT max(received_ns) FROM samples)");
    st.bind(1, nowNs);
    if (st.step() != Stmt::Step::Row) return storage(c);
    out.devices = st.int64(0);
    out.revoked = st.int64(1);
    out.unusedCodes = st.int64(2);
    out.samples = st.int64(3);
    // The maximum over an empty table is NULL, which is how a store without samples is told apart
    // from one with a time.
    out.anySample = !st.isNull(4);
    if (out.anySample) out.lastSample = fromNanos(st.int64(4));
    return Error();
  });
}

// The file is looked at before the query. An open SQLite connection goes on working on a file that
// was deleted or replaced, so a query alone would still succeed while new data went to a file that
// the path no longer leads to.
Error Store::ready() {
  if (!postgres_) {
    struct stat st {};
    if (::stat(options_.path.c_str(), &st) != 0) {
      return Error("the database file " + options_.path + " is gone");
    }
    if (st.st_dev != fileDevice_ || st.st_ino != fileInode_) {
      return Error("the database file " + options_.path + " was replaced");
    }
  }
  return run([&](Conn& c) {
    // This table is kept to one row by check(), so the probe costs little however large the store
    // grows.
    Stmt st = c.query("SELECT count(*) FROM start_checks");
    if (st.step() != Stmt::Step::Row) return storage(c);
    return Error();
  });
}

// Fleet data (fleet.h).

// Each batch is one transaction, so a sample arriving meanwhile waits for
// one batch at most. A body that does not decode (it never should: the
// store wrote it) is placed at its receive time with no miners, so that it
// leaves the queue.
Error Store::deriveStored(int maxSamples, int64_t& derived) {
  return run([&](Conn& c) {
    derived = 0;
    Txn txn(c);
    if (txn.begun()) return storage(c);
    // The rows are copied into strings and the select is finished before the loop writes to the
    // samples it came from.
    struct Row {
      int64_t id = 0, receivedNs = 0;
      std::string device, site, body;
    };
    std::vector<Row> rows;
    {
      Stmt st = c.query(
          "SELECT s.id, s.received_ns, s.device_id, d.site_id, s.body FROM samples s "
          "JOIN devices d ON d.id = s.device_id WHERE s.placed_ns IS NULL ORDER BY s.id LIMIT ?1");
      st.bind(1, int64_t{maxSamples});
      Stmt::Step s;
      while ((s = st.step()) == Stmt::Step::Row) {
        rows.push_back(Row{st.int64(0), st.int64(1), std::string(st.text(2)),
                           std::string(st.text(3)), std::string(st.text(4))});
      }
      if (s == Stmt::Step::Failed) return storage(c);
    }
    for (const Row& r : rows) {
      protocol::Telemetry t;
      // A failed decode may have filled t in part, so it is replaced by an empty sample before the
      // receive time is set.
      if (json::decode(r.body, t, json::Mode::Lenient)) {
        t = protocol::Telemetry();
        t.At = fromNanos(r.receivedNs);
      }
      const SampleFigures f = figuresOf(t, r.receivedNs);
      bool claimed = false;
      if (claimSample(c, r.id, f, claimed)) return storage(c);
      // A sample that was not claimed is passed over, so that it does not enter the fleet data a
      // second time.
      if (claimed && deriveSample(c, r.id, r.device, r.site, t, f, r.receivedNs, options_.status)) {
        return storage(c);
      }
    }
    if (txn.commit()) return storage(c);
    // Counts the rows taken from the queue, claimed or not, so a caller can go on until it gets 0.
    // It is set after the commit, and a failed call leaves 0.
    derived = static_cast<int64_t>(rows.size());
    return Error();
  });
}

Error Store::underived(int64_t& out) {
  return run([&](Conn& c) {
    // A NULL placed_ns marks a sample as still to be derived, the same mark deriveStored selects
    // by.
    Stmt st = c.query("SELECT count(*) FROM samples WHERE placed_ns IS NULL");
    if (st.step() != Stmt::Step::Row) return storage(c);
    out = st.int64(0);
    return Error();
  });
}

Error Store::purgeRollups(PurgeCounts& out) {
  out.minuteRollups = out.hourRollups = 0;
  int64_t nowNs = 0;
  if (!toNanos(now(), nowNs)) return Error(codes::kUnavailable);
  const std::pair<int64_t, std::chrono::nanoseconds> kept[] = {
      {kMinuteStep, options_.minuteRollupMaxAge}, {kHourStep, options_.hourRollupMaxAge}};
  // An age of zero or less keeps that step's rows. The cutoff lies one step further back than the
  // age: with an age of 10 days and a step of 3600 seconds, a bucket goes when its bucket_ns is
  // more than 10 days and one hour ago.
  for (const auto& [stepSeconds, age] : kept) {
    if (age <= std::chrono::nanoseconds::zero()) continue;
    // A named copy: the lambda below reads it (clang 14 cannot capture a
    // structured binding).
    const int64_t step = stepSeconds;
    // A bucket goes once all of it is older than the kept age.
    const int64_t cutoff = nowNs - std::min(age.count(), nowNs) - step * kNanosPerSecond;
    int64_t& counted = step == kMinuteStep ? out.minuteRollups : out.hourRollups;
    // The fleet's rows go with the sites' but are not counted: they are a
    // sum of them.
    for (const std::string_view sql :
         {"DELETE FROM device_rollups WHERE (device_id, step_s, bucket_ns) "
          "IN (SELECT device_id, step_s, bucket_ns FROM device_rollups "
          "WHERE step_s = ?1 AND bucket_ns < ?2 LIMIT ?3)",
          "DELETE FROM site_rollups WHERE (site_id, step_s, bucket_ns) IN "
          "(SELECT site_id, step_s, bucket_ns FROM site_rollups "
          "WHERE step_s = ?1 AND bucket_ns < ?2 LIMIT ?3)",
          "DELETE FROM fleet_rollups WHERE (step_s, bucket_ns) IN "
          "(SELECT step_s, bucket_ns FROM fleet_rollups "
          "WHERE step_s = ?1 AND bucket_ns < ?2 LIMIT ?3)"}) {
      const bool counts = !sql.starts_with("DELETE FROM fleet_rollups");
      // Short batches as in purgeSamples, so a sample being stored does not wait for the whole
      // purge. A batch below kPurgeBatch is the last one for this table and step.
      for (;;) {
        int64_t deleted = 0;
        Error err = run([&](Conn& c) {
          Stmt st = c.query(sql);
          st.bind(1, step).bind(2, cutoff).bind(3, kPurgeBatch);
          if (st.run()) return storage(c);
          deleted = c.changes();
          return Error();
        });
        if (err) return err;
        if (counts) counted += deleted;
        if (deleted < kPurgeBatch) break;
      }
    }
  }
  return Error();
}

Error Store::miners(std::string_view deviceID, std::vector<MinerState>& out) {
  return run([&](Conn& c) {
    // The reading functions report just that a statement failed. storage(c) turns this into a
    // retry or kUnavailable while the connection still holds the message.
    if (readDeviceMiners(c, deviceID, out)) return storage(c);
    return Error();
  });
}

Error Store::deviceFleet(std::string_view deviceID, DeviceFleetState& out, bool& found) {
  return run([&](Conn& c) {
    out = DeviceFleetState();
    Stmt st = c.query(
        "SELECT last_sample_id, last_sample_ns, last_received_ns, skewed_samples "
        "FROM device_fleet WHERE device_id = ?1");
    st.bind(1, deviceID);
    const Stmt::Step s = st.step();
    if (s == Stmt::Step::Failed) return storage(c);
    // A device that has no row in device_fleet also gives found false, with out reset to its
    // defaults, so this does not tell whether the device exists.
    found = s == Stmt::Step::Row;
    if (found) {
      out.lastSampleID = st.int64(0);
      out.lastSample = fromNanos(st.int64(1));
      out.lastReceived = fromNanos(st.int64(2));
      out.skewedSamples = st.int64(3);
    }
    return Error();
  });
}

Error Store::rollups(const RollupQuery& q, std::vector<RollupPoint>& out) {
  int64_t fromNs = 0, toNs = 0;
  if (!toNanos(q.from, fromNs) || !toNanos(q.to, toNs)) return Error(codes::kUnavailable);
  const bool device = q.subject == RollupSubject::Device;
  return run([&](Conn& c) {
    out.clear();
    // Both statements give the same 15 columns, so one loop reads either: time, samples, devices,
    // then four groups of low, middle and high. A device row has 0 for devices. NULLIF turns a
    // division by zero readings into NULL. The range includes from and leaves out to, so adjoining
    // ranges do not share a bucket.
    Stmt st = c.query(
        device
            ? "SELECT bucket_ns, samples, 0, hashrate_min, hashrate_sum / NULLIF(hashrate_n, 0), "
              "hashrate_max, power_min, power_sum / NULLIF(power_n, 0), power_max, available_min, "
              "available_sum / samples, available_max, temp_min, temp_sum / NULLIF(temp_n, 0), "
              "temp_max "
              "FROM device_rollups WHERE device_id = ?1 AND step_s = ?2 AND bucket_ns >= ?3 "
              "AND bucket_ns < ?4 ORDER BY bucket_ns"
            : "SELECT bucket_ns, samples, devices, hashrate_low, hashrate_total, "
              "hashrate_high, power_low, power_total, power_high, available_low, "
              "available_total, available_high, temp_min, temp_sum / NULLIF(temp_n, 0), temp_max "
              "FROM site_rollups WHERE site_id = ?1 AND step_s = ?2 AND bucket_ns >= ?3 "
              "AND bucket_ns < ?4 ORDER BY bucket_ns");
    st.bind(1, q.id).bind(2, q.stepSeconds).bind(3, fromNs).bind(4, toNs);
    Stmt::Step s;
    while ((s = st.step()) == Stmt::Step::Row) {
      RollupPoint& p = out.emplace_back();
      p.at = fromNanos(st.int64(0));
      p.samples = st.int64(1);
      p.devices = st.int64(2);
      int col = 3;
      // The order must follow the column groups of the statements, which start at 3, 6, 9 and 12.
      for (auto* stat : {&p.hashrateTH, &p.powerW, &p.available, &p.temperature}) {
        // NULL means nothing counted (a sum over zero readings is NULL too).
        if (!st.isNull(col) && !st.isNull(col + 1)) {
          *stat = Stat{st.real(col), st.real(col + 1), st.real(col + 2)};
        }
        col += 3;
      }
    }
    if (s == Stmt::Step::Failed) return storage(c);
    return Error();
  });
}

// One transaction for the whole list: if one row fails, none of them is kept.
Error Store::writeRollups(const std::vector<RollupImport>& rows) {
  return run([&](Conn& c) {
    Txn txn(c);
    if (txn.begun()) return storage(c);
    for (const RollupImport& r : rows) {
      if (writeRollup(c, r)) return storage(c);
    }
    if (txn.commit()) return storage(c);
    return Error();
  });
}

Error Store::fleetStatus(const Time& now, const StatusOptions& o,
                         std::vector<DeviceStatusRow>& out) {
  return run([&](Conn& c) {
    if (readFleetStatus(c, now, o, out)) return storage(c);
    return Error();
  });
}

Error Store::reviewIncidents(const Time& now, const IncidentOptions& o, IncidentReview& out) {
  return run([&](Conn& c) {
    Txn txn(c);
    if (txn.begun()) return storage(c);
    // Qualified because the member function of the same name would hide the free one. The same
    // holds for the notice functions below.
    if (registry::reviewIncidents(c, now, o, out)) return storage(c);
    if (txn.commit()) return storage(c);
    return Error();
  });
}

Error Store::incidents(const IncidentQuery& q, std::vector<Incident>& out) {
  return run([&](Conn& c) {
    out.clear();
    // ?1 = 1 lists open ones only; ?2 '' lists every site, ?4 '' every
    // kind; the scope (?5, ?6) is the device's.
    static const std::string kSQL =
        "SELECT i.id, i.device_id, i.miner_key, i.kind, i.site_id, i.opened_ns, i.resolved_ns, "
        "d.name FROM incidents i JOIN devices d ON d.id = i.device_id "
        "WHERE (?1 = 0 OR i.resolved_ns IS NULL) AND (?2 = '' OR i.site_id = ?2) "
        "AND (?4 = '' OR i.kind = ?4) AND (?7 = '' OR i.device_id = ?7) AND " +
        scopeCondition("d.site_id", "d.enterprise_id", 5, 6) +
        " ORDER BY i.opened_ns DESC, i.id DESC LIMIT ?3";
    // The site filter ?2 compares the site recorded with the incident, while the scope goes by the
    // device's own row. The two can differ, and an incident has to pass both.
    Stmt st = c.query(kSQL);
    st.bind(1, int64_t{q.openOnly ? 1 : 0}).bind(2, q.siteID).bind(3, int64_t{q.limit});
    st.bind(4, q.kind).bind(5, scopeSitesParam(q.scope)).bind(6, q.scope.enterprise);
    st.bind(7, q.deviceID);
    Stmt::Step s;
    while ((s = st.step()) == Stmt::Step::Row) {
      Incident& i = out.emplace_back();
      i.id = st.int64(0);
      i.deviceID = st.text(1);
      i.minerKey = st.text(2);
      i.kind = st.text(3);
      i.siteID = st.text(4);
      i.opened = fromNanos(st.int64(5));
      // Left absent while the incident is open.
      if (!st.isNull(6)) i.resolved = fromNanos(st.int64(6));
      i.deviceName = st.text(7);
    }
    if (s == Stmt::Step::Failed) return storage(c);
    return Error();
  });
}

Error Store::fleetSummary(const Time& now, const StatusOptions& o, FleetSummary& out,
                          const Scope& scope) {
  return run([&](Conn& c) {
    if (readFleetSummary(c, now, o, out, scope)) return storage(c);
    return Error();
  });
}

Error Store::devicePage(const DevicePageQuery& q, DevicePage& out) {
  // Text that no device can hold matches none (and PostgreSQL would refuse
  // it as a parameter).
  if (!storable(q.search) || !storable(q.siteID)) {
    out = DevicePage();
    // The query is still checked, so a bad one is reported as such even when the search text could
    // not match.
    return checkDevicePage(q);
  }
  return run([&](Conn& c) {
    // An invalid query is the caller's error and goes back unchanged. Passed to storage() it would
    // be logged and reported as a database that is unavailable.
    if (Error err = readDevicePage(c, q, out)) return isInvalidQuery(err) ? err : storage(c);
    return Error();
  });
}

Error Store::deviceDetail(std::string_view id, const Time& now, const StatusOptions& o,
                          DeviceDetail& out, bool& found, const Scope& scope) {
  if (!storable(id)) {
    out = DeviceDetail();
    // The same answer as for an id that the database does not know.
    found = false;
    return Error();
  }
  return run([&](Conn& c) {
    if (readDeviceDetail(c, id, now, o, out, found, scope)) return storage(c);
    return Error();
  });
}

Error Store::series(const SeriesQuery& q, Series& out) {
  SeriesQuery withRetention = q;
  // A query that leaves the minute retention at zero gets the store's own setting. It goes into a
  // copy, since q belongs to the caller.
  if (withRetention.minuteRetention.count() == 0) {
    withRetention.minuteRetention = options_.minuteRollupMaxAge;
  }
  if (!storable(q.id)) {
    out = Series();
    // No rows can match such an id, but planning still runs on the query, so its error is returned
    // as it would be for another id.
    return planSeries(withRetention, out);
  }
  return run([&](Conn& c) {
    if (Error err = readSeries(c, withRetention, out)) {
      return isInvalidQuery(err) ? err : storage(c);
    }
    return Error();
  });
}

Error Store::fleetFigures(const Time& now, const StatusOptions& o, FleetFigures& out) {
  return run([&](Conn& c) {
    if (readFleetFigures(c, now, o, out)) return storage(c);
    return Error();
  });
}

Error Store::claimNotices(std::chrono::nanoseconds lease, int max, std::vector<OutboxNotice>& out) {
  int64_t nowNs = 0;
  if (!toNanos(now(), nowNs)) return Error(codes::kUnavailable);
  return run([&](Conn& c) {
    Txn txn(c);
    if (txn.begun()) return storage(c);
    // The claim is committed before the caller gets the notices, so sending them happens outside
    // the transaction and does not hold it open.
    if (registry::claimNotices(c, postgres_, nowNs, lease.count(), max, out)) return storage(c);
    if (txn.commit()) return storage(c);
    return Error();
  });
}

Error Store::deliveredNotice(int64_t id) {
  return run([&](Conn& c) {
    if (registry::deliveredNotice(c, id)) return storage(c);
    return Error();
  });
}

Error Store::failedNotice(int64_t id, std::chrono::nanoseconds wait, bool retry) {
  int64_t dueNs = 0;
  // The due time is worked out once, before run, so a repeated attempt does not push it further
  // back.
  if (!toNanos(now().add(wait), dueNs)) return Error(codes::kUnavailable);
  return run([&](Conn& c) {
    if (registry::failedNotice(c, id, dueNs, retry)) return storage(c);
    return Error();
  });
}

Error Store::trimNotices(int64_t max, int64_t& dropped) {
  return run([&](Conn& c) {
    if (registry::trimNotices(c, max, dropped)) return storage(c);
    return Error();
  });
}

}  // namespace qx::registry
