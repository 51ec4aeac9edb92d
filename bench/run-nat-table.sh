#!/usr/bin/env bash
# The hole-punch success table of the NAT lab (tests/e2e/nat_lab_topology.*):
# for every pair of {no NAT, endpoint-independent, symmetric} (listener x
# dialler) and each of TCP and QUIC, ATTEMPTS attempts, each with a fresh
# dialler in a site of its own; prints the success rate and the median
# time from the relayed connection to the direct one. Not part of the
# tests: it takes a while and needs CAP_SYS_ADMIN (network namespaces).
#
#   bench/run-nat-table.sh
#
# Environment:
#   ATTEMPTS    attempts per cell (default 20)
#   BUILD_DIR   the build holding qivpeer and nat_table_driver
#               (default build/asan; built here if missing)
#   NATS        the NAT kinds (default "none eim symmetric")
#   TRANSPORTS  default "tcp quic"
#   COLUMNS     node kinds per side, listener:dialler (default "ours:ours");
#               a kind the driver does not know prints an empty column
# Nothing is asserted: the figures are for reading.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$repo/build/asan}
attempts=${ATTEMPTS:-20}
nats=${NATS:-none eim symmetric}
transports=${TRANSPORTS:-tcp quic}
columns=${COLUMNS:-ours:ours}
driver=$build/tests/e2e/nat_table_driver
qivpeer=$build/src/qivpeer/qivpeer
if [[ ! -x $driver || ! -x $qivpeer ]]; then
  cmake --build "$build" -j3 --target qivpeer nat_table_driver >&2
fi

# One cell: prints "<ok>/<n> <median ms or ->".
attempt_cell() {
  local kind_a=$1 kind_b=$2 nat_a=$3 nat_b=$4 transport=$5 n=$6
  local out
  if ! out=$("$driver" "$qivpeer" "$nat_a" "$nat_b" "$transport" "$n" "$kind_a" "$kind_b" 2>/dev/null); then
    echo "error -"
    return
  fi
  echo "$out" | awk -v n="$n" '
    $1 == "attempt" { total++; if ($3 == "ok") { ok++; t[ok] = $4 } }
    END {
      if (ok == 0) { printf "0/%d -\n", n; exit }
      # median of the successful attempts
      for (i = 1; i <= ok; i++) for (j = i + 1; j <= ok; j++) if (t[j] < t[i]) { x = t[i]; t[i] = t[j]; t[j] = x }
      m = (ok % 2) ? t[(ok + 1) / 2] : (t[ok / 2] + t[ok / 2 + 1]) / 2
      printf "%d/%d %d\n", ok, n, m
    }'
}

printf '%-10s %-10s %-5s' listener dialler over
for c in $columns; do printf ' | %-22s' "$c ok/n, median ms"; done
printf '\n'
for nat_a in $nats; do
  for nat_b in $nats; do
    for transport in $transports; do
      printf '%-10s %-10s %-5s' "$nat_a" "$nat_b" "$transport"
      for c in $columns; do
        printf ' | %-22s' "$(attempt_cell "${c%%:*}" "${c##*:}" "$nat_a" "$nat_b" "$transport" "$attempts")"
      done
      printf '\n'
    done
  done
done
