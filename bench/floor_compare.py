#!/usr/bin/env python3
"""cpchsim against the floor: the same scenarios run by cpchsim and by
cpch-floor (bench/floor/), a program written for the default source and queue
alone, over several seeds.

    bench/floor_compare.py BUILD_DIR [--quick] [--seeds N]

For each scenario it prints whether the two do the same work (mean event
counts within 0.5 %, and each of the queue's scalars within its 99 %
interval: the difference of the two means inside 2.9 standard errors of
that difference, Welch; with 10 seeds and five scalars a chance alarm comes
about once in 20 scenarios) and how much longer cpchsim takes per run than the floor
(the median over seeds of the run's own wall time, start-up left out on both
sides) with each one's ns per event. Figures only: nothing here fails.
bench/performance_table.py prints these rows with the others.
"""
import argparse
import json
import math
import pathlib
import statistics
import subprocess
import sys
import tempfile

SCENARIO = """[run]
duration = {duration}

[[process]]
name = "src"
model = "umts_source"
count = {sources}
{start}
[process.attributes]
"Interarrival Time" = {interarrival}

[[process]]
name = "queue"
model = "umts_queue_cpch"
"""

SLOT = 0.000577

# (label, sources, "Interarrival Time", duration, starts spread over one mean interarrival)
SCENARIOS = [
    ("default scenario", 1, 12, 60.0, False),
    ("64 saturated sources", 64, 48, 10.0, False),
    ("256 saturated sources", 256, 48, 2.0, False),
    ("1,024 spread sources", 1024, 12288, 60.0, True),
    ("16,384 spread sources", 16384, 196608, 240.0, True),
]
QUICK = {"default scenario": 10.0, "64 saturated sources": 2.0, "256 saturated sources": 0.5,
         "1,024 spread sources": 10.0, "16,384 spread sources": 130.0}
# The queue's scalars and the floor's names for them.
SCALARS = [("Packets generated", "generated"), ("Packets success", "success"), ("Packets lost", "lost"),
           ("Mean waiting slot / Packet", "mean_waiting_slots"),
           ("Mean preambule number / Packet", "mean_preambles")]


def run_cpchsim(cpchsim, scenario, seed, out):
    """The run's figures, or its error message when it did not run."""
    done = subprocess.run([cpchsim, "run", str(scenario), "--seed", str(seed), "--out", str(out), "--quiet"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        return done.stderr.strip().splitlines()[-1] if done.stderr.strip() else f"status {done.returncode}"
    data = json.loads((out / "run.json").read_text())
    queue = next(p for p in data["processes"] if p["model"] == "umts_queue_cpch")
    scalars = {s["name"]: s["value"] for s in queue["scalars"]}
    return {"events": data["events"], "wall": data["wall_seconds"],
            **{floor: scalars[name] for name, floor in SCALARS}}


def run_floor(floor, sources, interarrival, duration, spread, seed):
    done = subprocess.run([floor, "--sources", str(sources), "--interarrival", str(interarrival), "--duration",
                           str(duration), "--spread", str(spread), "--seed", str(seed)],
                          check=True, capture_output=True, text=True)
    data = json.loads(done.stdout)
    data["wall"] = data["wall_seconds"]
    return data


def agree(a, b):
    """Whether two samples' means agree within 2.9 standard errors (Welch)."""
    se = math.sqrt(statistics.variance(a) / len(a) + statistics.variance(b) / len(b))
    difference = statistics.mean(a) - statistics.mean(b)
    return abs(difference) <= 2.9 * se if se > 0 else difference == 0


def compare(build_dir, quick=False, seeds=10):
    """One row per scenario: (label, cpchsim over floor, note)."""
    bin_dir = pathlib.Path(build_dir, "bin").resolve()
    cpchsim, floor = str(bin_dir / "cpchsim"), str(bin_dir / "cpch-floor")
    rows = []
    with tempfile.TemporaryDirectory(prefix="floor-") as tmp:
        root = pathlib.Path(tmp)
        for number, (label, sources, interarrival, duration, spread) in enumerate(SCENARIOS):
            duration = QUICK[label] if quick else duration
            spread_seconds = interarrival * SLOT if spread else 0.0
            start = f'start = "uniform(0, {spread_seconds:.9g})"\n' if spread else ""
            scenario = root / "scenario.toml"
            scenario.write_text(SCENARIO.format(duration=duration, sources=sources, start=start,
                                                interarrival=interarrival))
            ours, theirs = [], []
            for seed in range(1, seeds + 1):
                ours.append(run_cpchsim(cpchsim, scenario, seed, root / f"out{number}_{seed}"))
                if isinstance(ours[-1], str):
                    break
                theirs.append(run_floor(floor, sources, interarrival, duration, spread_seconds, seed))
            if isinstance(ours[-1], str):
                rows.append((label, None, f"cpchsim did not run it: {ours[-1]}"))
                continue
            events = statistics.mean(r["events"] for r in ours) / statistics.mean(r["events"] for r in theirs)
            differ = [name for name, key in SCALARS
                      if not agree([r[key] for r in ours], [r[key] for r in theirs])]
            ratio = statistics.median(r["wall"] for r in ours) / statistics.median(r["wall"] for r in theirs)
            ns = [1e9 * statistics.median(r["wall"] / r["events"] for r in side) for side in (ours, theirs)]
            same = "same work" if abs(events - 1) <= 0.005 and not differ else (
                f"events x{events:.4f}" + (f"; differ: {', '.join(differ)}" if differ else ""))
            rows.append((label, ratio, f"{ns[0]:.1f} against {ns[1]:.1f} ns/event; {same}"))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir")
    parser.add_argument("--quick", action="store_true", help="short runs, to show that it runs")
    parser.add_argument("--seeds", type=int, default=10)
    args = parser.parse_args()
    for label, ratio, note in compare(args.build_dir, args.quick, args.seeds):
        print(f"{label:<24} cpchsim / floor {'-' if ratio is None else f'{ratio:.2f}':>6}  {note}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
