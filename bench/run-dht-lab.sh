#!/usr/bin/env bash
# The rendezvous at scale: N qivpeer nodes, each in a network namespace of
# its own on one bridge with an ordinary public address (11.1.0.0/16) and a
# small fixture local node answering "/qiv-mainnet/health" for the chain.
# Nodes 1 and 2 are the seeds (-relay, so DHT servers); every other node
# has both as -seeds. With `relays` above 2, nodes 3 to `relays` are -relay
# nodes too: AutoNAT servers, which the others need (three of them agreeing)
# to be judged public and so become DHT servers themselves. Reports the time until every node has logged 16 or
# more distinct "QIV peer verified identity" peers and written a full peer
# cache file (16 entries), then RSS per node (and where one node's memory
# goes) and idle CPU.
#
# Then lookups in the same network: `probes` DHT nodes of ours
# (bench/dht_lab_probe, the daemon's host and DHT) and as many js-libp2p
# kad-dht nodes (bench/js/dht_lab_probe.mjs), each in a namespace of its
# own on the bridge, all started together, join through the seeds and run
# `lookups` lookups each: the rendezvous key's providers (up to 16, as the
# daemon asks) and the closest peers of random keys, each timed where it
# runs. Reports p50/p95 latency and requests per lookup for both, and how
# many of the daemons serve the DHT (announce its protocol), which those
# without -relay do once AutoNAT has judged them public. Figures only;
# needs root (network namespaces); removes everything it made on exit.
#
# Environment, all optional: LAB_ODD_ENV="NAME=value ..." runs the odd
# nodes with that environment, LAB_ODD_BINARY=<qivpeer> runs them from
# another build, and either reports their memory beside the even ones'
# (an A/B test in one run); LAB_ODD_PROBE_ENV="NAME=value ..." runs the
# odd probes of ours with that environment and reports their lookups apart
# as "odd" (the same A/B for lookups); LAB_HEAPTRACK=<index> runs that node
# under heaptrack; LAB_KEEP=<dir> keeps the probes' lines, the node logs
# and the heaptrack file there.
#
#   bench/run-dht-lab.sh [nodes (100)] [build dir (build/release)] [limit s (300)]
#                        [probes of each kind (10)] [lookups per probe (20)] [relays (2)]
set -euo pipefail
cd "$(dirname "$0")/.."
nodes=${1:-100}
build=${2:-build/release}
limit=${3:-300}
probes=${4:-10}
lookups=${5:-20}
relays=${6:-2}
qivpeer=$(realpath "$build/src/qivpeer/qivpeer")
probe=$(realpath "$build/bench/dht_lab_probe")
[[ -x $qivpeer ]] || { echo "no $qivpeer; build first" >&2; exit 1; }
[[ -x $probe ]] || { echo "no $probe; build the dht_lab_probe target" >&2; exit 1; }
interop=$(realpath tests/interop)
[[ -f $interop/node_modules/@libp2p/kad-dht/package.json ]] || { echo "run scripts/npm-deps.sh first" >&2; exit 1; }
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
  if [[ -n ${LAB_KEEP:-} ]]; then
    mkdir -p "$LAB_KEEP"
    cp "$work"/probe-*.out "$work"/probe-*.err "$work"/*.log "$work"/heaptrack.* "$LAB_KEEP"/ 2>/dev/null || true
  fi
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
make_ns() {  # index: a namespace on the bridge with its address
  local i=$1 ns=$tag-$1
  ip netns add "$ns"; made+=("$ns")
  ip -n "$ns" link set lo up
  ip link add "v$tag-$i" netns "$hub" type veth peer name eth0 netns "$ns"
  ip -n "$hub" link set "v$tag-$i" master br0 up
  ip -n "$ns" addr add "$(ip_of "$i")/16" dev eth0
  ip -n "$ns" link set eth0 up
  mkdir -p "$work/$i"
}
for ((i = 1; i <= nodes; i++)); do
  make_ns "$i"
  ip netns exec "$tag-$i" python3 "$work/fixture.py" &
  pids+=($!)
done

start_node() {  # index, flags...
  local i=$1; shift
  local pre=()
  (( i % 2 == 1 )) && [[ -n ${LAB_ODD_ENV:-} ]] && pre=(env $LAB_ODD_ENV)
  [[ ${LAB_HEAPTRACK:-} == "$i" ]] && pre+=(heaptrack -o "$work/heaptrack.node$i")
  local bin=$qivpeer
  (( i % 2 == 1 )) && [[ -n ${LAB_ODD_BINARY:-} ]] && bin=$(realpath "$LAB_ODD_BINARY")
  (cd "$work/$i" && exec ip netns exec "$tag-$i" "${pre[@]}" "$bin" -port 20001 -bridge 21001 -key node.key "$@" 2>"$work/$i.log") &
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
for ((i = 3; i <= nodes; i++)); do
  if (( i <= relays )); then start_node "$i" -relay -seeds="$seeds"; else start_node "$i" -seeds="$seeds"; fi
done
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
python3 - "${!qpids[@]}" -- "${qpids[@]}" <<'PY'
import os, sys, time
sep = sys.argv.index('--')
index = dict(zip((int(p) for p in sys.argv[sep + 1:]), (int(i) for i in sys.argv[1:sep])))
pids = list(index)
def rss(p):
    with open(f'/proc/{p}/status') as f:
        for l in f:
            if l.startswith('VmRSS:'): return int(l.split()[1]) / 1024
def rollup(p, field):  # MiB; Pss shares the pages of the common binary and libraries out
    with open(f'/proc/{p}/smaps_rollup') as f:
        for l in f:
            if l.startswith(field + ':'): return int(l.split()[1]) / 1024
def cpu(p):
    with open(f'/proc/{p}/stat') as f: fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')
alive = [p for p in pids if os.path.exists(f'/proc/{p}')]
before = {p: cpu(p) for p in alive}
time.sleep(30)
r = sorted(rss(p) for p in alive)
used = sorted((cpu(p) - before[p]) / 30 * 100 for p in alive)
print(f'RSS per node: median {r[len(r)//2]:.1f} MiB, max {r[-1]:.1f} MiB ({len(alive)} alive)')
pss = sorted(rollup(p, 'Pss') for p in alive)
anon = sorted(rollup(p, 'Anonymous') for p in alive)
print(f'  of which anonymous (heap, stacks, pools): median {anon[len(anon)//2]:.1f} MiB, max {anon[-1]:.1f} MiB; '
      f'PSS median {pss[len(pss)//2]:.1f} MiB')
odd_with = ' '.join(filter(None, (os.environ.get('LAB_ODD_ENV'), os.environ.get('LAB_ODD_BINARY'))))
if odd_with:
    for name, odd in (('odd (with ' + odd_with + ')', 1), ('even', 0)):
        g = [p for p in alive if index[p] % 2 == odd]
        gr = sorted(rss(p) for p in g); ga = sorted(rollup(p, 'Anonymous') for p in g)
        print(f'  {name}: RSS median {gr[len(gr)//2]:.1f} MiB max {gr[-1]:.1f}, anonymous median {ga[len(ga)//2]:.1f} MiB max {ga[-1]:.1f}')
print(f'CPU per node over 30 s: median {used[len(used)//2]:.2f} %, max {used[-1]:.2f} %')
# Where the memory of the median node goes: resident KiB by kind of mapping.
p = sorted(alive, key=rss)[len(alive) // 2]
kinds, cur = {}, None
with open(f'/proc/{p}/smaps') as f:
    for l in f:
        parts = l.split()
        if '-' in parts[0] and len(parts[0]) > 8 and ':' not in parts[0]:
            path = parts[5] if len(parts) > 5 else ''
            cur = ('heap' if path == '[heap]' else 'stack' if path.startswith('[stack') else
                   'anonymous (thread stacks, arenas, pools)' if path == '' else
                   'qivpeer binary' if path.endswith('/qivpeer') else 'libraries and other files')
        elif parts[0] == 'Rss:' and cur:
            kinds[cur] = kinds.get(cur, 0) + int(parts[1])
threads = len(os.listdir(f'/proc/{p}/task'))
print(f'  median node ({rss(p):.1f} MiB, {threads} threads): ' +
      ', '.join(f'{k} {v / 1024:.1f} MiB' for k, v in sorted(kinds.items(), key=lambda kv: -kv[1])))
PY

# The node under heaptrack: stop the daemon itself (heaptrack's script and
# interpreter sit between it and us), let heaptrack finish, and show what
# held the most memory at the peak.
if [[ -n ${LAB_HEAPTRACK:-} && -n ${qpids[$LAB_HEAPTRACK]:-} ]]; then
  daemon=$(python3 - "${qpids[$LAB_HEAPTRACK]}" <<'PY'
import os, sys
kids = {}
for d in os.listdir('/proc'):
    if not d.isdigit(): continue
    try:
        with open(f'/proc/{d}/stat') as f: s = f.read()
    except OSError: continue
    comm, rest = s[s.index('(') + 1:s.rindex(')')], s[s.rindex(')') + 2:].split()
    kids.setdefault(int(rest[1]), []).append((int(d), comm))
todo = [int(sys.argv[1])]
while todo:
    for pid, comm in kids.get(todo.pop(), []):
        if comm == 'qivpeer': print(pid)
        todo.append(pid)
PY
)
  [[ -n $daemon ]] && kill -INT $daemon
  wait "${qpids[$LAB_HEAPTRACK]}" 2>/dev/null || true
  for f in "$work"/heaptrack.node"$LAB_HEAPTRACK"*; do
    heaptrack_print -f "$f" -p 1 -a 0 -l 0 -T 0 -n 12 -s 0 >"$work/heaptrack.txt" 2>/dev/null || true
    grep -E "^peak heap memory|^peak RSS|^total memory leaked" "$work/heaptrack.txt" || true
    grep -A100 "^PEAK MEMORY CONSUMERS" "$work/heaptrack.txt" | grep -E "^[0-9.]+[KMG]?B? peak memory consumed|^  [a-zA-Z_:~]" | head -40 || true
  done
fi

# Lookups in the same network, ours and js's, all started together.
for ((i = 1; i <= nodes; i++)); do
  grep -m1 -o "/ip4/$(ip_of "$i")/tcp/20001/p2p/[1-9A-HJ-NP-Za-km-z]*" "$work/$i.log" || true
done >"$work/nodes.txt"
mkdir -p "$work/js"
cp bench/js/dht_lab_probe.mjs "$work/js/"
ln -s "$interop/node_modules" "$work/js/node_modules"
probe_pids=()
for ((j = 1; j <= probes; j++)); do
  for impl in ours js; do
    off=1; [[ $impl == js ]] && off=2
    i=$(( nodes + (j - 1) * 2 + off ))
    make_ns "$i"
    if [[ $impl == ours ]]; then
      extra=()
      (( j == 1 )) && extra=(--check-servers "$work/nodes.txt")
      pre=() out=$work/probe-$i.out
      (( j % 2 == 1 )) && [[ -n ${LAB_ODD_PROBE_ENV:-} ]] && pre=(env $LAB_ODD_PROBE_ENV) out=$work/probe-$i.odd.out
      ip netns exec "$tag-$i" "${pre[@]}" "$probe" --port 20001 --seeds "$seeds" --lookups "$lookups" --warmup 20 \
        "${extra[@]}" >"$out" 2>"$work/probe-$i.err" &
    else
      (cd "$work/js" && exec ip netns exec "$tag-$i" node --import "$interop/polyfill.mjs" dht_lab_probe.mjs \
        --port 20001 --seeds "$seeds" --lookups "$lookups" --warmup 20 >"$work/probe-$i.out" 2>"$work/probe-$i.err") &
    fi
    pids+=($!); probe_pids+=($!)
  done
done
echo "$probes probes of ours and $probes of js started; $lookups lookups each"
for p in "${probe_pids[@]}"; do wait "$p" || true; done
python3 - "$work" <<'PY'
import glob, json, statistics, sys
rows, servers = [], None
for path in glob.glob(f'{sys.argv[1]}/probe-*.out'):
    with open(path) as f:
        for l in f:
            try: o = json.loads(l)
            except ValueError: continue
            if 'servers' in o: servers = o
            elif 'kind' in o:
                if path.endswith('.odd.out'): o['impl'] = 'odd'
                rows.append(o)
if servers:
    print(f"daemons serving the DHT: {servers['servers']} of {servers['listed']} ({servers['reached']} reached)")
def pct(xs, q): return sorted(xs)[min(len(xs) - 1, int(q * len(xs)))]
p50, p95 = {}, {}
for kind in ('providers', 'closest'):
    for impl in ('ours', 'odd', 'js'):
        sel = [r for r in rows if r['impl'] == impl and r['kind'] == kind]
        if not sel: continue
        ms = [r['ms'] for r in sel]
        p50[impl, kind] = statistics.median(ms)
        p95[impl, kind] = pct(ms, 0.95)
        print(f"{impl:4} {kind:9} lookups {len(sel):4}: p50 {statistics.median(ms):7.1f} ms, p95 {pct(ms, 0.95):7.1f} ms, "
              f"requests median {statistics.median(r['messages'] for r in sel):5.1f}, "
              f"found median {statistics.median(r['found'] for r in sel):4.1f}, table median {statistics.median(r['table'] for r in sel):4.0f}")
    for impl in ('ours', 'odd'):
        if (impl, kind) in p50 and ('js', kind) in p50 and p50['js', kind] > 0:
            print(f"     {kind:9} {impl}/js: p50 {p50[impl, kind] / p50['js', kind]:.2f}, "
                  f"p95 {p95[impl, kind] / max(p95['js', kind], 1e-9):.2f}")
PY
