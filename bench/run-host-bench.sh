#!/usr/bin/env bash
# Builds an optimised tree and prints the host benchmark's table: our host
# and the qivpeer daemon next to js-libp2p, measured in the same run.
#
#   bench/run-host-bench.sh [host_bench options]   e.g. --only throughput,dial
#
# BUILD_DIR picks the build tree (default build/bench-release, kept apart
# from the sanitizer trees; RelWithDebInfo as the release preset), JOBS the
# parallel compile jobs (default 4). Takes a few minutes; nothing is
# asserted, the figures are for reading.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build/bench-release}
jobs=${JOBS:-4}

command -v node >/dev/null || { echo "run-host-bench: node is not installed" >&2; exit 1; }
"$repo/scripts/npm-deps.sh"
# Quiet unless a step fails.
quiet() {
  local log
  if ! log=$("$@" 2>&1); then
    printf '%s\n' "$log" >&2
    exit 1
  fi
}
quiet cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "run-host-bench: building host_bench and qivpeer in $build" >&2
quiet cmake --build "$build" --target host_bench qivpeer -j "$jobs"
exec "$build/bench/host_bench" "$@"
