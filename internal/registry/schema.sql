-- The registry's database. Each "-- version N" line opens the migration that
-- takes a database from version N-1 to version N. A database records the last
-- migration it has had in PRAGMA user_version; at start the program applies,
-- in one transaction, every migration above that number. Migrations are only
-- ever appended: one that has been released is never edited.
--
-- Instants are Unix nanoseconds in UTC (INTEGER).

-- version 1

-- One-time enrollment codes. Only the SHA-256 digest of a code is kept: the
-- code itself is shown once, when it is made, and never stored.
CREATE TABLE enrollment_codes (
  digest          BLOB    PRIMARY KEY,    -- SHA-256 of the code, 32 bytes
  site_id         TEXT    NOT NULL,
  site_name       TEXT    NOT NULL,
  enterprise_id   TEXT    NOT NULL,
  enterprise_name TEXT    NOT NULL,
  created_ns      INTEGER NOT NULL,
  expires_ns      INTEGER NOT NULL,       -- void from this instant on
  used_ns         INTEGER,                -- NULL until an enrollment uses it
  used_by         TEXT,                   -- request_id of that enrollment
  device_id       TEXT                    -- the device it created
) WITHOUT ROWID;
CREATE INDEX enrollment_codes_by_expiry ON enrollment_codes (expires_ns);

-- Enrolled devices. Devices are never deleted, only revoked, so an address
-- once given is never given again.
CREATE TABLE devices (
  id              TEXT    PRIMARY KEY,
  name            TEXT    NOT NULL,
  site_id         TEXT    NOT NULL,
  site_name       TEXT    NOT NULL,
  enterprise_id   TEXT    NOT NULL,
  enterprise_name TEXT    NOT NULL,
  public_key      TEXT    NOT NULL,
  awg_public_key  TEXT    NOT NULL,
  pool            INTEGER NOT NULL,       -- index of the pool holding address
  address_num     INTEGER NOT NULL UNIQUE,-- address as a 32-bit number
  address         TEXT    NOT NULL,
  exchange        TEXT    NOT NULL,
  revoked_ns      INTEGER,                -- NULL while the device is active
  request_id      TEXT    NOT NULL,       -- the enrollment request, for retries
  code_digest     BLOB    NOT NULL,       -- the code it enrolled with
  enrolled_ns     INTEGER NOT NULL
);

-- Challenges issued by the hub and not yet consumed.
CREATE TABLE challenges (
  nonce           TEXT    PRIMARY KEY,
  purpose         TEXT    NOT NULL,
  device_id       TEXT    NOT NULL REFERENCES devices (id),
  expires_ns      INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX challenges_by_expiry ON challenges (expires_ns);
CREATE INDEX challenges_by_device ON challenges (device_id, expires_ns);

-- Telemetry samples as the hub relayed them (the Telemetry record's JSON).
-- A relay retried with the very same sample is stored once: digest is the
-- SHA-256 of body.
CREATE TABLE samples (
  id              INTEGER PRIMARY KEY,
  device_id       TEXT    NOT NULL REFERENCES devices (id),
  sequence        INTEGER NOT NULL,
  received_ns     INTEGER NOT NULL,
  digest          BLOB    NOT NULL,
  body            TEXT    NOT NULL
);
CREATE UNIQUE INDEX samples_once ON samples (device_id, sequence, digest);
CREATE INDEX samples_by_device ON samples (device_id, id);

-- version 2

-- Retention: samples older than the kept age go first.
CREATE INDEX samples_by_received ON samples (received_ns);

-- The write that proves at start that the database takes writes.
CREATE TABLE start_checks (
  id              INTEGER PRIMARY KEY,
  checked_ns      INTEGER NOT NULL
);

-- version 3

-- The audit trail: one row per administrative change (a code made, a device
-- revoked), written in the change's own transaction. Rows are only ever
-- added: the triggers refuse every UPDATE and DELETE, whoever runs it.
CREATE TABLE audit_events (
  id              INTEGER PRIMARY KEY,
  at_ns           INTEGER NOT NULL,
  actor           TEXT    NOT NULL,       -- who: the OS user, and the sudo user
  source          TEXT    NOT NULL,       -- from where: "command line"
  action          TEXT    NOT NULL,       -- "code.create", "device.revoke"
  target          TEXT    NOT NULL,       -- a device id, or a code's digest prefix
  detail          TEXT    NOT NULL        -- a code's site and expiry (JSON); else {}
);
CREATE INDEX audit_events_by_time ON audit_events (at_ns);
CREATE TRIGGER audit_events_no_update BEFORE UPDATE ON audit_events
BEGIN
  SELECT RAISE(ABORT, 'audit_events is append-only');
END;
CREATE TRIGGER audit_events_no_delete BEFORE DELETE ON audit_events
BEGIN
  SELECT RAISE(ABORT, 'audit_events is append-only');
END;
