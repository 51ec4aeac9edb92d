#!/usr/bin/env bash
# The hole-punch success table of the NAT lab (tests/e2e/nat_lab_topology.*):
# for every pair of {no NAT, endpoint-independent, symmetric} (listener x
# dialler), each of TCP and QUIC and each column of node kinds, ATTEMPTS
# attempts, each with a fresh dialler in a site of its own; prints the
# success rate and the median time from the relayed connection to the
# direct one. Not part of the tests: it takes a while and needs
# CAP_SYS_ADMIN (network namespaces).
#
#   bench/run-nat-table.sh
#
# Environment:
#   ATTEMPTS    attempts per cell (default 20)
#   BUILD_DIR   the build holding qivpeer and nat_table_driver
#               (default build/asan; built here if missing)
#   NATS        the NAT kinds (default "none eim symmetric")
#   TRANSPORTS  default "tcp quic"
#   COLUMNS     node kinds per side, listener:dialler, each ours (qivpeer)
#               or js (js-libp2p; run scripts/npm-deps.sh first)
#               (default "ours:ours js:js ours:js js:ours")
#   JOBS        drivers run at once (default 16)
#   SHARD       attempts per driver (default 4): a cell's attempts are
#               spread over drivers, each with its own lab and listener
# Every driver makes its own network namespaces (unnamed, private to its
# process), so they run side by side without meeting. A failed attempt's
# reason is counted under the table ("stayed relayed": the punch failed and
# the relayed connection still carried a read).
# Nothing is asserted: the figures are for reading.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build/asan}
attempts=${ATTEMPTS:-20}
nats=${NATS:-none eim symmetric}
transports=${TRANSPORTS:-tcp quic}
columns=${COLUMNS:-ours:ours js:js ours:js js:ours}
jobs=${JOBS:-16}
shard=${SHARD:-4}
driver=$build/tests/e2e/nat_table_driver
qivpeer=$build/src/qivpeer/qivpeer
if [[ ! -x $driver || ! -x $qivpeer ]]; then
  cmake --build "$build" -j3 --target qivpeer nat_table_driver >&2
fi

out=$(mktemp -d "${TMPDIR:-/tmp}/nat-table-XXXXXX")
trap 'rm -rf "$out"' EXIT

# Every shard of every cell, as "<file> <driver arguments>", then run JOBS
# at a time; each writes its attempts' lines to its file.
plan=$out/plan
: >"$plan"
for nat_a in $nats; do
  for nat_b in $nats; do
    for transport in $transports; do
      for c in $columns; do
        left=$attempts
        i=0
        while ((left > 0)); do
          n=$((left < shard ? left : shard))
          echo "$out/${c/:/-}.$nat_a.$nat_b.$transport.$i $nat_a $nat_b $transport $n ${c%%:*} ${c##*:}" >>"$plan"
          left=$((left - n))
          i=$((i + 1))
        done
      done
    done
  done
done
start=$(date +%s)
# The longest cells first (symmetric NATs wait out every attempt), so the
# end is not one slow straggler.
grep symmetric "$plan" >"$plan.order" || true
grep -v symmetric "$plan" >>"$plan.order" || true
export driver qivpeer
mkdir "$out/err"
xargs -P "$jobs" -L 1 sh -c 'f=$0; "$driver" "$qivpeer" "$@" >"$f" 2>"${f%/*}/err/${f##*/}" || echo "driver failed: $?" >>"$f"' \
  <"$plan.order"

# One cell: prints "<ok>/<n> <median ms or ->", with "!" when a driver
# ended before all its attempts ran.
cell() {
  cat "$out/$1".[0-9]* 2>/dev/null | awk -v n="$2" '
    $1 == "attempt" { total++; if ($3 == "ok") { ok++; t[ok] = $4 } }
    $1 == "driver" { broken = 1 }
    END {
      mark = (total < n || broken) ? "!" : ""
      if (ok == 0) { printf "0/%d -%s\n", total, mark; exit }
      for (i = 1; i <= ok; i++) for (j = i + 1; j <= ok; j++) if (t[j] < t[i]) { x = t[i]; t[i] = t[j]; t[j] = x }
      m = (ok % 2) ? t[(ok + 1) / 2] : (t[ok / 2] + t[ok / 2 + 1]) / 2
      printf "%d/%d %d%s\n", ok, total, m, mark
    }'
}

printf '%-10s %-10s %-5s' listener dialler over
for c in $columns; do printf ' | %-16s' "$c"; done
printf '\n'
for nat_a in $nats; do
  for nat_b in $nats; do
    for transport in $transports; do
      printf '%-10s %-10s %-5s' "$nat_a" "$nat_b" "$transport"
      for c in $columns; do
        printf ' | %-16s' "$(cell "${c/:/-}.$nat_a.$nat_b.$transport" "$attempts")"
      done
      printf '\n'
    done
  done
done
echo "(ok/attempts, median ms from relayed to direct; ! = a driver stopped early)"
echo "failures by reason:"
cat "$out"/*.[0-9]* | awk '$1 == "attempt" && $3 == "fail" { $1 = $2 = $3 = $4 = ""; sub(/^ +/, ""); n[$0]++ }
  END { for (w in n) printf "  %5d  %s\n", n[w], w }'
for f in "$out"/err/*; do
  [[ -s $f ]] && { echo "--- ${f##*/}:"; tail -5 "$f"; }
done
echo "took $(($(date +%s) - start)) s with JOBS=$jobs SHARD=$shard"
