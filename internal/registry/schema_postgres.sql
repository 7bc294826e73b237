-- The registry's database on PostgreSQL: the same tables, rules and
-- migrations as schema.sql, in PostgreSQL's types. Each "-- version N" line
-- opens the migration that takes a database from version N-1 to version N.
-- The table registry_schema records the last migration a database has had;
-- at start the program applies, in one transaction, every migration above
-- it. Migrations are only ever appended: one that has been released is never
-- edited, and a change to the tables goes into both files.
--
-- Instants are Unix nanoseconds in UTC (BIGINT). Identifiers compare and
-- sort by their bytes (COLLATE "C"), whatever the database's locale.

-- version 1

-- One-time enrollment codes. Only the SHA-256 digest of a code is kept.
CREATE TABLE enrollment_codes (
  digest          BYTEA   PRIMARY KEY,    -- SHA-256 of the code, 32 bytes
  site_id         TEXT    NOT NULL,
  site_name       TEXT    NOT NULL,
  enterprise_id   TEXT    NOT NULL,
  enterprise_name TEXT    NOT NULL,
  created_ns      BIGINT  NOT NULL,
  expires_ns      BIGINT  NOT NULL,       -- void from this instant on
  used_ns         BIGINT,                 -- NULL until an enrollment uses it
  used_by         TEXT,                   -- request_id of that enrollment
  device_id       TEXT COLLATE "C"        -- the device it created
);
CREATE INDEX enrollment_codes_by_expiry ON enrollment_codes (expires_ns);

-- Enrolled devices. Devices are never deleted, only revoked, so an address
-- once given is never given again.
CREATE TABLE devices (
  id              TEXT COLLATE "C" PRIMARY KEY,
  name            TEXT    NOT NULL,
  site_id         TEXT    NOT NULL,
  site_name       TEXT    NOT NULL,
  enterprise_id   TEXT    NOT NULL,
  enterprise_name TEXT    NOT NULL,
  public_key      TEXT    NOT NULL,
  awg_public_key  TEXT    NOT NULL,
  pool            BIGINT  NOT NULL,       -- index of the pool holding address
  address_num     BIGINT  NOT NULL UNIQUE,-- address as a 32-bit number
  address         TEXT    NOT NULL,
  exchange        TEXT    NOT NULL,
  revoked_ns      BIGINT,                 -- NULL while the device is active
  request_id      TEXT    NOT NULL,       -- the enrollment request, for retries
  code_digest     BYTEA   NOT NULL,       -- the code it enrolled with
  enrolled_ns     BIGINT  NOT NULL
);

-- Challenges issued by the hub and not yet consumed.
CREATE TABLE challenges (
  nonce           TEXT COLLATE "C" PRIMARY KEY,
  purpose         TEXT    NOT NULL,
  device_id       TEXT COLLATE "C" NOT NULL REFERENCES devices (id),
  expires_ns      BIGINT  NOT NULL
);
CREATE INDEX challenges_by_expiry ON challenges (expires_ns);
CREATE INDEX challenges_by_device ON challenges (device_id, expires_ns);

-- Telemetry samples as the hub relayed them (the Telemetry record's JSON).
-- A relay retried with the very same sample is stored once: digest is the
-- SHA-256 of body.
CREATE TABLE samples (
  id              BIGINT  GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  device_id       TEXT COLLATE "C" NOT NULL REFERENCES devices (id),
  sequence        BIGINT  NOT NULL,
  received_ns     BIGINT  NOT NULL,
  digest          BYTEA   NOT NULL,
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
  checked_ns      BIGINT  NOT NULL
);
