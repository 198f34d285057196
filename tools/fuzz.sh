#!/usr/bin/env bash
# Runs one target of the fuzz build for a given time:
#     tools/fuzz.sh TARGET SECONDS [WORKERS]
# New inputs go to a working corpus in build/fuzz/corpus/TARGET (started from
# fuzz/corpus and fuzz/regressions); an input that fails is written to
# build/fuzz/artifacts/TARGET/ and the run exits non-zero: fix the fault and
# keep the input in fuzz/regressions/TARGET.
set -euo pipefail
cd "$(dirname "$0")/.."
target=$1
seconds=$2
workers=${3:-1}
build=${FUZZ_BUILD:-build/fuzz}  # another copy of the fuzz build may be named
corpus=$build/corpus/$target
artifacts=$build/artifacts/$target/
mkdir -p "$corpus" "$artifacts"
args=(-max_total_time="$seconds" -dict="fuzz/$target.dict" -artifact_prefix="$artifacts"
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -print_funcs=0)
if [ "$workers" -gt 1 ]; then args+=(-fork="$workers"); fi
echo "fuzzing $target for $seconds s with $workers worker(s)"
exec "$build/bin/$target" "${args[@]}" "$corpus" "fuzz/corpus/$target" "fuzz/regressions/$target"
