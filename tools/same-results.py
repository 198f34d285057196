#!/usr/bin/env python3
"""Checks that two builds of cpchsim give the same results, bit for bit.

    tools/same-results.py BASE_CPCHSIM NEW_CPCHSIM [--quick] [--tie-orders]
                          [--contest-orders] [--new-set PROCESS.ATTRIBUTE=VALUE ...]
                          [--without-fingerprint]

Runs a table of scenarios (one to 1,024 sources, light to saturated load, with
and without collision resolution), seeds and output options with both
commands and compares every result file byte for byte: scalars.csv,
statistics.csv, vectors.csv, trace.txt, and the event count, end and packet
report, fingerprint and messages of run.json, the packet record and the
animation records. Timings and wall-clock fields are left out. With
--tie-orders, some cases also run under the last-in-first-out and random tie
orders (both builds must know --tie-order), and with --contest-orders some
under the queue's other contest orders. --new-set passes a --set to the
new build only (an attribute the base build did not have, at the value that
reproduces the base's behaviour); --without-fingerprint leaves the fingerprint
out (across a change of what it hashes). Exits 0 when everything is the same,
1 with the first differences otherwise.
"""
import argparse
import json
import pathlib
import subprocess
import sys
import tempfile

SCENARIO = """[run]
duration = {duration}
seed = 1
event_limit = {event_limit}

[[process]]
name = "src"
model = "umts_source"
count = {count}

[process.attributes]
"Interarrival Time" = {interarrival}

[[process]]
name = "queue"
model = "umts_queue_cpch"

[process.attributes]
waiting_time = {waiting}
max_retrans_time = {retrans}
cpch_flag = {flag}
"""

# (name, count, interarrival, waiting, retrans, flag, duration, event_limit)
CASES = [
    ("one_light", 1, 48, 2.0, 10, 1, 60.0, 0),
    ("one_default", 1, 12, 2.0, 10, 1, 60.0, 0),
    ("one_heavy", 1, 2, 2.0, 10, 1, 20.0, 0),
    ("one_no_cr", 1, 12, 2.0, 10, 0, 60.0, 0),
    ("four", 4, 48, 2.0, 10, 1, 60.0, 0),
    ("four_short_wait", 4, 24, 0.5, 3, 1, 30.0, 0),
    ("sixteen", 16, 48, 2.0, 10, 1, 30.0, 0),
    ("sixteen_no_cr", 16, 24, 1.0, 20, 0, 20.0, 0),
    ("saturated_64", 64, 48, 2.0, 10, 1, 10.0, 0),
    ("saturated_256", 256, 48, 2.0, 10, 1, 2.0, 0),
    # Many sources at the default's total load: process storage at scale.
    ("many_1024", 1024, 12288, 2.0, 10, 1, 20.0, 0),
    # Long enough that the event limit ends the run (without a duration the
    # sources stop at once, which is a model error).
    ("event_limit", 4, 6, 2.0, 10, 1, 3600.0, 20000),
]
SEEDS = [1, 2, 12345]
# Cases that are also run with the whole trace and vectors (kept short).
TRACED = {"one_default": 2.0, "four": 2.0, "saturated_64": 0.5}
# Cases that are also run with the packet record and the animation records.
RECORDED = {"one_default": 2.0, "saturated_64": 0.5}
# Cases that --tie-orders also runs under the other tie orders.
TIE_ORDERED = {"one_default", "four", "sixteen", "saturated_64", "event_limit"}
# Cases also run under the queue's other contest orders (both builds must
# know contest_order); "arrival" under lifo too, where the tie order counts.
CONTEST_ORDERED = {"one_heavy", "sixteen", "saturated_64"}
CONTEST_ORDERS = [("arrival", []), ("arrival_lifo", ["--tie-order", "lifo"]), ("oldest_first", []),
                  ("newest_first", [])]

RUN_JSON_KEYS = ["events", "seed", "end", "packets", "simulated_time", "processes", "fingerprint", "messages",
                 "model_errors", "warnings"]
RESULT_FILES = ["scalars.csv", "statistics.csv", "vectors.csv", "trace.txt", "packets.tsv", "animation.tsv",
                "run.json"]


def run(cpchsim, scenario, seed, out, extra):
    cmd = [cpchsim, "run", str(scenario), "--seed", str(seed), "--out", str(out), "--quiet"] + extra
    done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return done.returncode, done.stderr


def comparable_run_json(path, keys, new_attributes):
    data = json.loads(path.read_text())
    # An attribute set only on the new side is not a result.
    for process in data.get("processes", []):
        for name in new_attributes:
            process.get("attributes", {}).pop(name, None)
    return {k: data.get(k) for k in keys}


def compare_dirs(a, b, keys, new_attributes):
    differences = []
    for name in RESULT_FILES:
        pa, pb = a / name, b / name
        if not pa.exists() and not pb.exists():
            continue
        if not pa.exists() or not pb.exists():
            differences.append(f"{name}: only in {'new' if pb.exists() else 'base'}")
        elif name == "run.json":
            if comparable_run_json(pa, keys, new_attributes) != comparable_run_json(pb, keys, new_attributes):
                differences.append("run.json: events, end, packet report, fingerprint or messages differ")
        elif pa.read_bytes() != pb.read_bytes():
            differences.append(f"{name}: contents differ")
    return differences


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("base")
    parser.add_argument("new")
    parser.add_argument("--quick", action="store_true", help="first seed only")
    parser.add_argument("--tie-orders", action="store_true", help="also the lifo and random tie orders")
    parser.add_argument("--contest-orders", action="store_true",
                        help="also the queue's other contest orders (both builds must know them)")
    parser.add_argument("--new-set", action="append", default=[], metavar="PROCESS.ATTRIBUTE=VALUE",
                        help="a --set for the new build only (repeatable)")
    parser.add_argument("--without-fingerprint", action="store_true", help="leave the fingerprint out")
    args = parser.parse_args()
    keys = [k for k in RUN_JSON_KEYS if not (args.without_fingerprint and k == "fingerprint")]
    new_sets = [word for setting in args.new_set for word in ("--set", setting)]
    new_attributes = {setting.split("=", 1)[0].split(".", 1)[-1] for setting in args.new_set}
    seeds = SEEDS[:1] if args.quick else SEEDS
    failures = 0
    checked = 0
    with tempfile.TemporaryDirectory(prefix="same-results-") as tmp:
        root = pathlib.Path(tmp)
        for name, count, ia, wait, retrans, flag, duration, limit in CASES:
            variants = [("plain", duration, [])]
            if name in TRACED:
                variants.append(("traced", TRACED[name], ["--trace", "--vectors"]))
            if name in RECORDED:
                variants.append(("recorded", RECORDED[name], ["--packets", "--animate"]))
            if args.tie_orders and name in TIE_ORDERED:
                variants += [(order, duration, ["--tie-order", order]) for order in ("lifo", "random")]
            if args.contest_orders and name in CONTEST_ORDERED:
                variants += [(f"contest_{label}", duration,
                              ["--set", f"queue.contest_order={label.split('_lifo')[0]}"] + extra)
                             for label, extra in CONTEST_ORDERS]
            for variant, dur, extra in variants:
                scenario = root / f"{name}_{variant}.toml"
                scenario.write_text(SCENARIO.format(count=count, interarrival=ia, waiting=wait, retrans=retrans,
                                                    flag=flag, duration=dur, event_limit=limit))
                for seed in seeds:
                    label = f"{name}/{variant}/seed {seed}"
                    outs = []
                    for side, cpchsim in (("base", args.base), ("new", args.new)):
                        out = root / f"{name}_{variant}_{seed}_{side}"
                        status, err = run(cpchsim, scenario, seed, out, extra + (new_sets if side == "new" else []))
                        outs.append((out, status, err))
                    (a, sa, ea), (b, sb, eb) = outs
                    checked += 1
                    problems = []
                    if sa != sb:
                        problems.append(f"exit status {sa} against {sb}: {eb.strip()[:200]}")
                    problems += compare_dirs(a, b, keys, new_attributes)
                    if problems:
                        failures += 1
                        print(f"DIFFERENT {label}: " + "; ".join(problems))
                    else:
                        print(f"same      {label}")
    print(f"{checked - failures} of {checked} runs the same")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
