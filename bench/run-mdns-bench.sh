#!/usr/bin/env bash
# Local discovery while idle: how many mDNS packets a node sends per minute
# once its start-up announcements are over, qivpeer against js-libp2p's
# mDNS module (tests/interop/mdns_peer.mjs), each alone on a lab link with a
# silent listener that counts what arrives. Needs root (network
# namespaces); removes its namespaces on exit.
#
#   bench/run-mdns-bench.sh [build dir (build/release)] [warm-up s (60)] [window s (60)]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
warmup=${2:-60}
window=${3:-60}
qivpeer=$build/src/qivpeer/qivpeer
[[ -x $qivpeer ]] || { echo "no $qivpeer; build first" >&2; exit 1; }
work=$(mktemp -d /tmp/qiv-mdns-bench-XXXXXX)
tag=qmb$$
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in hub a w; do ip netns del "$tag-$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$tag-hub"
ip -n "$tag-hub" link add br0 type bridge mcast_snooping 0
ip -n "$tag-hub" link set br0 up
n=1
for m in a w; do
  ip netns add "$tag-$m"
  ip -n "$tag-$m" link set lo up
  ip link add "$tag$m" netns "$tag-hub" type veth peer name eth0 netns "$tag-$m"
  ip -n "$tag-hub" link set "$tag$m" master br0 up
  ip -n "$tag-$m" addr add "10.87.0.$((++n))/24" dev eth0
  ip -n "$tag-$m" link set eth0 up
  ip -n "$tag-$m" route add 224.0.0.0/4 dev eth0
done

# Counts datagrams to 224.0.0.251:5353 from the subject after the warm-up.
count() {
  ip netns exec "$tag-w" python3 - "$warmup" "$window" <<'PY'
import socket, struct, sys, time
warmup, window = float(sys.argv[1]), float(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('', 5353))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, struct.pack('4s4s', socket.inet_aton('224.0.0.251'), socket.inet_aton('0.0.0.0')))
start = time.monotonic()
queries = answers = 0
while True:
    left = warmup + window - (time.monotonic() - start)
    if left <= 0: break
    s.settimeout(left)
    try: data, src = s.recvfrom(9000)
    except socket.timeout: break
    if src[0] != '10.87.0.2' or time.monotonic() - start < warmup: continue
    if len(data) >= 4 and data[2] & 0x80: answers += 1
    else: queries += 1
print(f"{queries + answers} packets ({queries} queries, {answers} responses)")
PY
}

echo "idle mDNS packets sent in ${window} s after a ${warmup} s warm-up:"
ip netns exec "$tag-a" "$qivpeer" -port 20001 -bridge 21001 -key "$work/q.key" 2>"$work/q.log" &
pids+=($!)
printf '  qivpeer:   %s\n' "$(count)"
kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null || true

(cd tests/interop && exec ip netns exec "$tag-a" node --import ./polyfill.mjs mdns_peer.mjs --no-dial >"$work/js.log" 2>&1) &
pids+=($!)
printf '  js-libp2p: %s\n' "$(count)"
