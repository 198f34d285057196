#!/usr/bin/env python3
"""Instructions per event of a scenario, start-up left out, measured with callgrind.

    tools/instructions-per-event.py CPCHSIM SCENARIO [--short S] [--long S] [--top N]

Runs the scenario twice under valgrind --tool=callgrind, for S_short and
S_long simulated seconds (the scenario's duration replaced), and divides the
difference in instructions by the difference in events: what the run costs
per event once loading, set-up and the end of the run are subtracted. With
--top, also the N functions whose cost per event is highest, and with --base
another build's figures beside them, function by function. For machines
without an instruction counter, where cpchsim-bench prints -1.
"""
import argparse
import json
import pathlib
import re
import subprocess
import sys
import tempfile

DURATION = re.compile(r"^duration\s*=.*$", re.MULTILINE)
COST_LINE = re.compile(r"^\s*([\d,]+)\s+\([^)]*\)\s+(.*?)\s*(\[.*\])?$")


def run_once(cpchsim, scenario_text, duration, root, label):
    scenario = root / f"{label}_{duration}.toml"
    scenario.write_text(DURATION.sub(f"duration = {duration}", scenario_text, count=1))
    profile = root / f"{label}_{duration}.callgrind"
    out = root / f"{label}_{duration}_out"
    done = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={profile}", cpchsim, "run",
                           str(scenario), "--out", str(out), "--quiet"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit(f"{cpchsim} run {scenario} under callgrind exited {done.returncode}: {done.stderr[-400:]}")
    events = json.loads((out / "run.json").read_text())["events"]
    return events, costs_by_function(profile)


def costs_by_function(profile):
    listing = subprocess.run(["callgrind_annotate", "--threshold=100", str(profile)], capture_output=True,
                             text=True, check=True).stdout
    costs = {}
    for line in listing.splitlines():
        match = COST_LINE.match(line)
        if match:
            name = match.group(2)
            costs[name] = costs.get(name, 0) + int(match.group(1).replace(",", ""))
    return costs


def per_event(cpchsim, scenario_text, short, long, root, label):
    short_events, short_costs = run_once(cpchsim, scenario_text, short, root, label)
    long_events, long_costs = run_once(cpchsim, scenario_text, long, root, label)
    events = long_events - short_events
    if events <= 0:
        sys.exit(f"the longer run took no more events than the shorter ({long_events} against {short_events})")
    names = set(short_costs) | set(long_costs)
    by_function = {n: (long_costs.get(n, 0) - short_costs.get(n, 0)) / events for n in names}
    total = by_function.pop("PROGRAM TOTALS", 0.0)
    return total, events, by_function


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("cpchsim")
    parser.add_argument("scenario", type=pathlib.Path)
    parser.add_argument("--short", type=float, default=5.0, help="simulated seconds of the shorter run")
    parser.add_argument("--long", type=float, default=25.0, help="simulated seconds of the longer run")
    parser.add_argument("--top", type=int, default=0, help="list the N costliest functions per event")
    parser.add_argument("--base", help="another cpchsim whose figures go beside these")
    args = parser.parse_args()
    if not args.short < args.long:
        sys.exit(f"--short ({args.short}) must be less than --long ({args.long})")
    text = args.scenario.read_text()
    if not DURATION.search(text):
        sys.exit(f"{args.scenario}: no 'duration = ...' line to replace")
    with tempfile.TemporaryDirectory(prefix="ipe-") as tmp:
        root = pathlib.Path(tmp)
        total, events, functions = per_event(args.cpchsim, text, args.short, args.long, root, "new")
        base = per_event(args.base, text, args.short, args.long, root, "base") if args.base else None
    if base:
        print(f"instructions per event: {total:.1f} (base {base[0]:.1f}, {total - base[0]:+.1f}) over {events} events")
    else:
        print(f"instructions per event: {total:.1f} over {events} events")
    if args.top:
        base_functions = base[2] if base else {}
        names = set(functions) | set(base_functions)
        key = (lambda n: -abs(functions.get(n, 0) - base_functions.get(n, 0))) if base else (lambda n: -functions[n])
        for name in sorted(names, key=key)[:args.top]:
            line = f"{functions.get(name, 0.0):9.1f}"
            if base:
                line += f" {base_functions.get(name, 0.0):9.1f} {functions.get(name, 0.0) - base_functions.get(name, 0.0):+8.1f}"
            print(f"{line}  {name[:100]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
