#!/usr/bin/env bash
# The rendezvous at scale: N qivpeer nodes, each in a network namespace of
# its own on one bridge with an ordinary public address (11.1.0.0/16) and a
# small fixture local node answering "/qiv-mainnet/health" for the chain.
# Nodes 1 and 2 are the seeds (-relay, so DHT servers); every other node
# has both as -seeds. Reports the time until every node has logged 16 or
# more distinct "QIV peer verified identity" peers and written a full peer
# cache file (16 entries), then RSS per node and idle CPU. Figures only;
# needs root (network namespaces); removes everything it made on exit.
#
#   bench/run-dht-lab.sh [nodes (100)] [build dir (build/release)] [limit s (300)]
set -euo pipefail
cd "$(dirname "$0")/.."
nodes=${1:-100}
build=${2:-build/release}
limit=${3:-300}
qivpeer=$(realpath "$build/src/qivpeer/qivpeer")
[[ -x $qivpeer ]] || { echo "no $qivpeer; build first" >&2; exit 1; }
(( nodes >= 3 )) || { echo "at least 3 nodes" >&2; exit 1; }
work=$(mktemp -d /tmp/qiv-dht-lab-XXXXXX)
tag=qdl$$
pids=()
made=()
cleanup() {
  for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  sleep 1
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in "${made[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

ip_of() { echo "11.1.$(( $1 / 200 )).$(( $1 % 200 + 2 ))"; }

# The local node of one namespace: the chain's health document, nothing else.
cat >"$work/fixture.py" <<'PY'
import socket, threading
doc = ('{"network":"qiv-mainnet-v1",'
       '"genesis":"4b1d7a0e9c3f52a86e07d1c4b9f3a25e8d60c7b14f92e3a57d08b6c1e49f2a73",'
       '"checkpoint":"9e2c51f7a83d06b4c1e9f27d5a08b3e6f41c92d7b50a6e83f1d47c29b6e05a18"}').encode()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', 18743))
s.listen(64)
def serve(c):
    with c:
        c.settimeout(10)
        req = b''
        while b'\r\n\r\n' not in req:
            chunk = c.recv(4096)
            if not chunk: return
            req += chunk
        if req.startswith(b'GET /qiv-mainnet/health '):
            c.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n' % len(doc) + doc)
        else:
            c.sendall(b'HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n')
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
PY

hub=$tag-hub
ip netns add "$hub"; made+=("$hub")
ip -n "$hub" link add br0 type bridge
ip -n "$hub" link set br0 up
for ((i = 1; i <= nodes; i++)); do
  ns=$tag-$i
  ip netns add "$ns"; made+=("$ns")
  ip -n "$ns" link set lo up
  ip link add "v$tag-$i" netns "$hub" type veth peer name eth0 netns "$ns"
  ip -n "$hub" link set "v$tag-$i" master br0 up
  ip -n "$ns" addr add "$(ip_of "$i")/16" dev eth0
  ip -n "$ns" link set eth0 up
  mkdir -p "$work/$i"
  ip netns exec "$ns" python3 "$work/fixture.py" &
  pids+=($!)
done

start_node() {  # index, flags...
  local i=$1; shift
  (cd "$work/$i" && exec ip netns exec "$tag-$i" "$qivpeer" -port 20001 -bridge 21001 -key node.key "$@" 2>"$work/$i.log") &
  pids+=($!)
  qpids[$i]=$!
}
declare -A qpids
seed_addr() {  # index
  local line
  for _ in $(seq 100); do
    line=$(grep -m1 -o "/ip4/$(ip_of "$1")/tcp/20001/p2p/[1-9A-HJ-NP-Za-km-z]*" "$work/$1.log" 2>/dev/null || true)
    [[ -n $line ]] && { echo "$line"; return; }
    sleep 0.1
  done
  echo "seed $1 did not start" >&2; exit 1
}
t0=$(date +%s.%N)
start_node 1 -relay
s1=$(seed_addr 1)
start_node 2 -relay -seeds="$s1"
seeds="$s1,$(seed_addr 2)"
for ((i = 3; i <= nodes; i++)); do start_node "$i" -seeds="$seeds"; done
echo "$nodes nodes started in $(python3 -c "import time;print(round(time.time()-$t0,1))") s; waiting up to $limit s"

# Every node: distinct peers it logged as verified through the rendezvous,
# and the entries of its cache file.
python3 - "$work" "$nodes" "$limit" "$t0" <<'PY'
import json, os, re, sys, time
work, nodes, limit, t0 = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
line = re.compile(r'QIV peer verified identity (\S+)')
done_at = {}
while time.time() - t0 < limit and len(done_at) < nodes:
    for i in range(1, nodes + 1):
        if i in done_at: continue
        try:
            with open(f'{work}/{i}.log') as f: verified = set(line.findall(f.read()))
        except OSError: continue
        try:
            with open(f'{work}/{i}/verified-public-peers.json') as f: cached = len(json.load(f))
        except (OSError, ValueError): cached = 0
        if len(verified) >= 16 and cached >= 16: done_at[i] = time.time() - t0
    time.sleep(1)
if done_at:
    times = sorted(done_at.values())
    print(f'nodes with >= 16 verified peers and a full cache file: {len(done_at)}/{nodes}')
    print(f'  time from the first start: median {times[len(times)//2]:.1f} s, last {times[-1]:.1f} s')
else:
    print(f'no node reached 16 verified peers and a full cache file within {limit:.0f} s')
PY

# Memory and idle CPU of the qivpeer processes, over a 30 s window.
python3 - "${qpids[@]}" <<'PY'
import os, sys, time
pids = [int(p) for p in sys.argv[1:]]
def rss(p):
    with open(f'/proc/{p}/status') as f:
        for l in f:
            if l.startswith('VmRSS:'): return int(l.split()[1]) / 1024
def cpu(p):
    with open(f'/proc/{p}/stat') as f: fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')
alive = [p for p in pids if os.path.exists(f'/proc/{p}')]
before = {p: cpu(p) for p in alive}
time.sleep(30)
r = sorted(rss(p) for p in alive)
used = sorted((cpu(p) - before[p]) / 30 * 100 for p in alive)
print(f'RSS per node: median {r[len(r)//2]:.1f} MiB, max {r[-1]:.1f} MiB ({len(alive)} alive)')
print(f'CPU per node over 30 s: median {used[len(used)//2]:.2f} %, max {used[-1]:.2f} %')
PY
