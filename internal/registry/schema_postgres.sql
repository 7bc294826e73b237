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

-- version 3

-- The audit trail: one row per administrative change (a code made, a device
-- revoked), written in the change's own transaction. Rows are only ever
-- added: the triggers refuse every UPDATE, DELETE and TRUNCATE, whoever runs
-- it.
CREATE TABLE audit_events (
  id              BIGINT  GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  at_ns           BIGINT  NOT NULL,
  actor           TEXT    NOT NULL,       -- who: the OS user, and the sudo user
  source          TEXT    NOT NULL,       -- from where: "command line"
  action          TEXT    NOT NULL,       -- "code.create", "device.revoke"
  target          TEXT    NOT NULL,       -- a device id, or a code's digest prefix
  detail          TEXT    NOT NULL        -- a code's site and expiry (JSON); else {}
);
CREATE INDEX audit_events_by_time ON audit_events (at_ns);
CREATE FUNCTION audit_events_append_only() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  RAISE EXCEPTION 'audit_events is append-only';
END
$$;
CREATE TRIGGER audit_events_no_change BEFORE UPDATE OR DELETE ON audit_events
  FOR EACH ROW EXECUTE FUNCTION audit_events_append_only();
CREATE TRIGGER audit_events_no_truncate BEFORE TRUNCATE ON audit_events
  FOR EACH STATEMENT EXECUTE FUNCTION audit_events_append_only();

-- version 4

-- Fleet data: what the samples say about the fleet, derived from each sample
-- in the transaction that stores it, or later by the background job for
-- samples stored without it (see ARCHITECTURE.md, "Fleet data").

-- A sample's own figures. placed_ns is the instant the sample counts at (its
-- own time, or the receive time when its clock was off); NULL means the
-- sample has not been derived yet. Absent values are NULL, never zero.
ALTER TABLE samples ADD COLUMN placed_ns BIGINT;
ALTER TABLE samples ADD COLUMN skewed BIGINT;         -- 1: placed by receive time
ALTER TABLE samples ADD COLUMN miners BIGINT;         -- miners reported
ALTER TABLE samples ADD COLUMN available BIGINT;      -- of them available
ALTER TABLE samples ADD COLUMN errors BIGINT;         -- of them with a read error
ALTER TABLE samples ADD COLUMN hashrate_th DOUBLE PRECISION;       -- total, TH/s
ALTER TABLE samples ADD COLUMN power_w DOUBLE PRECISION;           -- total, W
ALTER TABLE samples ADD COLUMN temp_max DOUBLE PRECISION;          -- hottest miner
ALTER TABLE samples ADD COLUMN temp_mean DOUBLE PRECISION;
-- The background job's queue: samples not yet derived, oldest first.
CREATE INDEX samples_underived ON samples (id) WHERE placed_ns IS NULL;

-- Devices by site.
CREATE INDEX devices_by_site ON devices (site_id, id);

-- Per device: its newest sample, by placed time. This table and miners have
-- their rows rewritten by every sample: half-empty pages let PostgreSQL
-- update them in place (no new index entry per update).
CREATE TABLE device_fleet (
  device_id        TEXT COLLATE "C" PRIMARY KEY REFERENCES devices (id),
  last_sample_id   BIGINT NOT NULL,
  last_sample_ns   BIGINT NOT NULL,       -- placed time of that sample
  last_received_ns BIGINT NOT NULL,       -- newest receive time of any sample
  skewed_samples   BIGINT NOT NULL        -- samples placed by receive time
) WITH (fillfactor = 50);

-- Per miner: its latest reading. A miner is known within its device by
-- miner_key (see fleet.h). reading_ns and the sample are those of the
-- reading; hashrate_avg is the time-weighted moving average of its hash rate
-- over about a day, its own "normal".
CREATE TABLE miners (
  device_id        TEXT COLLATE "C" NOT NULL REFERENCES devices (id),
  miner_key        TEXT COLLATE "C" NOT NULL,
  miner_id         TEXT    NOT NULL,
  address          TEXT    NOT NULL,
  model            TEXT    NOT NULL,
  firmware         TEXT    NOT NULL,
  serial           TEXT    NOT NULL,
  mac              TEXT    NOT NULL,
  serial_conflict  BIGINT NOT NULL,
  available        BIGINT NOT NULL,
  error            TEXT    NOT NULL,
  hashrate_th      DOUBLE PRECISION,
  power_w          DOUBLE PRECISION,
  temperature      DOUBLE PRECISION,
  uptime_s         BIGINT,
  sample_id        BIGINT NOT NULL,
  reading_ns       BIGINT NOT NULL,
  first_seen_ns    BIGINT NOT NULL,
  last_seen_ns     BIGINT NOT NULL,
  hashrate_avg     DOUBLE PRECISION,
  PRIMARY KEY (device_id, miner_key)
) WITH (fillfactor = 50);

-- Rollups for charts, per device and per site, by step (60: a minute, 3600:
-- an hour) and the bucket's first instant. A device's row holds min, max,
-- sum and count over its samples in the bucket (mean = sum / count) of the
-- sample's total hash rate, total power, hottest temperature and available
-- miners. A site's row holds, for hash rate, power and available miners, the
-- totals over its devices of each device's minimum, mean and maximum in the
-- bucket (low, total, high), and for temperature min, max, sum and count
-- over all its samples.
CREATE TABLE device_rollups (
  device_id        TEXT COLLATE "C" NOT NULL,
  step_s           BIGINT NOT NULL,
  bucket_ns        BIGINT NOT NULL,
  samples          BIGINT NOT NULL,
  hashrate_min     DOUBLE PRECISION, hashrate_max DOUBLE PRECISION, hashrate_sum DOUBLE PRECISION, hashrate_n BIGINT NOT NULL,
  power_min        DOUBLE PRECISION, power_max    DOUBLE PRECISION, power_sum    DOUBLE PRECISION, power_n    BIGINT NOT NULL,
  temp_min         DOUBLE PRECISION, temp_max     DOUBLE PRECISION, temp_sum     DOUBLE PRECISION, temp_n     BIGINT NOT NULL,
  available_min    DOUBLE PRECISION, available_max DOUBLE PRECISION, available_sum DOUBLE PRECISION,
  PRIMARY KEY (device_id, step_s, bucket_ns)
);
CREATE INDEX device_rollups_by_age ON device_rollups (step_s, bucket_ns);

CREATE TABLE site_rollups (
  site_id          TEXT COLLATE "C" NOT NULL,
  step_s           BIGINT NOT NULL,
  bucket_ns        BIGINT NOT NULL,
  samples          BIGINT NOT NULL,
  devices          BIGINT NOT NULL,       -- devices with a sample in the bucket
  hashrate_low     DOUBLE PRECISION NOT NULL, hashrate_total  DOUBLE PRECISION NOT NULL, hashrate_high  DOUBLE PRECISION NOT NULL,
  power_low        DOUBLE PRECISION NOT NULL, power_total     DOUBLE PRECISION NOT NULL, power_high     DOUBLE PRECISION NOT NULL,
  available_low    DOUBLE PRECISION NOT NULL, available_total DOUBLE PRECISION NOT NULL, available_high DOUBLE PRECISION NOT NULL,
  temp_min         DOUBLE PRECISION, temp_max DOUBLE PRECISION, temp_sum DOUBLE PRECISION, temp_n BIGINT NOT NULL,
  PRIMARY KEY (site_id, step_s, bucket_ns)
);
CREATE INDEX site_rollups_by_age ON site_rollups (step_s, bucket_ns);

-- version 5

-- Incidents: a condition of a device (miner_key '') or of one of its miners
-- that held for the confirmation period, from when it was first seen until
-- it ended. kind is offline, down, hot, degraded or serial_conflict.
CREATE TABLE incidents (
  id               BIGINT  GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  device_id        TEXT COLLATE "C" NOT NULL REFERENCES devices (id),
  miner_key        TEXT COLLATE "C" NOT NULL,
  kind             TEXT COLLATE "C" NOT NULL,
  site_id          TEXT COLLATE "C" NOT NULL,
  opened_ns        BIGINT  NOT NULL,       -- when the condition was first seen
  resolved_ns      BIGINT                  -- when it ended; NULL while open
);
-- One open incident per subject and kind, whichever process sees it first.
CREATE UNIQUE INDEX incidents_open ON incidents (device_id, miner_key, kind)
  WHERE resolved_ns IS NULL;
CREATE INDEX incidents_by_time ON incidents (opened_ns);

-- Conditions seen now, confirmed or not: since_ns is when a registry process
-- first saw each one. A row goes when its condition ends.
CREATE TABLE incident_conditions (
  device_id        TEXT COLLATE "C" NOT NULL,
  miner_key        TEXT COLLATE "C" NOT NULL,
  kind             TEXT COLLATE "C" NOT NULL,
  since_ns         BIGINT  NOT NULL,
  PRIMARY KEY (device_id, miner_key, kind)
);

-- version 6

-- The people who administer the fleet over the admin API. A password is
-- kept only as its Argon2id hash (a PHC string that carries its own salt and
-- parameters). An operator limited to sites (operator_sites) or to one
-- enterprise (enterprise_id, else '') sees and changes only those devices.
CREATE TABLE operators (
  name            TEXT COLLATE "C" PRIMARY KEY,
  role            TEXT    NOT NULL CHECK (role IN ('admin', 'viewer')),
  enterprise_id   TEXT COLLATE "C" NOT NULL,  -- '' unless limited to an enterprise
  password_hash   TEXT    NOT NULL,
  created_ns      BIGINT  NOT NULL,
  password_ns     BIGINT  NOT NULL        -- when the password was last set
);
CREATE TABLE operator_sites (
  operator        TEXT COLLATE "C" NOT NULL REFERENCES operators (name) ON DELETE CASCADE,
  site_id         TEXT COLLATE "C" NOT NULL,
  PRIMARY KEY (operator, site_id)
);

-- API tokens for scripts. Only the SHA-256 digest of a token is kept: the
-- token itself is shown once, when it is made.
CREATE TABLE operator_tokens (
  digest          BYTEA   PRIMARY KEY,
  operator        TEXT COLLATE "C" NOT NULL REFERENCES operators (name) ON DELETE CASCADE,
  created_ns      BIGINT  NOT NULL,
  expires_ns      BIGINT  NOT NULL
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
  id               BIGINT  GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  delivery_id      TEXT COLLATE "C" NOT NULL UNIQUE,
  body             TEXT    NOT NULL,
  created_ns       BIGINT  NOT NULL,
  attempts         BIGINT  NOT NULL DEFAULT 0,
  due_ns           BIGINT  NOT NULL,
  claimed_until_ns BIGINT  NOT NULL DEFAULT 0
);
CREATE INDEX incident_outbox_due ON incident_outbox (due_ns);

-- version 8

-- Operators' login sessions on the admin API, shared by every registry
-- process on the database. Only the SHA-256 digest of a session id is kept:
-- the id itself lives in the operator's cookie. A session ends when idle for
-- idle_ns since used_ns, or at expires_ns whatever its use.
CREATE TABLE operator_sessions (
  digest          BYTEA   PRIMARY KEY,
  operator        TEXT COLLATE "C" NOT NULL REFERENCES operators (name) ON DELETE CASCADE,
  created_ns      BIGINT NOT NULL,
  used_ns         BIGINT NOT NULL,
  idle_ns         BIGINT NOT NULL,
  expires_ns      BIGINT NOT NULL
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
  device_id        TEXT COLLATE "C" PRIMARY KEY REFERENCES devices (id),
  sample_id        BIGINT NOT NULL,       -- the newest sample
  placed_ns        BIGINT NOT NULL,       -- its placed time
  folded_ns        BIGINT NOT NULL,
  keys_digest      BIGINT NOT NULL,
  averages         BYTEA  NOT NULL,       -- 8 bytes a miner, after a version byte
  vanished         BYTEA  NOT NULL        -- 8 bytes a miner, after a version byte
) WITH (fillfactor = 50);

-- The newest sample's figures, so that pages never read the samples, and
-- the device's miners by their first condition (status.h) as of that
-- sample, counted with the thresholds named beside them; a reader with
-- other thresholds, or a row without counts (NULL), counts from the miners
-- themselves.
ALTER TABLE device_fleet ADD COLUMN hashrate_th DOUBLE PRECISION;
ALTER TABLE device_fleet ADD COLUMN power_w DOUBLE PRECISION;
ALTER TABLE device_fleet ADD COLUMN temp_max DOUBLE PRECISION;
ALTER TABLE device_fleet ADD COLUMN counted_offline_ns BIGINT;
ALTER TABLE device_fleet ADD COLUMN counted_hot_at DOUBLE PRECISION;
ALTER TABLE device_fleet ADD COLUMN counted_degraded_below DOUBLE PRECISION;
ALTER TABLE device_fleet ADD COLUMN miners_kept BIGINT;      -- not gone
ALTER TABLE device_fleet ADD COLUMN miners_down BIGINT;
ALTER TABLE device_fleet ADD COLUMN miners_conflict BIGINT;  -- serial_conflict
ALTER TABLE device_fleet ADD COLUMN miners_hot BIGINT;
ALTER TABLE device_fleet ADD COLUMN miners_degraded BIGINT;
UPDATE device_fleet SET hashrate_th = s.hashrate_th, power_w = s.power_w, temp_max = s.temp_max
  FROM samples s WHERE s.id = device_fleet.last_sample_id;

-- The fleet's rollups, the sum of the sites' (site_rollups' columns but the
-- site), kept beside them so that a fleet chart reads one row per bucket.
CREATE TABLE fleet_rollups (
  step_s           BIGINT NOT NULL,
  bucket_ns        BIGINT NOT NULL,
  samples          BIGINT NOT NULL,
  devices          BIGINT NOT NULL,
  hashrate_low     DOUBLE PRECISION NOT NULL, hashrate_total  DOUBLE PRECISION NOT NULL,
  hashrate_high    DOUBLE PRECISION NOT NULL,
  power_low        DOUBLE PRECISION NOT NULL, power_total     DOUBLE PRECISION NOT NULL,
  power_high       DOUBLE PRECISION NOT NULL,
  available_low    DOUBLE PRECISION NOT NULL, available_total DOUBLE PRECISION NOT NULL,
  available_high   DOUBLE PRECISION NOT NULL,
  temp_min         DOUBLE PRECISION, temp_max DOUBLE PRECISION, temp_sum DOUBLE PRECISION,
  temp_n           BIGINT NOT NULL,
  PRIMARY KEY (step_s, bucket_ns)
) WITH (fillfactor = 50);
INSERT INTO fleet_rollups
  SELECT step_s, bucket_ns, SUM(samples), SUM(devices), SUM(hashrate_low), SUM(hashrate_total),
         SUM(hashrate_high), SUM(power_low), SUM(power_total), SUM(power_high),
         SUM(available_low), SUM(available_total), SUM(available_high), MIN(temp_min),
         MAX(temp_max), SUM(temp_sum), SUM(temp_n)
  FROM site_rollups GROUP BY step_s, bucket_ns;
