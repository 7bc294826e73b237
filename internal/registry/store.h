// The registry's durable state and the rules around it: enrollment codes,
// devices, pending challenges and telemetry samples in one database, a
// SQLite file or a PostgreSQL database.
//
// Each operation is one transaction on a connection of its own (concurrent
// samples share one, see sample()), so a Store may be used from many threads
// at once and beside other processes on the same database: the
// administration commands, and on PostgreSQL further registry processes.
// The database decides every race (SQLite by its one write lock, PostgreSQL
// by serializable transactions); a transaction that loses one is run again
// from the start inside the store, never answered twice. Every write that an
// operation reports as done is committed durably before it returns.
//
// Results are Errors whose text is a code (see codes.h); storage trouble is
// "CONNECT_REGISTRY_UNAVAILABLE", with the engine's message sent to the log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/connectprotocol/protocol/records.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/time.h"
#include "internal/platform/netip/prefix.h"
#include "internal/registry/conn.h"
#include "internal/registry/device_queries.h"
#include "internal/registry/fleet.h"
#include "internal/registry/fleet_figures.h"
#include "internal/registry/fleet_series.h"
#include "internal/registry/fleet_summary.h"
#include "internal/registry/incidents.h"
#include "internal/registry/inputs.h"
#include "internal/registry/operators.h"
#include "internal/registry/outbox.h"
#include "internal/registry/status.h"

namespace qx::registry {

struct StoreOptions {
  // The database: a postgres:// or postgresql:// URL or a libpq connection
  // string names a PostgreSQL database (see postgres.h); anything else is
  // the path of a SQLite file.
  std::string path;
  // How long a write waits for another writer (SQLite), and how long an
  // operation waits for a free connection, before giving up.
  std::chrono::milliseconds busyTimeout{5000};
  // Connections this process keeps open at most.
  int maxConnections = 8;
  // Samples are kept no longer than this (0: no age limit)...
  std::chrono::nanoseconds sampleMaxAge{0};
  // ...and no more than this many per device, the newest (0: no limit).
  int64_t sampleMaxPerDevice = 0;
  // The address pools, by index; empty means the protocol's kPools. Each must
  // be IPv4 with a length of at most 30 (room for one device).
  std::vector<netip::Prefix> pools;
  // The clock; empty means Time::now.
  std::function<Time()> now;
  // Receives SQLite's message whenever an operation fails on storage.
  std::function<void(std::string_view)> log;
  // Whether each stored sample is also derived into the fleet data (see
  // fleet.h) in its own transaction. Off, samples are stored as they come
  // and deriveStored() derives them later.
  bool fleet = false;
  // The thresholds the fleet data counts each device's miners with as its
  // samples come (miner_states.h); readers with others count from the
  // miners themselves, which costs a read of every miner.
  StatusOptions status;
  // Rollups are kept no longer than this, per resolution (0: no limit).
  std::chrono::nanoseconds minuteRollupMaxAge{0};
  std::chrono::nanoseconds hourRollupMaxAge{0};
  // Pending, unexpired challenges one device may have at once.
  int maxPendingChallenges = 64;
  // How far ahead of the registry's clock a challenge may expire.
  std::chrono::nanoseconds maxChallengeLifetime = std::chrono::minutes(5);
};

// Who makes an administrative change, and from where: recorded with it in
// the audit trail.
struct Actor {
  std::string name;    // the OS user, e.g. "alice" or "root (sudo: alice)"
  std::string source;  // e.g. "command line"
};

// One row of the audit trail (the table audit_events). Rows are only ever
// added, in the transaction of the change they record.
struct AuditEvent {
  int64_t id = 0;  // ascending in the order the rows were added
  Time at;
  std::string actor, source;
  std::string action;  // "code.create" or "device.revoke"
  // The device id; for a code, "code:" and the first 12 hex digits of its
  // digest, which names the row without giving the code away.
  std::string target;
  // A code's site, enterprise and expiry as a JSON object; "{}" otherwise.
  std::string detail;
};

// Which audit rows Store::auditEvents(AuditQuery) lists, newest first.
struct AuditQuery {
  Time since;                 // rows added at or after this instant
  std::string actor, action;  // empty: any
  // A limited caller sees the rows whose target is a device in scope or a
  // code made for it, and every row of its own (actor == self).
  Scope scope;
  std::string self;
  int limit = 100;
};

// An unused, unexpired enrollment code as it may be listed: never the code.
struct CodeInfo {
  std::string name;  // "code:" and the first 12 hex digits of its digest
  std::string siteID, siteName, enterpriseID, enterpriseName;
  Time created, expires;
};

// How long an operator's login session lasts: it ends after idle without a
// request, and at lifetime after the login however busy.
struct SessionLimits {
  std::chrono::nanoseconds idle = std::chrono::minutes(30);
  std::chrono::nanoseconds lifetime = std::chrono::hours(12);
};

// A session's last use is written at most this often, so that a busy
// operator's requests do not each write to the database.
inline constexpr std::chrono::seconds kSessionTouchEvery{10};

// What "code create" records with a new code.
struct CodeOptions {
  std::chrono::nanoseconds ttl = std::chrono::hours(24);
  std::string siteID, siteName, enterpriseID, enterpriseName;
  Actor by;
};

// What "status" shows of a database.
struct StoreStatus {
  int version = 0;  // the schema's migration
  int64_t devices = 0;
  int64_t revoked = 0;
  int64_t unusedCodes = 0;  // neither used nor expired
  int64_t samples = 0;
  bool anySample = false;
  Time lastSample;  // when the newest sample was received
};

// One stored sample, as "samples show" lists it.
struct StoredSample {
  int64_t id = 0;
  int64_t sequence = 0;
  Time received;
  std::string body;                      // the Telemetry record's JSON text
  std::optional<SampleFigures> figures;  // absent until derived
};

struct PurgeCounts {
  int64_t challenges = 0;
  int64_t codes = 0;
  int64_t sessions = 0;  // ended operator sessions
  int64_t samples = 0;
  int64_t minuteRollups = 0, hourRollups = 0;
};

class Store {
 public:
  // Opens the database (creating it when missing) and applies the schema's
  // migrations. Error texts describe the problem for the operator.
  [[nodiscard]] static Error open(StoreOptions options, std::unique_ptr<Store>& out);

  // Whether the database is fit to serve: an integrity check (SQLite's
  // quick_check) and a committed trial write. Error texts describe the
  // problem for the operator in one line.
  [[nodiscard]] Error check();

  // True on PostgreSQL.
  bool postgres() const { return postgres_; }

  // The six actions.
  Error device(std::string_view id, protocol::Device& out);
  Error enroll(const EnrollInput& in, protocol::Device& out);
  Error challenge(const protocol::Challenge& c);
  Error consume(const protocol::Challenge& c);
  Error sample(std::string_view deviceID, const protocol::Telemetry& t,
               protocol::Acknowledgement& out);
  // Unrevoked devices by ascending id; a present, possibly empty list.
  Error peers(std::vector<protocol::Device>& out);

  // Administration.
  // Makes a code of 43 URL-safe characters (32 random bytes); only its digest
  // is stored, so this is the one time it can be seen. The code and its audit
  // row are written in one transaction; recorded, when given, receives the
  // row.
  Error createCode(const CodeOptions& options, std::string& code, Time& expires,
                   AuditEvent* recorded = nullptr);
  // Every device, revoked ones included, by ascending id.
  Error devices(std::vector<protocol::Device>& out);
  // Revokes the device, drops its pending challenges and adds the audit row,
  // in one transaction. Revoking a revoked device changes nothing, adds no
  // row and succeeds. recorded, when given, receives the row (id 0 when none
  // was added).
  Error revoke(std::string_view id, const Actor& by = {}, AuditEvent* recorded = nullptr);
  // The audit rows added at or after since, oldest first.
  Error auditEvents(const Time& since, std::vector<AuditEvent>& out);
  // The rows q selects, newest first, at most q.limit.
  Error auditEvents(const AuditQuery& q, std::vector<AuditEvent>& out);
  // The codes neither used nor expired whose site and enterprise lie in
  // scope, soonest expiry first.
  Error unusedCodes(const Scope& scope, std::vector<CodeInfo>& out);

  // Operators (operators.h). Each change and its audit row are written in
  // one transaction; recorded, when given, receives the row. The password
  // is given as its hash (password::hash), never in the clear.
  Error addOperator(const Operator& o, std::string_view passwordHash, const Actor& by,
                    AuditEvent* recorded = nullptr);
  // Every operator, by name.
  Error operators(std::vector<Operator>& out);
  // Sets a new password hash and ends the operator's sessions.
  Error setOperatorPassword(std::string_view name, std::string_view passwordHash, const Actor& by,
                            AuditEvent* recorded = nullptr);
  // Sets the operator's role and limit (its sites replaced as a whole).
  Error changeOperator(std::string_view name, Role role, const Scope& scope, const Actor& by,
                       AuditEvent* recorded = nullptr);
  // Removes the operator with its tokens and sessions.
  Error removeOperator(std::string_view name, const Actor& by, AuditEvent* recorded = nullptr);
  // Makes an API token for the operator, valid for ttl; only its digest is
  // stored, so this is the one time it can be seen.
  Error createOperatorToken(std::string_view name, std::chrono::nanoseconds ttl, const Actor& by,
                            std::string& token, Time& expires, AuditEvent* recorded = nullptr);
  // The operator a password is checked against: its record and hash;
  // found is false for an unknown name.
  Error operatorLogin(std::string_view name, Operator& out, std::string& passwordHash, bool& found);
  // The operator an unexpired token belongs to; found is false otherwise.
  Error operatorByToken(std::string_view token, Operator& out, bool& found);

  // Operators' login sessions (store_sessions.cpp). A session id is shown
  // once, by createSession; only its digest is stored.
  //
  // Starts a session for an operator whose password was just checked, with
  // its audit row ("operator.login", by.name the operator) in the same
  // transaction. The session ends after idle without use, and at lifetime
  // whatever its use; "no operator NAME" when the operator is gone.
  Error createSession(std::string_view name, const SessionLimits& limits, const Actor& by,
                      std::string& id, AuditEvent* recorded = nullptr);
  // The operator of a live session, whose idle time starts again (give or
  // take kSessionTouchEvery); found is false for an unknown or ended one.
  Error sessionOperator(std::string_view id, Operator& out, bool& found);
  // Ends a session with its audit row ("operator.logout"); found is false
  // (and nothing recorded) for an unknown or ended one.
  Error endSession(std::string_view id, const Actor& by, bool& found,
                   AuditEvent* recorded = nullptr);
  // Adds an audit row that records no change, such as a failed login.
  Error recordAudit(const Actor& by, std::string_view action, std::string_view target,
                    AuditEvent* recorded = nullptr);
  // The schema version and the counts of the database.
  Error status(StoreStatus& out);
  // Whether the database answers now: a query on it, and for SQLite, that
  // the file at the path is still the one the store opened (a file removed
  // or replaced under a running service is not). For readiness probes.
  [[nodiscard]] Error ready();
  // The device's latest n samples, newest first.
  Error samples(std::string_view id, int n, std::vector<StoredSample>& out);
  // Deletes expired challenges, codes and operator sessions.
  Error purge(PurgeCounts& out);
  // Deletes the samples that the retention options no longer keep, a few
  // hundred rows per transaction so that sample writes never wait long.
  Error purgeSamples(PurgeCounts& out);

  // Fleet data (fleet.h).
  // Derives up to maxSamples stored samples that lack it, oldest first, in
  // one transaction; derived receives how many it did (fewer than
  // maxSamples: none are left). Samples written by a store without the
  // fleet option, or by an older registry, are caught here.
  Error deriveStored(int maxSamples, int64_t& derived);
  // How many stored samples are not derived yet.
  Error underived(int64_t& out);
  // Deletes the rollups past their resolution's retention, in batches.
  Error purgeRollups(PurgeCounts& out);
  // The device's miners by key; an empty list for an unknown device.
  Error miners(std::string_view deviceID, std::vector<MinerState>& out);
  // The device's newest sample; found is false before its first.
  Error deviceFleet(std::string_view deviceID, DeviceFleetState& out, bool& found);
  // The rollup buckets of a device or a site, oldest first.
  Error rollups(const RollupQuery& q, std::vector<RollupPoint>& out);
  // Writes rollup rows as given (replacing rows of the same key) in one
  // transaction: for history brought from elsewhere and generated fleets.
  Error writeRollups(const std::vector<RollupImport>& rows);
  // Every device, revoked ones included, with its status and its miners'
  // at the instant now (status.h), by id.
  Error fleetStatus(const Time& now, const StatusOptions& o, std::vector<DeviceStatusRow>& out);
  // Reviews the fleet at now in one transaction: opens the incidents whose
  // condition held for o.confirm, resolves those whose condition ended
  // (incidents.h).
  Error reviewIncidents(const Time& now, const IncidentOptions& o, IncidentReview& out);
  // Incidents, newest first.
  Error incidents(const IncidentQuery& q, std::vector<Incident>& out);
  // The fleet's counts and totals at now (fleet_figures.h).
  Error fleetFigures(const Time& now, const StatusOptions& o, FleetFigures& out);

  // The incident outbox (outbox.h), each call one transaction. Claims up to
  // max due notifications for lease, oldest first.
  Error claimNotices(std::chrono::nanoseconds lease, int max, std::vector<OutboxNotice>& out);
  // The receiver took the notification: it goes.
  Error deliveredNotice(int64_t id);
  // The notification is free again, due after the wait; retry counts a
  // failed attempt.
  Error failedNotice(int64_t id, std::chrono::nanoseconds wait, bool retry);
  // Drops the oldest notifications beyond the newest max.
  Error trimNotices(int64_t max, int64_t& dropped);

  // The administration's views of the fleet at an instant (status.h). A
  // query that cannot be answered as asked fails with an invalidQuery
  // Error that says why (device_queries.h).
  // Devices and miners by status, totals and open incidents (fleet_summary.h).
  // Each takes the caller's scope (operators.h): what lies outside it is
  // neither listed nor counted.
  Error fleetSummary(const Time& now, const StatusOptions& o, FleetSummary& out,
                     const Scope& scope = {});
  // A page of devices (device_queries.h).
  Error devicePage(const DevicePageQuery& q, DevicePage& out);
  // One device with its miners; found is false for an unknown one.
  Error deviceDetail(std::string_view id, const Time& now, const StatusOptions& o,
                     DeviceDetail& out, bool& found, const Scope& scope = {});
  // A chart series (fleet_series.h); q.minuteRetention is taken from the
  // store's options when zero.
  Error series(const SeriesQuery& q, Series& out);

  ~Store();

 private:
  class Lease;
  explicit Store(StoreOptions options, bool postgres);
  Error openConn(std::unique_ptr<Conn>& out);
  Lease connection();
  void release(std::unique_ptr<Conn> c);
  // The answer to a failed statement: "CONNECT_REGISTRY_UNAVAILABLE" with
  // the message logged, or, when the transaction lost a race, the internal
  // code that makes run() try again.
  Error storage(Conn& c);
  // Runs body on a pooled connection, again from the start (a few times,
  // after a short random pause) while it ends in a lost race.
  template <class F>
  Error run(F&& body);
  Time now() const;

  Error findDevice(Conn& c, std::string_view id, protocol::Device& out, bool& found);
  // Whether the device is revoked; "CONNECT_DEVICE_NOT_FOUND" when unknown.
  Error deviceState(Conn& c, std::string_view id, bool& revoked, std::string* site = nullptr);
  // Success for a known, unrevoked device; its refusal code otherwise.
  Error activeDevice(Conn& c, std::string_view id, std::string* site = nullptr);
  // Runs a device listing query (sql must be static, see Conn::query).
  Error listDevices(std::string_view sql, std::vector<protocol::Device>& out);
  // Adds e to the audit trail inside c's open transaction; sets its id.
  Error appendAudit(Conn& c, AuditEvent& e);
  // Success when an operator of that name exists; "no operator NAME" when
  // none does.
  Error knownOperator(Conn& c, std::string_view name);
  // Runs an administrative change in one transaction with its audit row:
  // change(c, nowNs, row) makes the change and names its action, target and
  // detail in row; the actor and time are filled in here. recorded, when
  // given, receives the row once committed.
  template <class F>
  Error audited(const Actor& by, AuditEvent* recorded, F&& change);
  Error enrollOnce(Conn& c, const EnrollInput& in, const std::string& digest,
                   protocol::Device& out);
  Error allocate(Conn& c, const std::vector<int64_t>& offered, int64_t& pool, uint32_t& addr,
                 bool& found);

  struct PendingSample;
  // Stores a batch of samples in one transaction and sets each one's result.
  void writeSamples(const std::vector<PendingSample*>& batch);
  static constexpr size_t kMaxSamplesPerCommit = 64;

  StoreOptions options_;
  const bool postgres_;
  // The SQLite file the store opened, by device and inode.
  uint64_t fileDevice_ = 0, fileInode_ = 0;
  std::mutex mu_;  // guards idle_ and open_
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;  // connections open, idle or lent

  std::mutex batchMu_;  // guards queue_ and writing_
  std::condition_variable batchCv_;
  std::vector<PendingSample*> queue_;  // samples waiting for a commit
  bool writing_ = false;               // a caller is committing a batch
};

}  // namespace qx::registry
