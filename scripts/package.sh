#!/usr/bin/env bash
# Builds the Debian package from an optimised build of the daemon alone
# (no tests) and prints its path, build/release/qivpeer_<version>_<arch>.deb.
# JOBS bounds the build's parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target qivpeer qivpeer_man qivpeer_changelog >&2
rm -f build/release/qivpeer_*.deb
(cd build/release && cpack -G DEB >&2)
ls "$PWD"/build/release/qivpeer_*.deb
