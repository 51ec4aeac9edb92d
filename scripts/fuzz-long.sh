#!/usr/bin/env bash
# Runs every fuzz target for a longer time (default 600 s each), in parallel
# up to the number of cores: scripts/fuzz-long.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-600}
cmake --preset fuzz -DQIV_FUZZ_SECONDS="$secs" >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
ctest --preset fuzz -j "$(nproc)" --timeout $((secs + 300))
