#!/usr/bin/env bash
# Sets up a fresh machine, builds qivpeer optimised in the checkout this
# script belongs to, and runs it in the caller's directory: the key file
# (qiv-p2p.key) and the peer cache file (verified-public-peers.json) go
# there, not into the source tree. Arguments are passed on as flags (none:
# the defaults).
set -euo pipefail
checkout="$(cd "$(dirname "$0")/.." && pwd)"
(
  cd "$checkout"
  ./scripts/setup.sh
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target qivpeer
)
exec "$checkout/build/release/src/qivpeer/qivpeer" "$@"
