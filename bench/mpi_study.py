#!/usr/bin/env python3
"""Runs per second of a study of short runs under mpirun, against the local
runner with the same number of workers.

    bench/mpi_study.py build/default/bin/cpchsim [--runs 1000] [--ranks 2,4,8,15]

Under `mpirun -n K` rank 0 only coordinates, so K - 1 ranks run jobs (one
worker each); the local runner is given `--jobs K - 1`. Every study starts
from an empty store; the stored results of each MPI study are checked equal
to the local one's. "launch s" is the same mpirun command again on the
finished store (nothing left to run): the fixed cost of starting the MPI job,
which "mpi runs/s" includes. "mpi/local" compares the time spent running:
each study's time less that of the same command on its finished store. --rounds repeats each pair,
alternating, and keeps the median. Figures only: nothing here asserts a time.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

STUDY = """\
[run]
duration = {duration}
seed = 1

[[process]]
name = "src"
model = "umts_source"

[process.attributes]
"Interarrival Time" = 12

[[process]]
name = "queue"
model = "umts_queue_cpch"

[study]
seed = 1
replications = {replications}

[study.vary]
"src.Interarrival Time" = [6, 8, 12, 16, 24, 32, 48, 64, 96, 128]
"""


def mpirun_words(ranks):
    words = ["mpirun", "--oversubscribe", "-n", str(ranks)]
    if os.geteuid() == 0:
        words.append("--allow-run-as-root")
    return words


def timed(words):
    start = time.monotonic()
    done = subprocess.run(words, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.monotonic() - start
    if done.returncode != 0:
        sys.exit(f"{' '.join(words)} failed ({done.returncode}):\n{done.stderr}")
    return seconds


def results(cpchsim, db):
    return subprocess.run([cpchsim, "results", db, "--format", "csv"], check=True, capture_output=True,
                          text=True).stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("cpchsim")
    parser.add_argument("--runs", type=int, default=1000, help="runs in the study (a multiple of 10)")
    parser.add_argument("--duration", type=float, default=1.0, help="simulated seconds per run")
    parser.add_argument("--ranks", default="2,4,8,15", help="mpirun -n values")
    parser.add_argument("--rounds", type=int, default=1, help="alternated rounds; medians are shown")
    args = parser.parse_args()
    cpchsim = os.path.abspath(args.cpchsim)

    with tempfile.TemporaryDirectory(prefix="cpchsim-mpi-bench-") as work:
        study = os.path.join(work, "study.toml")
        with open(study, "w") as f:
            f.write(STUDY.format(duration=args.duration, replications=args.runs // 10))
        print(f"{args.runs} runs of {args.duration:g} s simulated time, median of {args.rounds} rounds")
        print(f"{'ranks':>5} {'workers':>7} {'mpi runs/s':>11} {'local runs/s':>13} {'mpi/local':>9} "
              f"{'launch s':>8}")
        for index, ranks in enumerate(int(k) for k in args.ranks.split(",")):
            workers = ranks - 1
            locals_, mpis, launches, ratios = [], [], [], []
            same = ""
            for round_ in range(args.rounds):
                local_db = os.path.join(work, f"local-{index}-{round_}.db")
                mpi_db = os.path.join(work, f"mpi-{index}-{round_}.db")
                local = timed([cpchsim, "study", study, "--db", local_db, "--jobs", str(workers), "--quiet"])
                mpi_study = mpirun_words(ranks) + [cpchsim, "study", study, "--db", mpi_db, "--mpi", "--quiet"]
                mpi = timed(mpi_study)
                launch = timed(mpi_study)
                local_start = timed([cpchsim, "study", study, "--db", local_db, "--jobs", str(workers),
                                     "--quiet"])
                if results(cpchsim, local_db) != results(cpchsim, mpi_db):
                    same = "  RESULTS DIFFER"
                locals_.append(local)
                mpis.append(mpi)
                launches.append(launch)
                ratios.append((local - local_start) / max(mpi - launch, 1e-9))
            print(f"{ranks:>5} {workers:>7} {args.runs / statistics.median(mpis):>11.1f} "
                  f"{args.runs / statistics.median(locals_):>13.1f} {statistics.median(ratios):>9.2f} "
                  f"{statistics.median(launches):>8.2f}{same}")


if __name__ == "__main__":
    main()
