#!/usr/bin/env bash
# Sets up a fresh machine, builds qivpeer optimised and runs it; arguments
# are passed on as flags (none: the defaults).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target qivpeer
exec ./build/release/src/qivpeer/qivpeer "$@"
