#!/usr/bin/env python3
"""What common random numbers give: the variance of the difference between
two neighbouring load points when both runs of a pair share their seed, over
that variance when the two runs have independent seeds.

    bench/crn_variance.py build/default/bin/cpchsim [--pairs 200] [--duration 60]
                          [--jobs N] [--point SOURCES:IA:IA ...]

A point is a number of sources and two neighbouring values of their
"Interarrival Time" on the default scenario (default: 1:12:13 and 8:96:104).
Pair r runs seed r + 1 at both values (shared), and seed r + 1 at the first
with seed r + 1 + 1000000 at the second (independent). For the delivered
share S (packets delivered per slot), the loss share and the mean access
delay, it prints both variances, their ratio and the ratio's 95 % interval
(F distribution with pairs - 1 degrees of freedom each side). A ratio well
below 1 means shared seeds sharpen differences between points. Figures
only: nothing here asserts a value.
"""
import argparse
import json
import math
import os
import statistics
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

SLOT = 0.000577


def run(cpchsim, seed, duration, sources, interarrival):
    command = [cpchsim, "run", "--quiet", "--format", "json", "--seed", str(seed), "--duration",
               str(duration), "--set", f"src.Interarrival Time={interarrival}"]
    if sources > 1:
        command += ["--set", f"src.count={sources}"]
    result = json.loads(subprocess.run(command, capture_output=True, text=True, check=True).stdout)
    queue = next(p for p in result["processes"] if p["model"] == "umts_queue_cpch")
    scalars = {s["name"]: s["value"] for s in queue["scalars"]}
    return {
        "S": scalars["Packets success"] / (duration / SLOT),
        "loss": scalars["Packets lost"] / scalars["Packets generated"],
        "delay": scalars["Mean waiting slot / Packet"],
    }


def f_quantile(p, d1, d2):
    """Quantile of the F distribution by bisection on its regularised
    incomplete beta function (continued fraction), enough for an interval."""

    def beta_cf(a, b, x):
        tiny = 1e-300
        c, d = 1.0, 1.0 - (a + b) * x / (a + 1.0)
        d = 1.0 / (d if abs(d) > tiny else tiny)
        h = d
        for m in range(1, 500):
            m2 = 2 * m
            for numerator in (m * (b - m) * x / ((a + m2 - 1) * (a + m2)),
                              -(a + m) * (a + b + m) * x / ((a + m2) * (a + m2 + 1))):
                d = 1.0 + numerator * d
                d = 1.0 / (d if abs(d) > tiny else tiny)
                c = 1.0 + numerator / c
                c = c if abs(c) > tiny else tiny
                h *= d * c
        return h

    def beta_inc(a, b, x):
        if x <= 0.0:
            return 0.0
        if x >= 1.0:
            return 1.0
        front = math.exp(math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b) + a * math.log(x) +
                         b * math.log(1.0 - x))
        if x < (a + 1.0) / (a + b + 2.0):
            return front * beta_cf(a, b, x) / a
        return 1.0 - front * beta_cf(b, a, 1.0 - x) / b

    def cdf(f):
        return beta_inc(d1 / 2.0, d2 / 2.0, d1 * f / (d1 * f + d2))

    low, high = 0.0, 1.0
    while cdf(high) < p:
        high *= 2.0
    for _ in range(200):
        middle = (low + high) / 2.0
        low, high = (middle, high) if cdf(middle) < p else (low, middle)
    return (low + high) / 2.0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("cpchsim")
    parser.add_argument("--pairs", type=int, default=200)
    parser.add_argument("--duration", type=float, default=60.0)
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--point", action="append", help="SOURCES:IA:IA (repeatable)")
    args = parser.parse_args()
    points = [tuple(int(x) for x in p.split(":")) for p in (args.point or ["1:12:13", "8:96:104"])]
    n = args.pairs
    low_q, high_q = f_quantile(0.025, n - 1, n - 1), f_quantile(0.975, n - 1, n - 1)
    print(f"{n} pairs of {args.duration:g} s runs per point; ratio = var(shared) / var(independent), "
          f"95 % interval from F({n - 1}, {n - 1})")
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for sources, first, second in points:
            def runs(seed_offset, interarrival):
                return list(pool.map(lambda r: run(args.cpchsim, r + 1 + seed_offset, args.duration, sources,
                                                   interarrival), range(n)))

            at_first = runs(0, first)
            shared = runs(0, second)
            independent = runs(1_000_000, second)
            for key in ("S", "loss", "delay"):
                var_shared = statistics.variance([a[key] - b[key] for a, b in zip(at_first, shared)])
                var_independent = statistics.variance([a[key] - b[key] for a, b in zip(at_first, independent)])
                ratio = var_shared / var_independent
                print(f"{sources} source(s), Interarrival Time {first} vs {second}, {key:5}: "
                      f"var shared {var_shared:.3g}, independent {var_independent:.3g}, "
                      f"ratio {ratio:.3f} [{ratio / high_q:.3f}, {ratio / low_q:.3f}]")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
