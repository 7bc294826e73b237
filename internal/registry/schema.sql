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

-- version 4

-- Fleet data: what the samples say about the fleet, derived from each sample
-- in the transaction that stores it, or later by the background job for
-- samples stored without it (see ARCHITECTURE.md, "Fleet data").

-- A sample's own figures. placed_ns is the instant the sample counts at (its
-- own time, or the receive time when its clock was off); NULL means the
-- sample has not been derived yet. Absent values are NULL, never zero.
ALTER TABLE samples ADD COLUMN placed_ns INTEGER;
ALTER TABLE samples ADD COLUMN skewed INTEGER;         -- 1: placed by receive time
ALTER TABLE samples ADD COLUMN miners INTEGER;         -- miners reported
ALTER TABLE samples ADD COLUMN available INTEGER;      -- of them available
ALTER TABLE samples ADD COLUMN errors INTEGER;         -- of them with a read error
ALTER TABLE samples ADD COLUMN hashrate_th REAL;       -- total, TH/s
ALTER TABLE samples ADD COLUMN power_w REAL;           -- total, W
ALTER TABLE samples ADD COLUMN temp_max REAL;          -- hottest miner
ALTER TABLE samples ADD COLUMN temp_mean REAL;
-- The background job's queue: samples not yet derived, oldest first.
CREATE INDEX samples_underived ON samples (id) WHERE placed_ns IS NULL;

-- Devices by site.
CREATE INDEX devices_by_site ON devices (site_id, id);

-- Per device: its newest sample, by placed time.
CREATE TABLE device_fleet (
  device_id        TEXT    PRIMARY KEY REFERENCES devices (id),
  last_sample_id   INTEGER NOT NULL,
  last_sample_ns   INTEGER NOT NULL,       -- placed time of that sample
  last_received_ns INTEGER NOT NULL,       -- newest receive time of any sample
  skewed_samples   INTEGER NOT NULL        -- samples placed by receive time
) WITHOUT ROWID;

-- Per miner: its latest reading. A miner is known within its device by
-- miner_key (see fleet.h). reading_ns and the sample are those of the
-- reading; hashrate_avg is the time-weighted moving average of its hash rate
-- over about a day, its own "normal".
CREATE TABLE miners (
  device_id        TEXT    NOT NULL REFERENCES devices (id),
  miner_key        TEXT    NOT NULL,
  miner_id         TEXT    NOT NULL,
  address          TEXT    NOT NULL,
  model            TEXT    NOT NULL,
  firmware         TEXT    NOT NULL,
  serial           TEXT    NOT NULL,
  mac              TEXT    NOT NULL,
  serial_conflict  INTEGER NOT NULL,
  available        INTEGER NOT NULL,
  error            TEXT    NOT NULL,
  hashrate_th      REAL,
  power_w          REAL,
  temperature      REAL,
  uptime_s         INTEGER,
  sample_id        INTEGER NOT NULL,
  reading_ns       INTEGER NOT NULL,
  first_seen_ns    INTEGER NOT NULL,
  last_seen_ns     INTEGER NOT NULL,
  hashrate_avg     REAL,
  PRIMARY KEY (device_id, miner_key)
) WITHOUT ROWID;

-- Rollups for charts, per device and per site, by step (60: a minute, 3600:
-- an hour) and the bucket's first instant. A device's row holds min, max,
-- sum and count over its samples in the bucket (mean = sum / count) of the
-- sample's total hash rate, total power, hottest temperature and available
-- miners. A site's row holds, for hash rate, power and available miners, the
-- totals over its devices of each device's minimum, mean and maximum in the
-- bucket (low, total, high), and for temperature min, max, sum and count
-- over all its samples.
CREATE TABLE device_rollups (
  device_id        TEXT    NOT NULL,
  step_s           INTEGER NOT NULL,
  bucket_ns        INTEGER NOT NULL,
  samples          INTEGER NOT NULL,
  hashrate_min     REAL, hashrate_max REAL, hashrate_sum REAL, hashrate_n INTEGER NOT NULL,
  power_min        REAL, power_max    REAL, power_sum    REAL, power_n    INTEGER NOT NULL,
  temp_min         REAL, temp_max     REAL, temp_sum     REAL, temp_n     INTEGER NOT NULL,
  available_min    REAL, available_max REAL, available_sum REAL,
  PRIMARY KEY (device_id, step_s, bucket_ns)
) WITHOUT ROWID;
CREATE INDEX device_rollups_by_age ON device_rollups (step_s, bucket_ns);

CREATE TABLE site_rollups (
  site_id          TEXT    NOT NULL,
  step_s           INTEGER NOT NULL,
  bucket_ns        INTEGER NOT NULL,
  samples          INTEGER NOT NULL,
  devices          INTEGER NOT NULL,       -- devices with a sample in the bucket
  hashrate_low     REAL NOT NULL, hashrate_total  REAL NOT NULL, hashrate_high  REAL NOT NULL,
  power_low        REAL NOT NULL, power_total     REAL NOT NULL, power_high     REAL NOT NULL,
  available_low    REAL NOT NULL, available_total REAL NOT NULL, available_high REAL NOT NULL,
  temp_min         REAL, temp_max REAL, temp_sum REAL, temp_n INTEGER NOT NULL,
  PRIMARY KEY (site_id, step_s, bucket_ns)
) WITHOUT ROWID;
CREATE INDEX site_rollups_by_age ON site_rollups (step_s, bucket_ns);

-- version 5

-- Incidents: a condition of a device (miner_key '') or of one of its miners
-- that held for the confirmation period, from when it was first seen until
-- it ended. kind is offline, down, hot, degraded or serial_conflict.
CREATE TABLE incidents (
  id               INTEGER PRIMARY KEY,
  device_id        TEXT    NOT NULL REFERENCES devices (id),
  miner_key        TEXT    NOT NULL,
  kind             TEXT    NOT NULL,
  site_id          TEXT    NOT NULL,
  opened_ns        INTEGER NOT NULL,       -- when the condition was first seen
  resolved_ns      INTEGER                 -- when it ended; NULL while open
);
-- One open incident per subject and kind, whichever process sees it first.
CREATE UNIQUE INDEX incidents_open ON incidents (device_id, miner_key, kind)
  WHERE resolved_ns IS NULL;
CREATE INDEX incidents_by_time ON incidents (opened_ns);

-- Conditions seen now, confirmed or not: since_ns is when a registry process
-- first saw each one. A row goes when its condition ends.
CREATE TABLE incident_conditions (
  device_id        TEXT    NOT NULL,
  miner_key        TEXT    NOT NULL,
  kind             TEXT    NOT NULL,
  since_ns         INTEGER NOT NULL,
  PRIMARY KEY (device_id, miner_key, kind)
) WITHOUT ROWID;

-- version 6

-- The people who administer the fleet over the admin API. A password is
-- kept only as its Argon2id hash (a PHC string that carries its own salt and
-- parameters). An operator limited to sites (operator_sites) or to one
-- enterprise (enterprise_id, else '') sees and changes only those devices.
CREATE TABLE operators (
  name            TEXT    PRIMARY KEY,
  role            TEXT    NOT NULL CHECK (role IN ('admin', 'viewer')),
  enterprise_id   TEXT NOT NULL,  -- '' unless limited to an enterprise
  password_hash   TEXT    NOT NULL,
  created_ns      INTEGER NOT NULL,
  password_ns     INTEGER NOT NULL        -- when the password was last set
);
CREATE TABLE operator_sites (
  operator        TEXT    NOT NULL REFERENCES operators (name) ON DELETE CASCADE,
  site_id         TEXT    NOT NULL,
  PRIMARY KEY (operator, site_id)
);

-- API tokens for scripts. Only the SHA-256 digest of a token is kept: the
-- token itself is shown once, when it is made.
CREATE TABLE operator_tokens (
  digest          BLOB    PRIMARY KEY,
  operator        TEXT    NOT NULL REFERENCES operators (name) ON DELETE CASCADE,
  created_ns      INTEGER NOT NULL,
  expires_ns      INTEGER NOT NULL
);
CREATE INDEX operator_tokens_by_operator ON operator_tokens (operator);

-- version 7

-- Incident notifications on their way to the webhook (serve
-- -incident-webhook): a row is added in the transaction that opens or
-- resolves its incident and deleted once the receiver has taken it. body is
-- the exact JSON sent, so that every attempt carries the same bytes and the
-- same delivery id. A sender owns a row until claimed_until_ns; due_ns is
-- the earliest next attempt.
CREATE TABLE incident_outbox (
  id               INTEGER PRIMARY KEY,
  delivery_id      TEXT    NOT NULL UNIQUE,
  body             TEXT    NOT NULL,
  created_ns       INTEGER NOT NULL,
  attempts         INTEGER NOT NULL DEFAULT 0,
  due_ns           INTEGER NOT NULL,
  claimed_until_ns INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX incident_outbox_due ON incident_outbox (due_ns);

-- version 8

-- Operators' login sessions on the admin API, shared by every registry
-- process on the database. Only the SHA-256 digest of a session id is kept:
-- the id itself lives in the operator's cookie. A session ends when idle for
-- idle_ns since used_ns, or at expires_ns whatever its use.
CREATE TABLE operator_sessions (
  digest          BLOB   PRIMARY KEY,
  operator        TEXT NOT NULL REFERENCES operators (name) ON DELETE CASCADE,
  created_ns      INTEGER NOT NULL,
  used_ns         INTEGER NOT NULL,
  idle_ns         INTEGER NOT NULL,
  expires_ns      INTEGER NOT NULL
);
CREATE INDEX operator_sessions_by_operator ON operator_sessions (operator);

-- version 9

-- A device's miners at the cost of one small row per sample (see
-- miner_states.h): the miners of its newest sample are that sample's body,
-- and this row holds what the body cannot say, each one's moving average of
-- hash rate, in the sample's order. keys_digest tells whether the next
-- sample has the same miners; vanished holds when the device's other miners
-- were last seen (for counting them down until they are gone). The miners
-- table takes every miner whole when the miners change and every ten
-- minutes (folded_ns: the last time).
CREATE TABLE device_miners (
  device_id        TEXT    PRIMARY KEY REFERENCES devices (id),
  sample_id        INTEGER NOT NULL,       -- the newest sample
  placed_ns        INTEGER NOT NULL,       -- its placed time
  folded_ns        INTEGER NOT NULL,
  keys_digest      INTEGER NOT NULL,
  averages         BLOB    NOT NULL,       -- 8 bytes a miner, after a version byte
  vanished         BLOB    NOT NULL        -- 8 bytes a miner, after a version byte
) WITHOUT ROWID;

-- The newest sample's figures, so that pages never read the samples, and
-- the device's miners by their first condition (status.h) as of that
-- sample, counted with the thresholds named beside them; a reader with
-- other thresholds, or a row without counts (NULL), counts from the miners
-- themselves.
ALTER TABLE device_fleet ADD COLUMN hashrate_th REAL;
ALTER TABLE device_fleet ADD COLUMN power_w REAL;
ALTER TABLE device_fleet ADD COLUMN temp_max REAL;
ALTER TABLE device_fleet ADD COLUMN counted_offline_ns INTEGER;
ALTER TABLE device_fleet ADD COLUMN counted_hot_at REAL;
ALTER TABLE device_fleet ADD COLUMN counted_degraded_below REAL;
ALTER TABLE device_fleet ADD COLUMN miners_kept INTEGER;      -- not gone
ALTER TABLE device_fleet ADD COLUMN miners_down INTEGER;
ALTER TABLE device_fleet ADD COLUMN miners_conflict INTEGER;  -- serial_conflict
ALTER TABLE device_fleet ADD COLUMN miners_hot INTEGER;
ALTER TABLE device_fleet ADD COLUMN miners_degraded INTEGER;
UPDATE device_fleet SET hashrate_th = s.hashrate_th, power_w = s.power_w, temp_max = s.temp_max
  FROM samples s WHERE s.id = device_fleet.last_sample_id;

-- The fleet's rollups, the sum of the sites' (site_rollups' columns but the
-- site), kept beside them so that a fleet chart reads one row per bucket.
CREATE TABLE fleet_rollups (
  step_s           INTEGER NOT NULL,
  bucket_ns        INTEGER NOT NULL,
  samples          INTEGER NOT NULL,
  devices          INTEGER NOT NULL,
  hashrate_low     REAL NOT NULL, hashrate_total  REAL NOT NULL, hashrate_high  REAL NOT NULL,
  power_low        REAL NOT NULL, power_total     REAL NOT NULL, power_high     REAL NOT NULL,
  available_low    REAL NOT NULL, available_total REAL NOT NULL, available_high REAL NOT NULL,
  temp_min         REAL, temp_max REAL, temp_sum REAL, temp_n INTEGER NOT NULL,
  PRIMARY KEY (step_s, bucket_ns)
) WITHOUT ROWID;
INSERT INTO fleet_rollups
  SELECT step_s, bucket_ns, SUM(samples), SUM(devices), SUM(hashrate_low), SUM(hashrate_total),
         SUM(hashrate_high), SUM(power_low), SUM(power_total), SUM(power_high),
         SUM(available_low), SUM(available_total), SUM(available_high), MIN(temp_min),
         MAX(temp_max), SUM(temp_sum), SUM(temp_n)
  FROM site_rollups GROUP BY step_s, bucket_ns;
