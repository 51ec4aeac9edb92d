#!/usr/bin/env bash
# Every figure of the data path in one run, each beside the bound this
# machine sets for it, measured in the same run, and beside the same figure
# of a baseline build when one is given:
#   one-stream throughput over Noise, TLS and QUIC; dial to first echo;
#   the warm echo round trip; memory per idle connection and idle RSS;
#   the bridge's remote read against its floor; user-space copies per
#   payload byte (bench/run-copy-count.sh).
# The bounds: a raw loopback TCP copy and a TCP ping-pong (bounds_bench),
# `openssl speed` for each AEAD, the one-core bound of an encrypted stream
# 1 / (1/raw + 1/AEAD), and js-libp2p where the benchmarks run it.
#
#   bench/run-all.sh
#
# Environment:
#   BASELINE_SRC  a source tree (e.g. a worktree of an older commit) to
#                 measure as the baseline; its bench/ is replaced by this
#                 tree's first, so both run the same measuring code
#   CORES         cores to pin every benchmark to (default 0-3 when the
#                 machine has at least 8, none otherwise; "" for none)
#   ROUNDS        runs of each tree, interleaved (default 1); the summary
#                 takes the median over the rounds
#   JOBS          parallel compile jobs (default 3)
#   BUILD_DIR     this tree's build (default build/bench-release)
# Both trees build RelWithDebInfo without the release preset's hardening
# flags. Nothing is asserted: the figures are for reading.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build/bench-release}
jobs=${JOBS:-3}
rounds=${ROUNDS:-1}
if [[ -z ${CORES+x} ]]; then
  if (($(nproc) >= 8)); then CORES=0-3; else CORES=""; fi
fi
pin=()
[[ -n $CORES ]] && pin=(taskset -c "$CORES")
out=$(mktemp -d /tmp/qiv-run-all-XXXXXX)
trap 'rm -rf "$out"' EXIT

command -v node >/dev/null || { echo "run-all: node is not installed" >&2; exit 1; }
command -v openssl >/dev/null || { echo "run-all: openssl is not installed" >&2; exit 1; }
"$repo/scripts/npm-deps.sh"
quiet() {
  local log
  if ! log=$("$@" 2>&1); then
    printf '%s\n' "$log" >&2
    exit 1
  fi
}
targets=(host_bench quic_bench bridge_bench bounds_bench conn_bench copy_counter qivpeer)
build_tree() {  # source dir, build dir
  quiet cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  echo "run-all: building in $2" >&2
  quiet cmake --build "$2" --target "${targets[@]}" -j "$jobs"
}
build_tree "$repo" "$build"
trees=(ours)
if [[ -n ${BASELINE_SRC:-} ]]; then
  base_build=${BASELINE_BUILD_DIR:-$repo/build/baseline-release}
  base_src=$(cd "$BASELINE_SRC" && pwd)
  if [[ $base_src == "$repo" || ! -f $base_src/CMakeLists.txt || ! -d $base_src/src/p2p ]]; then
    echo "run-all: BASELINE_SRC=$BASELINE_SRC is not another qivpeer tree" >&2
    exit 1
  fi
  rm -rf "$base_src/bench"
  cp -r "$repo/bench" "$base_src/bench"
  [[ -e $base_src/tests/interop/node_modules ]] || ln -s "$repo/tests/interop/node_modules" "$base_src/tests/interop/node_modules"
  BASELINE_SRC=$base_src
  build_tree "$BASELINE_SRC" "$base_build"
  trees+=(baseline)
fi
build_of() { [[ $1 == ours ]] && echo "$build" || echo "$base_build"; }

echo "run-all: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) threads," \
  "pinned to ${CORES:-no cores}" >&2
# The machine's bounds, once per round too.
aead() {  # openssl cipher name, message size, label
  local line k
  line=$("${pin[@]}" openssl speed -elapsed -seconds 2 -bytes "$2" -evp "$1" 2>/dev/null | tail -1)
  k=$(awk '{print $NF}' <<<"$line" | tr -d k)
  printf '%s\topenssl speed\tGbit/s\t%s\t\n' "$3" "$(awk -v k="$k" 'BEGIN{printf "%.4f", k*1000*8/1e9}')" >>"$out/bounds.tsv"
}
for ((r = 1; r <= rounds; ++r)); do
  echo "run-all: round $r of $rounds: bounds" >&2
  QIV_BENCH_TSV=$out/bounds.tsv "${pin[@]}" "$build/bench/bounds_bench" >/dev/null
  aead chacha20-poly1305 65536 "ChaCha20-Poly1305, one core, 64 KiB messages"
  aead aes-256-gcm 16384 "AES-256-GCM, one core, 16 KiB records"
  for t in "${trees[@]}"; do
    bin=$(build_of "$t")/bench
    echo "run-all: round $r of $rounds: $t" >&2
    QIV_BENCH_TSV=$out/$t.tsv "${pin[@]}" "$repo/bench/run-copy-count.sh" "$(build_of "$t")" >/dev/null
    QIV_BENCH_TSV=$out/$t.tsv "${pin[@]}" "$bin/host_bench" >/dev/null
    QIV_BENCH_TSV=$out/$t.tsv "${pin[@]}" "$bin/quic_bench" >/dev/null
    QIV_BENCH_TSV=$out/$t.tsv "${pin[@]}" "$bin/bridge_bench" >/dev/null ||
      echo "run-all: bridge_bench failed (it needs root for its network namespace)" >&2
  done
done
exec python3 "$repo/bench/all/summary.py" "$out" "${trees[@]}"
