#!/usr/bin/env python3
"""The performance figures of cpchsim side by side in one run, each with its
target and whether it is met.

    bench/performance_table.py BUILD_DIR [--quick]

Runs cpchsim-bench (BUILD_DIR/bin) and bench/mpi_study.py and prints one
table:

  - the hold model on the kernel over the bare std::priority_queue loop at
    N = 10, 1,000 and 100,000 pending (interleaved, best of three each), and
    the kernel's instructions per event at N = 10;
  - the default scenario's ns per event over the bare loop's at N = 10, and
    its instructions per event;
  - saturated 64 and 256 sources ("Interarrival Time" 48) over the default,
    in ns per event (three rounds of these and the default, the fastest of
    each);
  - 1,024 sources at the default's total load ("Interarrival Time" 12,288
    each) over 1 source at 12 (interleaved, best of three);
  - a study's efficiency at 3 jobs against 1 (240 runs of 60 s);
  - a study under `mpirun -n 4` (3 workers) over the local runner with 3
    jobs, for 240 runs of 60 s and 1,000 runs of 1 s (the time spent running;
    mpirun's own start is shown apart);
  - the store's commits in runs/s (Coordinator/64: 20,000 runs from 64
    simulated workers into one store);
  - the default, 64 and 256 saturated, and 1,024 and 16,384 spread sources
    over the floor, cpch-floor (bench/floor_compare.py: a program written
    for this model alone, checked to do the same work).

Instructions are counted where the machine has a hardware counter; where it
has none the row says so (tools/instructions-per-event.py counts them under
callgrind). --quick runs every row on short runs (hold at N = 10 only, studies
of a few runs) to show that the table still runs: its figures are not the
ones the targets speak of. Figures only: nothing here fails on a missed
target.
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import floor_compare  # noqa: E402


def benchmarks(bench, pattern):
    """The benchmarks whose name matches `pattern`, by name (without the
    iterations and real-time suffixes)."""
    done = subprocess.run([bench, f"--benchmark_filter={pattern}", "--benchmark_format=json"],
                          capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"cpchsim-bench --benchmark_filter={pattern} failed ({done.returncode}):\n{done.stderr[-2000:]}")
    found = {}
    for row in json.loads(done.stdout)["benchmarks"]:
        found[row["name"].split("/iterations:")[0]] = row
    return found


def mpi_over_local(cpchsim, runs, duration):
    """(mpi/local, mpirun's start in s, whether the stores agree) of
    bench/mpi_study.py at mpirun -n 4."""
    done = subprocess.run([sys.executable, str(HERE / "mpi_study.py"), cpchsim, "--runs", str(runs),
                           "--duration", str(duration), "--ranks", "4"], capture_output=True, text=True)
    if done.returncode != 0:
        return None
    for line in done.stdout.splitlines():
        words = line.split()
        if words and words[0] == "4":
            return float(words[4]), float(words[5]), "RESULTS DIFFER" not in line
    return None


class Table:
    def __init__(self):
        self.rows = []

    def add(self, what, value, target, met, note=""):
        self.rows.append((what, value, target, met, note))

    def ratio(self, what, value, limit, at_most=True, note=""):
        if value is None:
            self.add(what, "-", f"{'<=' if at_most else '>='} {limit:g}", "-", note or "not measured")
            return
        met = value <= limit if at_most else value >= limit
        self.add(what, f"{value:.2f}", f"{'<=' if at_most else '>='} {limit:g}", "yes" if met else "no", note)

    def print(self):
        widths = [max(len(str(row[i])) for row in self.rows + [self.header()]) for i in range(4)]
        for row in [self.header()] + self.rows:
            cells = [str(row[0]).ljust(widths[0])] + [str(row[i]).rjust(widths[i]) for i in (1, 2, 3)]
            print("  ".join(cells) + (f"  {row[4]}" if row[4] else ""))

    @staticmethod
    def header():
        return ("", "measured", "target", "met", "")


def instructions(row, key):
    """A row's instructions per event; None without a counter."""
    return row.get(key) if row and key in row else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir")
    parser.add_argument("--quick", action="store_true", help="short runs, to show that the table runs")
    args = parser.parse_args()
    bin_dir = pathlib.Path(args.build_dir, "bin").resolve()
    bench = str(bin_dir / "cpchsim-bench")
    cpchsim = str(bin_dir / "cpchsim")
    quick = args.quick

    hold_n = [10] if quick else [10, 1000, 100000]
    hold = benchmarks(bench, "^HoldModel/(" + "|".join(map(str, hold_n)) + ")/")
    default_name = "DefaultScenario/60" if quick else "DefaultScenario/3600"
    saturated = ["SaturatedScenario/64/2", "SaturatedScenario/256/1"] if quick else [
        "SaturatedScenario/64/60", "SaturatedScenario/256/10"]
    spread_name = "SpreadLoad/1024/20" if quick else "SpreadLoad/1024/600"
    # Three rounds of the default and saturated scenarios, the fastest of each
    # kept: other work on the machine then slows each of them less.
    scenarios = {}
    for _ in range(3):
        for name, row in benchmarks(bench, "^(" + "|".join([default_name] + saturated) + ")/").items():
            if name not in scenarios or row["ns_per_event"] < scenarios[name]["ns_per_event"]:
                scenarios[name] = row
    scenarios.update(benchmarks(bench, f"^{spread_name}/"))
    efficiency_name = "StudyEfficiency/2/3" if quick else "StudyEfficiency/60/24"
    study = benchmarks(bench, f"^{efficiency_name}/")
    coordinator = benchmarks(bench, "^Coordinator/64/")
    mpi_long = mpi_over_local(cpchsim, 30, 2) if quick else mpi_over_local(cpchsim, 240, 60)
    mpi_short = mpi_over_local(cpchsim, 50, 0.2) if quick else mpi_over_local(cpchsim, 1000, 1)

    table = Table()
    no_counter = "no instruction counter on this machine (tools/instructions-per-event.py counts them)"
    for n in hold_n:
        row = hold.get(f"HoldModel/{n}")
        table.ratio(f"hold model, kernel / bare at N = {n}", row and row["kernel_over_bare"], 1.0)
    hold_10 = hold.get("HoldModel/10")
    kernel_instructions = instructions(hold_10, "kernel_instructions_per_event")
    if kernel_instructions is None:
        table.add("hold instructions per event at N = 10", "-", "< 380", "-", no_counter)
    else:
        table.add("hold instructions per event at N = 10", f"{kernel_instructions:.0f}", "< 380",
                  "yes" if kernel_instructions < 380 else "no",
                  f"bare {instructions(hold_10, 'bare_instructions_per_event'):.0f}")

    default = scenarios.get(default_name)
    bare_10 = hold_10 and hold_10["bare_ns_per_event"]
    table.ratio("default scenario, ns/event over bare at N = 10",
                default and bare_10 and default["ns_per_event"] / bare_10, 1.25,
                note=f"{default['ns_per_event']:.1f} ns/event" if default else "")
    default_instructions = instructions(default, "instructions_per_event")
    if default_instructions is None:
        table.add("default scenario, instructions per event", "-", "< 650", "-", no_counter)
    else:
        table.add("default scenario, instructions per event", f"{default_instructions:.0f}", "< 650",
                  "yes" if default_instructions < 650 else "no")
    for name, sources, limit in zip(saturated, (64, 256), (1.5, 2.0)):
        row = scenarios.get(name)
        table.ratio(f"saturated {sources} sources over the default", row and default and
                    row["ns_per_event"] / default["ns_per_event"], limit,
                    note=f"{row['ns_per_event']:.1f} ns/event" if row else "")
    spread = scenarios.get(spread_name)
    spread_note = ""
    if spread and "instructions_N_over_1" in spread:
        spread_note = f"instructions {spread['instructions_N_over_1']:.2f}x"
    table.ratio("1024 sources at the default's total load over 1", spread and spread["N_over_1"], 1.5,
                note=spread_note)

    efficiency = study.get(efficiency_name)
    table.ratio(f"study of {'30 runs of 2 s' if quick else '240 runs of 60 s'}: efficiency at 3 jobs",
                efficiency and efficiency["efficiency_3"], 0.95, at_most=False)
    for label, figures, limit in ((f"{'30 runs of 2 s' if quick else '240 runs of 60 s'}: mpirun -n 4 over local",
                                   mpi_long, 0.95),
                                  (f"{'50 runs of 0.2 s' if quick else '1000 runs of 1 s'}: mpirun -n 4 over local",
                                   mpi_short, 0.9)):
        if figures is None:
            table.ratio(label, None, limit, at_most=False, note="mpirun failed or is not there")
        else:
            ratio, launch, same = figures
            table.ratio(label, ratio, limit, at_most=False,
                        note=f"mpirun's start {launch:.2f} s apart" + ("" if same else "; RESULTS DIFFER"))
    commits = coordinator.get("Coordinator/64")
    if commits:
        rate = commits["runs_per_s"]
        table.add("store commits (runs/s)", f"{rate:.0f}", ">= 20000", "yes" if rate >= 20000 else "no",
                  f"commit thread {commits['commit_us_per_run']:.1f} us/run, "
                  f"{commits['store_bytes_per_run']:.0f} bytes/run")
    for label, ratio, note in floor_compare.compare(args.build_dir, quick, seeds=3 if quick else 10):
        table.ratio(f"{label} over the floor", ratio, 1.5, note=note)
    if quick:
        print("--quick: short runs; these figures are not the ones the targets speak of")
    table.print()


if __name__ == "__main__":
    main()
