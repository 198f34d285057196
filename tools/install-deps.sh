#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
# Prints one line per group it installs; apt's own output goes to a log file,
# shown only when the installation fails.
set -euo pipefail

groups=(
  "build tools:cmake ninja-build g++ make pkg-config"
  "test and benchmark libraries:libgtest-dev libgmock-dev libbenchmark-dev"
  "libraries:libfmt-dev libcli11-dev libtomlplusplus-dev nlohmann-json3-dev libsqlite3-dev libfast-float-dev"
  "MPI for studies on clusters:libopenmpi-dev openmpi-bin"
  "figures of cpchsim report and plot:gnuplot-nox"
  "the report's browser test:chromium python3"
  "the clang-14 + libc++ build and fuzzing:clang-14 libc++-14-dev libc++abi-14-dev libclang-rt-14-dev googletest"
  "layout check and valgrind tests:clang-format-14 valgrind"
)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
log=$(mktemp "${TMPDIR:-/tmp}/cpchsim-deps.XXXXXX.log")
updated=0
for group in "${groups[@]}"; do
  name=${group%%:*}
  missing=()
  for p in ${group#*:}; do installed "$p" || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && continue
  echo "installing ${name}: ${missing[*]}"
  if [ $updated -eq 0 ]; then
    $sudo apt-get update -qq >>"$log" 2>&1 || { cat "$log"; exit 1; }
    updated=1
  fi
  if ! DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" \
      >>"$log" 2>&1; then
    tail -n 40 "$log"
    echo "installing ${name} failed; the whole log: $log" >&2
    exit 1
  fi
done
rm -f "$log"
