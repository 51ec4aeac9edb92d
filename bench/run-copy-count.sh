#!/usr/bin/env bash
# User-space copies of each payload byte on one Yamux stream over Noise and
# over TLS (conn_bench's streamThroughput, both ends in one process), and
# on one QUIC stream (quic_bench --quic-sink-only, both hosts in one
# process): the bytes memcpy and memmove moved, and memset filled, per byte
# handed to the sockets, counted by bench/copies/copy_counter.c preloaded
# (the framing adds well under 1% to what is sent over TCP; QUIC's packet
# headers, AEAD tags and acknowledgements add about 3%, so its figures are
# that much low, while ngtcp2's small copies of its own per packet count
# in them too). Both ends together: a sender's copies plus a receiver's.
# The kernel's copies are not counted.
#
#   bench/run-copy-count.sh [build dir]   (default build/bench-release)
#
# With QIV_BENCH_TSV set, the figures are appended there as rows for
# bench/run-all.sh as well.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build/bench-release}
[[ -x $build/bench/conn_bench && -x $build/bench/quic_bench && -f $build/bench/copy_counter.so ]] || {
  echo "run-copy-count: build conn_bench, quic_bench and copy_counter in $build first" >&2
  exit 1
}
for security in noise tls quic; do
  log=$(mktemp)
  if [[ $security == quic ]]; then
    # Its throughput row stays out of the figures file: run under the
    # counter, it is slower than the real one.
    QIV_BENCH_TSV= LD_PRELOAD=$build/bench/copy_counter.so "$build/bench/quic_bench" \
      --quic-sink-only --repeat 1 >/dev/null 2>"$log"
  else
    LD_PRELOAD=$build/bench/copy_counter.so "$build/bench/conn_bench" \
      --benchmark_filter="streamThroughput/$security/" >/dev/null 2>"$log"
  fi
  python3 - "$log" "$security" <<'PY'
import os, re, sys
counts = re.search(r"memcpy (\d+) memmove (\d+) memset (\d+) sent (\d+)", open(sys.argv[1]).read())
cpy, mov, fill, sent = (int(x) for x in counts.groups())
cpy, mov, fill = cpy / sent, mov / sent, fill / sent
name = {"noise": "Noise", "tls": "TLS", "quic": "QUIC"}[sys.argv[2]]
print(f"{name}: {cpy + mov:.2f} copies per payload byte (memcpy {cpy:.2f}, memmove {mov:.2f}), "
      f"{fill:.2f} zero-fills, sender and receiver together")
tsv = os.environ.get("QIV_BENCH_TSV")
if tsv:
    with open(tsv, "a") as f:
        tool = "quic_bench" if name == "QUIC" else "conn_bench"
        f.write(f"user-space copies per payload byte, both ends, {name}\t{tool}\tcopies\t{cpy + mov:.4f}\t\n")
        f.write(f"user-space zero-fills per payload byte, both ends, {name}\t{tool}\tfills\t{fill:.4f}\t\n")
PY
  rm -f "$log"
done
