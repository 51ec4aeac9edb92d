#!/usr/bin/env python3
"""The one table of bench/run-all.sh: each figure of this tree beside the
baseline's and beside the bound measured in the same run, with the ratios.

  summary.py DIR ours [baseline]

DIR holds bounds.tsv and one <tree>.tsv per tree, rows of measurement,
pair, unit, median, error (tab-separated), several rounds appended; a
figure is the median over its rounds."""
import statistics
import sys
from collections import defaultdict


def load(path):
    rows = defaultdict(list)
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                if len(parts) < 5 or parts[4]:
                    continue  # a failed measurement
                rows[(parts[0], parts[1])].append(float(parts[3]))
    except FileNotFoundError:
        pass
    return {k: statistics.median(v) for k, v in rows.items()}


def main():
    out, trees = sys.argv[1], sys.argv[2:]
    bounds = load(f"{out}/bounds.tsv")
    data = {t: load(f"{out}/{t}.tsv") for t in trees}

    raw = bounds.get(("raw loopback TCP copy, one stream", "kernel"))
    chacha = bounds.get(("ChaCha20-Poly1305, one core, 64 KiB messages", "openssl speed"))
    aes = bounds.get(("AES-256-GCM, one core, 16 KiB records", "openssl speed"))
    ping = bounds.get(("TCP ping-pong, 64 B round trip", "kernel"))

    def one_core(aead):
        return 1 / (1 / raw + 1 / aead) if raw and aead else None

    def get(tree, key, scale=1.0):
        v = data.get(tree, {}).get(key)
        return None if v is None else v * scale

    per_conn = 1024 / 100  # MiB per 100 connections, in KiB per connection
    # figure, unit, key in each tree, bound (value or a per-tree key), bound's name, goal
    figures = [
        ("one stream, Noise", "Gbit/s", ("throughput TCP+Noise", "ours→ours"), 1, one_core(chacha),
         f"1/(1/raw {fmt(raw)} + 1/ChaCha20-Poly1305 {fmt(chacha)})", ">= 0.9 of bound"),
        ("one stream, TLS", "Gbit/s", ("throughput TCP+TLS", "ours→ours"), 1, one_core(aes),
         f"1/(1/raw {fmt(raw)} + 1/AES-256-GCM {fmt(aes)})", ">= 0.9 of bound"),
        ("one stream, QUIC", "Gbit/s", ("one-stream throughput", "ours→ours QUIC"), 1, raw,
         "raw loopback TCP copy", ">= 0.4 of bound"),
        ("one stream, js→js Noise", "Gbit/s", ("throughput TCP+Noise", "js→js"), 1, one_core(chacha),
         "one-core bound, as above", ""),
        ("dial to first echo, TCP+TLS", "ms", ("dial to first echo, TLS", "ours→ours"), 1,
         ("dial to first echo, Noise", "ours→ours"), "Noise dial, same tree", "< 2 ms"),
        ("dial to first echo, Noise", "ms", ("dial to first echo, Noise", "ours→ours"), 1,
         ("dial to first echo, Noise", "js→js"), "js→js Noise dial", ""),
        ("dial to first echo, QUIC", "ms", ("dial to first echo", "ours→ours QUIC"), 1,
         ("dial to first echo", "QUIC handshake alone (endpoints)"), "QUIC handshake alone", ""),
        ("echo round trip, warm, Noise", "ms", ("echo round trip, warm stream, Noise", "ours→ours"), 1, ping,
         "TCP ping-pong, 64 B", ""),
        ("memory per idle connection", "KiB", ("RSS growth per 100 inbound Noise conns", "qivpeer"), per_conn,
         ("RSS growth per 100 inbound Noise conns", "js (peer.mjs listen)"), "js-libp2p (scaled alike)",
         "<= 40 KiB"),
        ("idle RSS", "MiB", ("idle RSS", "qivpeer"), 1, ("idle RSS", "js (peer.mjs listen)"), "js-libp2p idle",
         "<= 10 MiB"),
        ("copies per payload byte, Noise", "copies", ("user-space copies per payload byte, both ends, Noise",
                                                       "conn_bench"), 1, 4.0, "2 a side, sender + receiver", "<= 4"),
        ("copies per payload byte, TLS", "copies", ("user-space copies per payload byte, both ends, TLS",
                                                     "conn_bench"), 1, 4.0, "2 a side, sender + receiver", "<= 4"),
        ("copies per payload byte, QUIC", "copies", ("user-space copies per payload byte, both ends, QUIC",
                                                      "quic_bench"), 1, 4.0, "2 a side, sender + receiver", "<= 4"),
        ("bridge remote read", "ms", ("GET /peer/{R}/qiv-mainnet/health", "bridge"), 1,
         ("GET /peer/{R}/qiv-mainnet/health", "floor"), "2 x (warm echo + local GET)", "<= 1.5 x floor"),
    ]

    header = ["figure", "unit"]
    for t in trees:
        header += [t, "bound", f"{t}/bound"]
    if "baseline" in trees:
        header += ["ours/baseline"]
    header += ["bound is", "goal"]
    table = [header]
    for name, unit, key, scale, bound, bound_name, goal in figures:
        row = [name, unit]
        values = {}
        for t in trees:
            v = get(t, key, scale)
            b = get(t, bound, scale) if isinstance(bound, tuple) else bound
            values[t] = v
            row += [fmt(v), fmt(b), fmt(v / b if v and b else None)]
        if "baseline" in trees:
            o, b = values.get("ours"), values.get("baseline")
            row.append(fmt(o / b if o and b else None))
        row += [bound_name, goal]
        table.append(row)

    widths = [max(len(r[i]) for r in table) for i in range(len(header))]
    for i, r in enumerate(table):
        print("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |")
        if i == 0:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    print("\nbounds of this run: raw loopback TCP copy %s Gbit/s, ChaCha20-Poly1305 %s Gbit/s, AES-256-GCM %s "
          "Gbit/s, TCP ping-pong %s ms; '-' is a figure that failed or was not run." % (
              fmt(raw), fmt(chacha), fmt(aes), fmt(ping)))


def fmt(v):
    if v is None:
        return "-"
    if v >= 100:
        return f"{v:.0f}"
    if v >= 10:
        return f"{v:.1f}"
    return f"{v:.3g}" if v < 1 else f"{v:.2f}"


if __name__ == "__main__":
    main()
