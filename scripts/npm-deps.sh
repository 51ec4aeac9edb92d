#!/usr/bin/env bash
# Installs the pinned js-libp2p packages used by vector generation and
# interoperability tests (from their lockfiles; quiet when up to date).
set -euo pipefail
cd "$(dirname "$0")/.."
for dir in tests/vectors tests/interop; do
  [[ -f $dir/package-lock.json ]] || continue
  if [[ ! -d $dir/node_modules ]] || [[ $dir/package-lock.json -nt $dir/node_modules ]]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null && touch node_modules)
  fi
done
