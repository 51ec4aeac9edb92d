// The js-libp2p dialer of the host benchmark (bench/host_bench.cpp): one
// measurement against a listener that speaks /sink/1.0.0 and /echo/1.0.0
// (tests/interop/peer.mjs or our host), then one JSON line on stdout with
// the times in milliseconds. The node is set up as peer.mjs sets up its
// own, so js-to-js and js-to-ours figures come from the same code.
//
//   node --import .../polyfill.mjs host_bench_dialer.mjs <multiaddr/p2p/...>
//        --security noise|tls  and one of   (a /quic-v1 target dials over QUIC,
//                                             whose TLS leaves --security aside)
//        --sink <bytes> --repeat N   N sink runs on one connection
//        --dial-echo N               N fresh connections, each dial + one echo
//        --rtt N --size B            N echo round trips of B bytes on one stream
//
// Each mode runs a warm-up first that is not counted.
//
// The script is run from a folder whose node_modules is tests/interop's.

import { noise } from '@chainsafe/libp2p-noise'
import { quic } from '@chainsafe/libp2p-quic'
import { yamux } from '@chainsafe/libp2p-yamux'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { tls } from '@libp2p/tls'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

const ECHO = '/echo/1.0.0'
const SINK = '/sink/1.0.0'
const SINK_CHUNK = 64 * 1024
const WARMUP_SINK_BYTES = 16 * 1024 * 1024
const WARMUP_DIALS = 2
const WARMUP_RTTS = 20
// Every step together must end by then, or the run reports a failure.
const DEADLINE_MS = 600000

function parseArgs (argv) {
  const opts = { target: undefined, security: 'noise', mode: undefined, count: 0, bytes: 0, repeat: 1, size: 64 }
  const number = (flag, text) => {
    if (!/^\d+$/.test(text ?? '') || !Number.isSafeInteger(Number(text))) throw new Error(`${flag} needs a whole number`)
    return Number(text)
  }
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i]
    switch (arg) {
      case '--security': opts.security = argv[++i]; break
      case '--sink': opts.mode = 'sink'; opts.bytes = number(arg, argv[++i]); break
      case '--repeat': opts.repeat = number(arg, argv[++i]); break
      case '--dial-echo': opts.mode = 'dial-echo'; opts.count = number(arg, argv[++i]); break
      case '--rtt': opts.mode = 'rtt'; opts.count = number(arg, argv[++i]); break
      case '--size': opts.size = number(arg, argv[++i]); break
      default:
        if (arg.startsWith('--') || opts.target !== undefined) throw new Error(`unexpected argument ${arg}`)
        opts.target = arg
    }
  }
  if (opts.target === undefined || opts.mode === undefined) throw new Error('usage: host_bench_dialer.mjs <multiaddr> --security noise|tls (--sink B --repeat N | --dial-echo N | --rtt N --size B)')
  if (!['noise', 'tls'].includes(opts.security)) throw new Error('--security must be noise or tls')
  if (opts.size < 1) throw new Error('--size must be at least 1')
  return opts
}

async function startNode (security, overQuic) {
  return createLibp2p({
    privateKey: await generateKeyPair('Ed25519'),
    addresses: { listen: [] },
    transports: overQuic ? [tcp(), quic()] : [tcp()],
    connectionEncrypters: security === 'tls' ? [tls()] : [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify({ runOnConnectionOpen: false }), ping: ping() },
    connectionManager: {
      maxConnections: 10000,
      maxIncomingPendingConnections: 10000,
      inboundConnectionThreshold: 10000
    },
    connectionMonitor: { enabled: false }
  })
}

const now = () => process.hrtime.bigint()
const msSince = (start) => Number(now() - start) / 1e6

async function readAll (stream) {
  const chunks = []
  for await (const chunk of stream) chunks.push(chunk.subarray())
  return Buffer.concat(chunks)
}

// Time from the first byte sent to the count received, as peer.mjs's sink.
async function sinkOnce (connection, total, signal) {
  const stream = await connection.newStream(SINK, { signal })
  const reply = readAll(stream)
  const chunk = new Uint8Array(SINK_CHUNK)
  const started = now()
  for (let left = total; left > 0; left -= chunk.length) {
    const piece = left >= chunk.length ? chunk : chunk.subarray(0, left)
    if (!stream.send(piece)) await stream.onDrain({ signal })
  }
  await stream.close({ signal })
  const answer = (await reply).toString('utf8')
  const ms = msSince(started)
  if (answer !== String(total)) throw new Error(`sink answered ${JSON.stringify(answer)}, sent ${total} bytes`)
  return ms
}

async function sinkRuns (node, target, opts, signal) {
  const connection = await node.dial(target, { signal })
  await sinkOnce(connection, Math.min(opts.bytes, WARMUP_SINK_BYTES), signal)
  const ms = []
  for (let i = 0; i < opts.repeat; i++) ms.push(await sinkOnce(connection, opts.bytes, signal))
  return ms
}

// A fresh connection each time: dial, open an echo stream, send one byte
// and read it back (the time covers that much), then close and disconnect.
// Closing only after the echo matches our dialer (bench/host/bench_protocols.h).
async function dialEchoOnce (node, target, signal) {
  const started = now()
  const connection = await node.dial(target, { signal })
  const stream = await connection.newStream(ECHO, { signal })
  const incoming = stream[Symbol.asyncIterator]()
  stream.send(Uint8Array.of(0x78))
  const { value, done } = await incoming.next()
  const ms = msSince(started)
  if (done || value.byteLength !== 1 || value.subarray()[0] !== 0x78) throw new Error('echo did not return the byte')
  await stream.close({ signal })
  if (!(await incoming.next()).done) throw new Error('echo returned more than was sent')
  await connection.close({ signal })
  return ms
}

async function dialEchoRuns (node, target, opts, signal) {
  for (let i = 0; i < WARMUP_DIALS; i++) await dialEchoOnce(node, target, signal)
  const ms = []
  for (let i = 0; i < opts.count; i++) ms.push(await dialEchoOnce(node, target, signal))
  return ms
}

// Round trips of `size` bytes on one open echo stream: each waits for all
// of its bytes to come back before the next is sent.
async function rttRuns (node, target, opts, signal) {
  const connection = await node.dial(target, { signal })
  const stream = await connection.newStream(ECHO, { signal })
  const incoming = stream[Symbol.asyncIterator]()
  const message = new Uint8Array(opts.size).fill(0x61)
  const roundTrip = async () => {
    const started = now()
    if (!stream.send(message)) await stream.onDrain({ signal })
    for (let got = 0; got < message.length;) {
      const { value, done } = await incoming.next()
      if (done) throw new Error('echo stream ended early')
      got += value.byteLength
    }
    return msSince(started)
  }
  for (let i = 0; i < WARMUP_RTTS; i++) await roundTrip()
  const ms = []
  for (let i = 0; i < opts.count; i++) ms.push(await roundTrip())
  await stream.close({ signal })
  return ms
}

function finish (object, code) {
  process.stdout.write(JSON.stringify(object) + '\n', () => process.exit(code))
}

async function main () {
  let node
  try {
    const opts = parseArgs(process.argv.slice(2))
    const target = multiaddr(opts.target)
    node = await startNode(opts.security, /\/quic-v1(\/|$)/.test(opts.target))
    const signal = AbortSignal.timeout(DEADLINE_MS)
    const run = { sink: sinkRuns, 'dial-echo': dialEchoRuns, rtt: rttRuns }[opts.mode]
    const ms = await run(node, target, opts, signal)
    await node.stop().catch(() => {})
    finish({ ok: true, ms }, 0)
  } catch (err) {
    if (node) await node.stop().catch(() => {})
    finish({ ok: false, error: `${err?.name ?? 'Error'}: ${err?.message ?? String(err)}` }, 1)
  }
}

main()
