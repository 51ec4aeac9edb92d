// js-libp2p's Circuit Relay v2 for the C++ relay interop tests. Prints JSON
// lines on stdout and runs until its standard input ends.
//
//   relay_peer.mjs relay [--data <bytes>] [--duration <ms>]
//       a js relay on 127.0.0.1; prints {"event":"listening",...}
//   relay_peer.mjs client --relay <relay multiaddr/p2p/..>
//       [--dial <relayed multiaddr> (--echo <text> | --sink <bytes>) [--hold <ms>] [--no-marker]]
//       reserves at the relay (listens on its /p2p-circuit address), serves
//       /echo/1.0.0 and /sink/1.0.0 over relayed connections, and then, with
//       --dial, opens one stream over a relayed connection and reports it
//   relay_peer.mjs raw --relay <relay multiaddr/p2p/..> [--nodes N] [--reserve K]
//       [--connect <peer id> --count M]
//       N nodes each send K RESERVE requests, each on a hop stream of its
//       own, and report every answer's status; then node 0 sends M CONNECT
//       requests to the peer, holding each granted stream open
// Any command: [--run-ms <ms>] runs that long instead of until the end of
// standard input (for a parent that gives it none).

import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { identify } from '@libp2p/identify'
import { peerIdFromString } from '@libp2p/peer-id'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

const ECHO = '/echo/1.0.0'
const SINK = '/sink/1.0.0'
const HOP = '/libp2p/circuit/relay/0.2.0/hop'

function emit (object) {
  process.stdout.write(JSON.stringify(object) + '\n')
}

function errorText (err) {
  return err == null ? 'unknown error' : `${err.name && err.name !== 'Error' ? err.name + ': ' : ''}${err.message ?? String(err)}`
}

function parseArgs (argv) {
  const [command, ...rest] = argv
  const opts = { command, nodes: 1, reserve: 0, count: 0, marker: true }
  for (let i = 0; i < rest.length; i++) {
    const flag = rest[i]
    const value = () => {
      if (i + 1 >= rest.length) throw new Error(`${flag} needs a value`)
      return rest[++i]
    }
    switch (flag) {
      case '--data': opts.data = BigInt(value()); break
      case '--duration': opts.duration = Number(value()); break
      case '--relay': opts.relay = value(); break
      case '--dial': opts.dial = value(); break
      case '--echo': opts.echo = value(); break
      case '--sink': opts.sink = Number(value()); break
      case '--hold': opts.hold = Number(value()); break
      case '--no-marker': opts.marker = false; break
      case '--nodes': opts.nodes = Number(value()); break
      case '--reserve': opts.reserve = Number(value()); break
      case '--connect': opts.connect = value(); break
      case '--count': opts.count = Number(value()); break
      case '--run-ms': opts.runMs = Number(value()); break
      default: throw new Error(`unexpected argument ${JSON.stringify(flag)}`)
    }
  }
  if (!['relay', 'client', 'raw'].includes(command)) throw new Error(`unknown command ${JSON.stringify(command)}`)
  if (command !== 'relay' && opts.relay === undefined) throw new Error(`${command} needs --relay`)
  return opts
}

// Loopback tests open many connections at once; js's defaults throttle them.
const connectionManager = { maxConnections: 10000, maxIncomingPendingConnections: 10000, inboundConnectionThreshold: 10000 }

async function makeNode (opts, extra = {}) {
  return createLibp2p({
    addresses: { listen: extra.listen ?? [] },
    transports: [tcp(), ...(extra.transports ?? [])],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), ...(extra.services ?? {}) },
    connectionManager,
    connectionMonitor: { enabled: false }
  })
}

async function serveTestProtocols (node) {
  const options = { runOnLimitedConnection: true, maxInboundStreams: 256 }
  await node.handle(ECHO, async (stream) => {
    try {
      for await (const chunk of stream) if (!stream.send(chunk)) await stream.onDrain()
      await stream.close()
    } catch (err) { stream.abort(err) }
  }, options)
  await node.handle(SINK, async (stream) => {
    let bytes = 0
    try {
      for await (const chunk of stream) bytes += chunk.byteLength
      stream.send(new TextEncoder().encode(String(bytes)))
      await stream.close()
    } catch (err) { stream.abort(err) }
  }, options)
}

async function readAll (stream) {
  const parts = []
  for await (const chunk of stream) parts.push(chunk.subarray())
  return Buffer.concat(parts)
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

async function runRelay (opts) {
  const reservations = { maxReservations: 1000, applyDefaultLimit: true }
  if (opts.data !== undefined) reservations.defaultDataLimit = opts.data
  if (opts.duration !== undefined) reservations.defaultDurationLimit = opts.duration
  const node = await makeNode(opts, {
    listen: ['/ip4/127.0.0.1/tcp/0'],
    services: { relay: circuitRelayServer({ reservations }) }
  })
  emit({ event: 'listening', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })
  return node
}

async function runClient (opts) {
  const node = await makeNode(opts, { listen: [`${opts.relay}/p2p-circuit`], transports: [circuitRelayTransport()] })
  await serveTestProtocols(node)
  const relayed = node.getMultiaddrs().map(String).filter((a) => a.includes('/p2p-circuit'))
  emit({ event: relayed.length > 0 ? 'reserved' : 'not-reserved', peerId: node.peerId.toString(), addrs: relayed })
  if (opts.dial === undefined) return node
  try {
    const connection = await node.dial(multiaddr(opts.dial), { signal: AbortSignal.timeout(30000) })
    if (opts.hold !== undefined) await sleep(opts.hold)
    const protocol = opts.sink !== undefined ? SINK : ECHO
    const stream = await connection.newStream(protocol, { runOnLimitedConnection: opts.marker })
    const payload = opts.sink !== undefined ? new Uint8Array(opts.sink) : new TextEncoder().encode(opts.echo ?? '')
    const reading = readAll(stream)
    for (let at = 0; at < payload.length; at += 16384) {
      if (!stream.send(payload.subarray(at, at + 16384))) await stream.onDrain()
    }
    await stream.close()
    const answer = (await reading).toString()
    // A circuit the relay ends may look like a clean end here: only the
    // whole answer counts as success.
    const expected = opts.sink !== undefined ? String(opts.sink) : (opts.echo ?? '')
    emit({ event: 'result', ok: answer === expected, answer, limited: connection.limits != null })
  } catch (err) {
    emit({ event: 'result', ok: false, error: errorText(err) })
  }
  return node
}

// --- raw hop requests: the bytes of a few messages, written by hand so
//     the test sees each status exactly as the relay sent it.

function varint (n) {
  const out = []
  while (n >= 0x80) { out.push((n & 0x7f) | 0x80); n = Math.floor(n / 128) }
  out.push(n)
  return out
}

function frame (body) {
  return Uint8Array.from([...varint(body.length), ...body])
}

// HopMessage.type = RESERVE (0).
const reserveRequest = () => frame([0x08, 0x00])
// HopMessage.type = CONNECT (1), peer { id }.
function connectRequest (peerId) {
  const id = [...peerId.toMultihash().bytes]
  const peer = [0x0a, ...varint(id.length), ...id]
  return frame([0x08, 0x01, 0x12, ...varint(peer.length), ...peer])
}

// Reads one length-prefixed message and returns its status (field 5).
async function readStatus (stream) {
  let buf = Buffer.alloc(0)
  for await (const chunk of stream) {
    buf = Buffer.concat([buf, chunk.subarray()])
    let len = 0; let shift = 0; let at = 0
    for (; at < buf.length; at++) {
      len += (buf[at] & 0x7f) * 2 ** shift
      shift += 7
      if ((buf[at] & 0x80) === 0) break
    }
    if (at >= buf.length || buf.length < at + 1 + len) continue
    const body = buf.subarray(at + 1, at + 1 + len)
    for (let i = 0; i < body.length;) {
      const key = body[i++]
      let value = 0; let s = 0
      if ((key & 7) === 0) {
        while (body[i] & 0x80) { value += (body[i++] & 0x7f) * 2 ** s; s += 7 }
        value += body[i++] * 2 ** s
        if (key >> 3 === 5) return value
      } else if ((key & 7) === 2) {
        let l = 0; s = 0
        while (body[i] & 0x80) { l += (body[i++] & 0x7f) * 2 ** s; s += 7 }
        l += body[i++] * 2 ** s
        i += l
      } else {
        return -1
      }
    }
    return -1
  }
  return -1
}

async function runRaw (opts) {
  const nodes = []
  for (let n = 0; n < opts.nodes; n++) nodes.push(await makeNode(opts))
  const relay = multiaddr(opts.relay)
  for (let n = 0; n < nodes.length; n++) {
    for (let k = 0; k < opts.reserve; k++) {
      try {
        const stream = await nodes[n].dialProtocol(relay, HOP)
        stream.send(reserveRequest())
        const status = await readStatus(stream)
        emit({ event: 'reserve', node: n, peerId: nodes[n].peerId.toString(), attempt: k, status })
        await stream.close().catch(() => {})
      } catch (err) {
        emit({ event: 'reserve', node: n, attempt: k, status: -1, error: errorText(err) })
      }
    }
  }
  if (opts.connect !== undefined) {
    const target = peerIdFromString(opts.connect)
    const held = []
    for (let k = 0; k < opts.count; k++) {
      try {
        const stream = await nodes[0].dialProtocol(relay, HOP)
        stream.send(connectRequest(target))
        // The answer only: what follows on a granted stream is left unread.
        const status = await readFirstStatus(stream)
        emit({ event: 'connect', attempt: k, status })
        held.push(stream)
      } catch (err) {
        emit({ event: 'connect', attempt: k, status: -1, error: errorText(err) })
      }
    }
  }
  emit({ event: 'done' })
  return nodes
}

// The status of a CONNECT answer, read without ending the stream.
async function readFirstStatus (stream) {
  const iterator = stream[Symbol.asyncIterator]()
  const wrapped = { [Symbol.asyncIterator]: () => ({ next: () => iterator.next() }) }
  return readStatus(wrapped)
}

async function main () {
  const opts = parseArgs(process.argv.slice(2))
  const running = opts.command === 'relay' ? await runRelay(opts)
    : opts.command === 'client' ? await runClient(opts) : await runRaw(opts)
  const stop = async () => {
    for (const node of [running].flat()) await node.stop().catch(() => {})
    process.exit(0)
  }
  if (opts.runMs !== undefined) {
    setTimeout(stop, opts.runMs)
    return
  }
  process.stdin.resume()
  process.stdin.on('end', stop)
}

main().catch((err) => {
  emit({ event: 'fatal', error: errorText(err) })
  process.exit(1)
})
