-- A store of schema version 3, as the cpchsim before version 4 made it from
-- store_version_3.toml (sqlite3 .dump; module paths shortened).
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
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
    labels           TEXT               -- JSON list, per varied key its legend ("{} sources"), as
                                        -- the study file last gave them; NULL: the defaults
);
INSERT INTO study VALUES(1,'s.toml',replace('[run]\nduration = 0.05\n\n[[process]]\nname = "src"\nmodel = "umts_source"\n\n[[process]]\nname = "queue"\nmodel = "umts_queue_cpch"\n\n[study]\nseed = 2\nreplications = 2\n[study.vary]\n"src.Interarrival Time" = [24, 48]\n','\n',char(10)),'a6a0b8f1b6ec4d4f','{"connection":[],"process":{"queue":{"attributes":{},"count":null,"model":"umts_queue_cpch"},"src":{"attributes":{},"count":null,"model":"umts_source"}},"run":{"data_dirs":["."],"duration":0.05,"event_limit":0,"model_dirs":[],"tie_order":"fifo"},"study_seed":2}',2,2,NULL,'2027-01-04T06:09:58.431Z','["Interarrival Time = {}"]');
CREATE TABLE varied_key (
    position INTEGER PRIMARY KEY,       -- 0, 1, ...
    key      TEXT NOT NULL UNIQUE
);
INSERT INTO varied_key VALUES(0,'src.Interarrival Time');
CREATE TABLE point (
    id        INTEGER PRIMARY KEY,
    point_key TEXT NOT NULL UNIQUE,
    position  INTEGER
);
INSERT INTO point VALUES(1,'{"src.Interarrival Time":24}',0);
INSERT INTO point VALUES(2,'{"src.Interarrival Time":48}',1);
CREATE TABLE point_value (
    point_id   INTEGER NOT NULL REFERENCES point(id),
    position   INTEGER NOT NULL REFERENCES varied_key(position),
    value      ANY,
    value_text TEXT NOT NULL,
    PRIMARY KEY (point_id, position)
);
INSERT INTO point_value VALUES(1,0,24,'24');
INSERT INTO point_value VALUES(2,0,48,'48');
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
                                        -- model_errors, fingerprint, scalars and measures;
                                        -- NULL for runs stored by version 1
    UNIQUE (point_id, replication)
);
INSERT INTO run VALUES(1000000,1,0,5452762862878174055,'completed','completed: reached the duration','',0.050000000000000002775,0.050000000000000002775,98,7.7035999999999999008e-05,0,0,'467a15c4853b6c6c',1,'','cpchsim run s.toml --seed 5452762862878174055 --set ''src.Interarrival Time=24''','vm','2027-01-04T06:09:58.433Z','2027-01-04T06:09:58.434Z','0.1.0','unknown','gcc 12.2.0','cpchsim/models/libumts_cpch.so','d3cfff0d9c0b2870','d088225ef344de5f');
INSERT INTO run VALUES(1000001,1,1,6909686245660430113,'completed','completed: reached the duration','',0.050000000000000002775,0.050000000000000002775,99,7.5823999999999997737e-05,0,0,'ac1988bd72003821',1,'','cpchsim run s.toml --seed 6909686245660430113 --set ''src.Interarrival Time=24''','vm','2027-01-04T06:09:58.434Z','2027-01-04T06:09:58.435Z','0.1.0','unknown','gcc 12.2.0','cpchsim/models/libumts_cpch.so','d3cfff0d9c0b2870','3b4be11cb42823ab');
INSERT INTO run VALUES(2000000,2,0,5452762862878174055,'completed','completed: reached the duration','',0.050000000000000002775,0.050000000000000002775,91,7.1526999999999994663e-05,0,0,'c60495a82852d6cc',1,'','cpchsim run s.toml --seed 5452762862878174055 --set ''src.Interarrival Time=48''','vm','2027-01-04T06:09:58.434Z','2027-01-04T06:09:58.434Z','0.1.0','unknown','gcc 12.2.0','cpchsim/models/libumts_cpch.so','d3cfff0d9c0b2870','a4858d291fec7b3f');
INSERT INTO run VALUES(2000001,2,1,6909686245660430113,'completed','completed: reached the duration','',0.050000000000000002775,0.050000000000000002775,91,6.4987999999999995098e-05,0,0,'006734da48765d09',1,'','cpchsim run s.toml --seed 6909686245660430113 --set ''src.Interarrival Time=48''','vm','2027-01-04T06:09:58.434Z','2027-01-04T06:09:58.434Z','0.1.0','unknown','gcc 12.2.0','cpchsim/models/libumts_cpch.so','d3cfff0d9c0b2870','478697ef77e2bbbb');
CREATE TABLE scalar (
    run_id  INTEGER NOT NULL REFERENCES run(id) ON DELETE CASCADE,
    seq     INTEGER NOT NULL,
    process TEXT NOT NULL,
    model   TEXT NOT NULL,
    name    TEXT NOT NULL,
    value   REAL,                       -- NULL: not a number
    PRIMARY KEY (run_id, seq)
);
INSERT INTO scalar VALUES(1000000,0,'src','umts_source','Packets/slot',0.057700000000000001287);
INSERT INTO scalar VALUES(1000000,1,'src','umts_source','inter_mean',24.0);
INSERT INTO scalar VALUES(1000000,2,'src','umts_source','lambda',0.041666666666666664353);
INSERT INTO scalar VALUES(1000000,3,'queue','umts_queue_cpch','% Packets received/generated',100.0);
INSERT INTO scalar VALUES(1000000,4,'queue','umts_queue_cpch','Mean waiting slot / Packet',17.000000000000003552);
INSERT INTO scalar VALUES(1000000,5,'queue','umts_queue_cpch','Waiting time cumul',0.049045000000000005258);
INSERT INTO scalar VALUES(1000000,6,'queue','umts_queue_cpch','Packets generated',5.0);
INSERT INTO scalar VALUES(1000000,7,'queue','umts_queue_cpch','Packets success',5.0);
INSERT INTO scalar VALUES(1000000,8,'queue','umts_queue_cpch','Packets lost',0.0);
INSERT INTO scalar VALUES(1000000,9,'queue','umts_queue_cpch','Packets queued',0.0);
INSERT INTO scalar VALUES(1000000,10,'queue','umts_queue_cpch','Mean preambule number / Packet',1.6000000000000000888);
INSERT INTO scalar VALUES(1000001,0,'src','umts_source','Packets/slot',0.057700000000000001287);
INSERT INTO scalar VALUES(1000001,1,'src','umts_source','inter_mean',24.0);
INSERT INTO scalar VALUES(1000001,2,'src','umts_source','lambda',0.041666666666666664353);
INSERT INTO scalar VALUES(1000001,3,'queue','umts_queue_cpch','% Packets received/generated',40.0);
INSERT INTO scalar VALUES(1000001,4,'queue','umts_queue_cpch','Mean waiting slot / Packet',17.000000000000003552);
INSERT INTO scalar VALUES(1000001,5,'queue','umts_queue_cpch','Waiting time cumul',0.01961800000000000696);
INSERT INTO scalar VALUES(1000001,6,'queue','umts_queue_cpch','Packets generated',5.0);
INSERT INTO scalar VALUES(1000001,7,'queue','umts_queue_cpch','Packets success',2.0);
INSERT INTO scalar VALUES(1000001,8,'queue','umts_queue_cpch','Packets lost',2.0);
INSERT INTO scalar VALUES(1000001,9,'queue','umts_queue_cpch','Packets queued',0.0);
INSERT INTO scalar VALUES(1000001,10,'queue','umts_queue_cpch','Mean preambule number / Packet',1.5);
INSERT INTO scalar VALUES(2000000,0,'src','umts_source','Packets/slot',0.01153999999999999991);
INSERT INTO scalar VALUES(2000000,1,'src','umts_source','inter_mean',48.0);
INSERT INTO scalar VALUES(2000000,2,'src','umts_source','lambda',0.020833333333333332176);
INSERT INTO scalar VALUES(2000000,3,'queue','umts_queue_cpch','% Packets received/generated',100.0);
INSERT INTO scalar VALUES(2000000,4,'queue','umts_queue_cpch','Mean waiting slot / Packet',12.000000000000005329);
INSERT INTO scalar VALUES(2000000,5,'queue','umts_queue_cpch','Waiting time cumul',0.0069240000000000030688);
INSERT INTO scalar VALUES(2000000,6,'queue','umts_queue_cpch','Packets generated',1.0);
INSERT INTO scalar VALUES(2000000,7,'queue','umts_queue_cpch','Packets success',1.0);
INSERT INTO scalar VALUES(2000000,8,'queue','umts_queue_cpch','Packets lost',0.0);
INSERT INTO scalar VALUES(2000000,9,'queue','umts_queue_cpch','Packets queued',0.0);
INSERT INTO scalar VALUES(2000000,10,'queue','umts_queue_cpch','Mean preambule number / Packet',1.0);
INSERT INTO scalar VALUES(2000001,0,'src','umts_source','Packets/slot',0.01153999999999999991);
INSERT INTO scalar VALUES(2000001,1,'src','umts_source','inter_mean',48.0);
INSERT INTO scalar VALUES(2000001,2,'src','umts_source','lambda',0.020833333333333332176);
INSERT INTO scalar VALUES(2000001,3,'queue','umts_queue_cpch','% Packets received/generated',100.0);
INSERT INTO scalar VALUES(2000001,4,'queue','umts_queue_cpch','Mean waiting slot / Packet',14.000000000000001776);
INSERT INTO scalar VALUES(2000001,5,'queue','umts_queue_cpch','Waiting time cumul',0.0080780000000000018456);
INSERT INTO scalar VALUES(2000001,6,'queue','umts_queue_cpch','Packets generated',1.0);
INSERT INTO scalar VALUES(2000001,7,'queue','umts_queue_cpch','Packets success',1.0);
INSERT INTO scalar VALUES(2000001,8,'queue','umts_queue_cpch','Packets lost',0.0);
INSERT INTO scalar VALUES(2000001,9,'queue','umts_queue_cpch','Packets queued',0.0);
INSERT INTO scalar VALUES(2000001,10,'queue','umts_queue_cpch','Mean preambule number / Packet',1.0);
CREATE TABLE measure (
    run_id INTEGER NOT NULL REFERENCES run(id) ON DELETE CASCADE,
    name   TEXT NOT NULL,
    value  REAL,
    PRIMARY KEY (run_id, name)
);
INSERT INTO measure VALUES(1000000,'offered load G',0.057700000000000001287);
INSERT INTO measure VALUES(1000000,'throughput S',0.057700000000000001287);
INSERT INTO measure VALUES(1000000,'loss ratio',0.0);
INSERT INTO measure VALUES(1000000,'mean access delay (slots)',17.000000000000003552);
INSERT INTO measure VALUES(1000001,'offered load G',0.057700000000000001287);
INSERT INTO measure VALUES(1000001,'throughput S',0.023079999999999999821);
INSERT INTO measure VALUES(1000001,'loss ratio',0.4000000000000000222);
INSERT INTO measure VALUES(1000001,'mean access delay (slots)',17.000000000000003552);
INSERT INTO measure VALUES(2000000,'offered load G',0.01153999999999999991);
INSERT INTO measure VALUES(2000000,'throughput S',0.01153999999999999991);
INSERT INTO measure VALUES(2000000,'loss ratio',0.0);
INSERT INTO measure VALUES(2000000,'mean access delay (slots)',12.000000000000005329);
INSERT INTO measure VALUES(2000001,'offered load G',0.01153999999999999991);
INSERT INTO measure VALUES(2000001,'throughput S',0.01153999999999999991);
INSERT INTO measure VALUES(2000001,'loss ratio',0.0);
INSERT INTO measure VALUES(2000001,'mean access delay (slots)',14.000000000000001776);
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
INSERT INTO statistic VALUES(1000000,0,'src','umts_source','Generator.Traffic Sent (packets/sec)',5,5.0,1.0,1.0,100.0);
INSERT INTO statistic VALUES(1000000,1,'src','umts_source','Generator.Packet Interarrival Time (secs)',3,3.0,1.0,1.0,60.0);
INSERT INTO statistic VALUES(1000000,2,'queue','umts_queue_cpch','Queue.Nbresent',0,0.0,0.0,0.0,0.0);
INSERT INTO statistic VALUES(1000001,0,'src','umts_source','Generator.Traffic Sent (packets/sec)',5,5.0,1.0,1.0,100.0);
INSERT INTO statistic VALUES(1000001,1,'src','umts_source','Generator.Packet Interarrival Time (secs)',3,3.0,1.0,1.0,60.0);
INSERT INTO statistic VALUES(1000001,2,'queue','umts_queue_cpch','Queue.Nbresent',0,0.0,0.0,0.0,0.0);
INSERT INTO statistic VALUES(2000000,0,'src','umts_source','Generator.Traffic Sent (packets/sec)',1,1.0,1.0,1.0,20.0);
INSERT INTO statistic VALUES(2000000,1,'src','umts_source','Generator.Packet Interarrival Time (secs)',1,1.0,1.0,1.0,20.0);
INSERT INTO statistic VALUES(2000000,2,'queue','umts_queue_cpch','Queue.Nbresent',0,0.0,0.0,0.0,0.0);
INSERT INTO statistic VALUES(2000001,0,'src','umts_source','Generator.Traffic Sent (packets/sec)',1,1.0,1.0,1.0,20.0);
INSERT INTO statistic VALUES(2000001,1,'src','umts_source','Generator.Packet Interarrival Time (secs)',1,1.0,1.0,1.0,20.0);
INSERT INTO statistic VALUES(2000001,2,'queue','umts_queue_cpch','Queue.Nbresent',0,0.0,0.0,0.0,0.0);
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
CREATE TABLE student_t95 (
    dof INTEGER PRIMARY KEY,
    t   REAL NOT NULL
);
INSERT INTO student_t95 VALUES(1,12.706204736174640856);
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
CREATE VIEW run_wide AS SELECT r.id AS run, r.replication, r.seed, r.status, (SELECT value FROM point_value v WHERE v.point_id = r.point_id AND v.position = 0) AS "src.Interarrival Time", r.audit_ok, r.ended, r.sim_time, r.events, r.wall_seconds, r.command_line FROM run r;
CREATE VIEW scalar_wide AS SELECT r.id AS run, r.replication, r.seed, r.status, (SELECT value FROM point_value v WHERE v.point_id = r.point_id AND v.position = 0) AS "src.Interarrival Time", s.process, s.name AS scalar, s.value FROM run r JOIN scalar s ON s.run_id = r.id;
CREATE VIEW measure_wide AS SELECT r.id AS run, r.replication, r.seed, r.status, (SELECT value FROM point_value v WHERE v.point_id = r.point_id AND v.position = 0) AS "src.Interarrival Time", m.name AS measure, m.value FROM run r JOIN measure m ON m.run_id = r.id;
CREATE VIEW statistic_wide AS SELECT r.id AS run, r.replication, r.seed, r.status, (SELECT value FROM point_value v WHERE v.point_id = r.point_id AND v.position = 0) AS "src.Interarrival Time", t.process, t.name AS statistic, t.count, t.sum, t.min, t.max, t.rate FROM run r JOIN statistic t ON t.run_id = r.id;
CREATE VIEW point_measures AS
WITH sound AS (SELECT id, point_id FROM run WHERE status IN ('completed', 'event_limit') AND (audit_ok IS NULL OR audit_ok <> 0)),
values_ AS (SELECT s.point_id, m.name, m.value FROM sound s JOIN measure m ON m.run_id = s.id
            WHERE m.value IS NOT NULL),
means AS (SELECT point_id, name, count(*) AS n, avg(value) AS mean FROM values_ GROUP BY point_id, name),
spread AS (SELECT a.point_id, a.name, a.mean,
  CASE WHEN a.n >= 2 THEN (SELECT t FROM student_t95 WHERE dof <= a.n - 1 ORDER BY dof DESC LIMIT 1)
    * sqrt(sum((v.value - a.mean) * (v.value - a.mean)) / (a.n - 1) / a.n) END AS half_width
  FROM means a JOIN values_ v ON v.point_id = a.point_id AND v.name = a.name
  GROUP BY a.point_id, a.name)
SELECT p.id AS point, p.position, (SELECT value FROM point_value v WHERE v.point_id = p.id AND v.position = 0) AS "src.Interarrival Time",
  (SELECT count(*) FROM sound s WHERE s.point_id = p.id) AS n,
  (SELECT mean FROM spread WHERE point_id = p.id AND name = 'offered load G') AS "G",
  (SELECT half_width FROM spread WHERE point_id = p.id AND name = 'offered load G') AS "G_half_width",
  (SELECT mean FROM spread WHERE point_id = p.id AND name = 'throughput S') AS "S",
  (SELECT half_width FROM spread WHERE point_id = p.id AND name = 'throughput S') AS "S_half_width",
  (SELECT mean FROM spread WHERE point_id = p.id AND name = 'loss ratio') AS "loss_ratio",
  (SELECT half_width FROM spread WHERE point_id = p.id AND name = 'loss ratio') AS "loss_ratio_half_width",
  (SELECT mean FROM spread WHERE point_id = p.id AND name = 'mean access delay (slots)') AS "delay_slots",
  (SELECT half_width FROM spread WHERE point_id = p.id AND name = 'mean access delay (slots)') AS "delay_slots_half_width"
FROM point p ORDER BY p.position IS NULL, p.position, p.id;
COMMIT;
PRAGMA user_version = 3;
