-- The study store: one SQLite file per study.
--
-- Version 4 (PRAGMA user_version = 4; version 1 had no run.record_checksum,
-- version 2 gave runs ids in commit order and had no point.position,
-- study.labels, student_t95 or point_measures, version 3 had no
-- study.study_checksum and its run checksums left out the command line;
-- store.cpp brings older stores to version 4). The coordinating process is
-- the only writer; while it writes the file is in WAL mode, and it leaves it
-- in rollback mode (one file, readable anywhere) when it is done. Every
-- finished run is committed in one transaction with all its rows, so a run
-- is in the store whole or not at all.
--
-- A run is identified by its point and its replication; run.id is
-- point_id * 1000000 + replication, the same whatever order the runs ended in.
-- Values that are not a number (NaN) are stored as NULL (SQLite keeps no NaN);
-- infinities are stored as REAL infinities.

PRAGMA user_version = 4;

-- The study: one row. base_description is the scenario with the varied keys
-- taken out, as canonical JSON; a later run of the study must give the same.
CREATE TABLE study (
    id               INTEGER PRIMARY KEY CHECK (id = 1),
    study_file       TEXT NOT NULL,     -- as given on the first run
    scenario_text    TEXT NOT NULL,     -- the study file's text on the first run
    scenario_hash    TEXT NOT NULL,     -- hex FNV-1a 64 of base_description
    base_description TEXT NOT NULL,
    seed             INTEGER NOT NULL,  -- the study's seed
    replications     INTEGER NOT NULL,  -- fixed count, or the precision minimum
    precision        TEXT,              -- JSON of [study.precision]; NULL when none
    created          TEXT NOT NULL,     -- ISO 8601 UTC
    labels           TEXT,
    study_checksum   TEXT
);
-- labels: JSON list, per varied key its legend ("{} sources"), as the study
-- file last gave them; NULL: the defaults. study_checksum: hex FNV-1a 64 of
-- this row, the varied keys, the points and their values (store.cpp,
-- study_checksum).

-- The running coordinator's PID and host, for the message that refuses a
-- second one; words only (the lock is a flock on the store file itself).
CREATE TABLE coordinator (
    id   INTEGER PRIMARY KEY CHECK (id = 1),
    pid  INTEGER NOT NULL,
    host TEXT NOT NULL
);

-- The varied keys in the order written ("src.Interarrival Time", "run.duration").
CREATE TABLE varied_key (
    position INTEGER PRIMARY KEY,       -- 0, 1, ...
    key      TEXT NOT NULL UNIQUE
);

-- One row per point; point_key is canonical JSON of its values, keyed by the
-- varied keys. Points keep their id when values are added later; position
-- is the point's place in the study file as last run (0, 1, ...), NULL for
-- a point the file no longer has (its runs are kept). Summaries follow it.
CREATE TABLE point (
    id        INTEGER PRIMARY KEY,
    point_key TEXT NOT NULL UNIQUE,
    position  INTEGER
);

-- The value of each varied key at each point: INTEGER, REAL or TEXT
-- (run.tie_order); value_text is its shortest round-trip form.
CREATE TABLE point_value (
    point_id   INTEGER NOT NULL REFERENCES point(id),
    position   INTEGER NOT NULL REFERENCES varied_key(position),
    value      ANY,
    value_text TEXT NOT NULL,
    PRIMARY KEY (point_id, position)
);

-- One row per stored run.
CREATE TABLE run (
    id              INTEGER PRIMARY KEY,  -- point_id * 1000000 + replication
    point_id        INTEGER NOT NULL REFERENCES point(id),
    replication     INTEGER NOT NULL,   -- 0, 1, ...
    seed            INTEGER NOT NULL,   -- the run's seed, derived from the study's
    status          TEXT NOT NULL,      -- completed, event_limit, model_errors (reached its end
                                        -- with model errors: flagged), ended_by_model, error,
                                        -- crashed, timed_out, setup_failed
    ended           TEXT NOT NULL,      -- how it ended, in words
    end_reason      TEXT NOT NULL,      -- the reason lines, joined by newlines
    sim_time        REAL,               -- simulated seconds reached
    duration        REAL,               -- simulated seconds asked for (0 = none)
    events          INTEGER,
    wall_seconds    REAL,
    warnings        INTEGER,
    model_errors    INTEGER,
    fingerprint     TEXT,               -- hex, 16 digits; equal means the same run
    audit_ok        INTEGER,            -- 1 generated = success + lost + queued at every
                                        -- queue, 0 broken, NULL no queue or no results
    audit_note      TEXT NOT NULL,      -- what broke it, empty when fine
    command_line    TEXT NOT NULL,      -- a `cpchsim run` that reproduces the run
    host            TEXT NOT NULL,
    started         TEXT NOT NULL,      -- ISO 8601 UTC
    finished        TEXT NOT NULL,
    cpchsim_version TEXT NOT NULL,
    git_commit      TEXT NOT NULL,
    compiler        TEXT NOT NULL,
    module_path     TEXT NOT NULL,      -- model modules used, newline separated
    module_hash     TEXT NOT NULL,      -- hex FNV-1a 64 of each module's bytes, same order
    record_checksum TEXT,               -- hex FNV-1a 64 of the run's identity, status, audit_ok,
                                        -- model_errors, fingerprint, scalars, measures and
                                        -- command line; NULL is damage (version 1 had none)
    UNIQUE (point_id, replication)
);

-- Every end-of-run scalar of every process, in the order written (seq).
CREATE TABLE scalar (
    run_id  INTEGER NOT NULL REFERENCES run(id) ON DELETE CASCADE,
    seq     INTEGER NOT NULL,
    process TEXT NOT NULL,
    model   TEXT NOT NULL,
    name    TEXT NOT NULL,
    value   REAL,                       -- NULL: not a number
    PRIMARY KEY (run_id, seq)
);

-- Derived random-access measures of the run (see the README): "offered load G",
-- "throughput S", "loss ratio", "mean access delay (slots)".
CREATE TABLE measure (
    run_id INTEGER NOT NULL REFERENCES run(id) ON DELETE CASCADE,
    name   TEXT NOT NULL,
    value  REAL,
    PRIMARY KEY (run_id, name)
);

-- The summary of every statistic of every process (rate = sum / sim_time).
CREATE TABLE statistic (
    run_id  INTEGER NOT NULL REFERENCES run(id) ON DELETE CASCADE,
    seq     INTEGER NOT NULL,
    process TEXT NOT NULL,
    model   TEXT NOT NULL,
    name    TEXT NOT NULL,
    count   INTEGER NOT NULL,
    sum     REAL,
    min     REAL,
    max     REAL,
    rate    REAL,
    PRIMARY KEY (run_id, seq)
);

-- The messages of the run (warnings, model errors, a crashed worker's output).
CREATE TABLE message (
    run_id  INTEGER NOT NULL REFERENCES run(id) ON DELETE CASCADE,
    seq     INTEGER NOT NULL,
    time    REAL,
    event   INTEGER,
    process TEXT NOT NULL,
    kind    TEXT NOT NULL,
    text    TEXT NOT NULL,
    PRIMARY KEY (run_id, seq)
);

-- The two-sided 95 % Student t quantile by degrees of freedom, for the
-- half-widths of the point_measures view (SQL has no t distribution). Filled
-- up to the replications the study asks for; larger counts use the last row.
CREATE TABLE student_t95 (
    dof INTEGER PRIMARY KEY,
    t   REAL NOT NULL
);

-- What each run's commit writes is kept small: runs are found by the
-- UNIQUE (point_id, replication) alone, and there is no index on scalar
-- names (a scan of the scalars is quick at the sizes of a study).

-- Tidy rows without the varied keys as columns (they are in point_value).
-- The store also makes, from the varied keys, the views run_wide,
-- scalar_wide, measure_wide and statistic_wide: the same rows with one
-- column per varied key, named as written in the study file; and
-- point_measures: one row per point in the study file's order (position),
-- its keys, n (sound runs) and each derived measure's mean and 95 %
-- half-width over the point's sound runs (G, G_half_width, S, ...), the
-- table of `cpchsim results --measures`.
CREATE VIEW scalar_long AS
    SELECT r.id AS run, r.point_id AS point, r.replication, r.seed, r.status,
           s.process, s.model, s.name AS scalar, s.value
    FROM run r JOIN scalar s ON s.run_id = r.id;

CREATE VIEW measure_long AS
    SELECT r.id AS run, r.point_id AS point, r.replication, r.seed, r.status,
           m.name AS measure, m.value
    FROM run r JOIN measure m ON m.run_id = r.id;

CREATE VIEW statistic_long AS
    SELECT r.id AS run, r.point_id AS point, r.replication, r.seed, r.status,
           t.process, t.model, t.name AS statistic, t.count, t.sum, t.min, t.max, t.rate
    FROM run r JOIN statistic t ON t.run_id = r.id;
