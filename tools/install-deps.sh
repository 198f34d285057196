#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev libcli11-dev libtomlplusplus-dev
  nlohmann-json3-dev libsqlite3-dev
  libopenmpi-dev openmpi-bin
  gnuplot-nox   # draws the figures of `cpchsim report` and `cpchsim plot`
  chromium python3  # the report's browser test
  libfast-float-dev
  # The clang-14 + libc++ build (GoogleTest from its sources) and fuzzing.
  clang-14 libc++-14-dev libc++abi-14-dev libclang-rt-14-dev googletest
  clang-format-14   # the layout check of .ci/run
  valgrind
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
