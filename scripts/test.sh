#!/usr/bin/env bash
# Sets up a fresh machine, builds everything under ASan+UBSan, runs every
# test, builds the Debian package (optimised) and checks it, then builds
# the libFuzzer targets with clang and runs each briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/npm-deps.sh

jobs=$(nproc)
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
# At most 8 tests at once: many end-to-end tests and labs each start a
# handful of sanitized daemons in namespaces of their own, and with 15 of
# them at once their daemons miss their start-up limits (seen here: 5 to
# 13 lab failures at -j15, none at -j8, and the run takes no longer).
ctest --preset asan -j "$(( jobs < 8 ? jobs : 8 ))"

# The package: lintian may warn but finds no error, and the package tests
# (skipped above, having no package) run against it.
started=$SECONDS
deb=$(JOBS=$jobs ./scripts/package.sh)
echo "package: built $deb in $((SECONDS - started)) s"
lintian --fail-on error "$deb"
QIVPEER_PACKAGE=$deb ./build/asan/tests/e2e/e2e_tests --gtest_filter='ServiceUnit.*:Package*'
echo "package: built and checked in $((SECONDS - started)) s"
# run.sh reuses that optimised build.
./scripts/check-run-dir.sh

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
ctest --preset fuzz -j "$jobs"
