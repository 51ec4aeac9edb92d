#!/usr/bin/env bash
# Builds an optimised tree and prints the bridge benchmark's table: two
# qivpeer daemons and a stand-in local node in a network namespace of the
# benchmark's own (needs root), the bridge next to its floor and next to a
# trivial HTTP server, measured in the same run.
#
# BUILD_DIR picks the build tree (default build/bench-release), JOBS the
# parallel compile jobs (default 4). Nothing is asserted.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build/bench-release}
jobs=${JOBS:-4}
quiet() {
  local log
  if ! log=$("$@" 2>&1); then
    printf '%s\n' "$log" >&2
    exit 1
  fi
}
quiet cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "run-bridge-bench: building bridge_bench and qivpeer in $build" >&2
quiet cmake --build "$build" --target bridge_bench qivpeer -j "$jobs"
exec "$build/bench/bridge_bench" "$@"
