#!/usr/bin/env python3
"""The coordinator of a study fed by 1 to 1,024 simulated workers over MPI,
beside the same coordinator fed in-process (cpchsim-bench's Coordinator/N).

    bench/coordinator_mpi.py BUILD_DIR [--runs 20000] [--workers 1,4,16,64,256,1024]
                             [--max-ranks 16] [--rounds 1]

A simulated worker answers each job at once with a real run's recorded
results (made once with `cpchsim-bench --record-run`). Over MPI, `mpirun
--oversubscribe -n R cpchsim-bench --coordinator-over-mpi` runs the study on
rank 0 as `cpchsim study --mpi` does, and each of the R - 1 other ranks serves
its jobs with K simulated workers: R - 1 = the workers up to --max-ranks
serving ranks, K = the workers over them beyond (this machine's cores are
few: 1,024 processes each polling MPI would measure the machine, not the
coordinator). Jobs and records cross MPI as bytes, records several to a
message. runs/s is the study's runs over its time on rank 0 (mpirun's own
start left out), cpu us/run rank 0's CPU time per run (every thread), commit
us/run that of its commit thread. Figures only: nothing here asserts a time.
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile


def mpirun_words(ranks):
    words = ["mpirun", "--oversubscribe", "-n", str(ranks)]
    if os.geteuid() == 0:
        words.append("--allow-run-as-root")
    return words


def run_json(words):
    done = subprocess.run(words, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{' '.join(words)} failed ({done.returncode}):\n{done.stderr[-2000:]}")
    return done.stdout


def over_mpi(bench, record, workers, max_ranks, runs):
    ranks = min(workers, max_ranks)
    per_rank = -(-workers // ranks)
    out = run_json(mpirun_words(ranks + 1) + [bench, "--coordinator-over-mpi", record, str(per_rank), str(runs)])
    figures = json.loads(out.strip().splitlines()[-1])
    figures["ranks"] = ranks
    figures["per_rank"] = per_rank
    return figures


def in_process(bench, workers):
    out = run_json([bench, f"--benchmark_filter=^Coordinator/{workers}/", "--benchmark_format=json"])
    found = json.loads(out)["benchmarks"]
    return found[0] if found else None


def median_of(rounds, key):
    return statistics.median(r[key] for r in rounds)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir")
    parser.add_argument("--runs", type=int, default=20000, help="runs of the study over MPI (a multiple of 10)")
    parser.add_argument("--workers", default="1,4,16,64,256,1024", help="simulated workers, comma separated")
    parser.add_argument("--max-ranks", type=int, default=16, help="serving ranks at most")
    parser.add_argument("--rounds", type=int, default=1, help="rounds of each; medians are shown")
    parser.add_argument("--no-in-process", action="store_true", help="leave out the in-process series")
    args = parser.parse_args()
    bench = str(pathlib.Path(args.build_dir, "bin", "cpchsim-bench").resolve())

    with tempfile.TemporaryDirectory(prefix="cpchsim-coordinator-mpi-") as work:
        record = os.path.join(work, "record.bin")
        run_json([bench, "--record-run", record])
        print(f"coordinator of {args.runs} runs over MPI (in-process: 20000 runs), median of {args.rounds}")
        print(f"{'workers':>7} {'ranks':>5} {'per rank':>8} | {'mpi runs/s':>10} {'cpu us/run':>10} "
              f"{'commit us/run':>13} | {'in-process runs/s':>17} {'cpu us/run':>10}")
        for workers in (int(w) for w in args.workers.split(",")):
            mpi = [over_mpi(bench, record, workers, args.max_ranks, args.runs) for _ in range(args.rounds)]
            local = [] if args.no_in_process else [in_process(bench, workers) for _ in range(args.rounds)]
            local = [r for r in local if r]
            local_text = (f"{median_of(local, 'runs_per_s'):>17.0f} {median_of(local, 'cpu_us_per_run'):>10.1f}"
                          if local else f"{'-':>17} {'-':>10}")
            print(f"{workers:>7} {mpi[0]['ranks']:>5} {mpi[0]['per_rank']:>8} | "
                  f"{median_of(mpi, 'runs_per_s'):>10.0f} {median_of(mpi, 'cpu_us_per_run'):>10.1f} "
                  f"{median_of(mpi, 'commit_us_per_run'):>13.1f} | {local_text}", flush=True)


if __name__ == "__main__":
    main()
