// A js-libp2p node with js's hole punching (@libp2p/dcutr 3.0.28) for the
// NAT lab: TCP (and QUIC when an address asks for it), Noise, Yamux,
// identify, ping, AutoNAT, the Circuit Relay v2 transport with a
// reservation at each --relay, and chain-read and echo (served, and sent
// once a punch succeeds) to prove that a stream runs over the direct
// connection. JSON lines on stdout, diagnostics on stderr; runs until its
// standard input ends (when that is a pipe) or a SIGINT/SIGTERM comes.
//
//   node --import ./polyfill.mjs dcutr_peer.mjs [--listen <multiaddr>]... [--announce <multiaddr>]...
//        [--relay <relay multiaddr/p2p/..>]... [--connect <multiaddr/p2p/..>]...
//        [--dial <multiaddr/p2p/..> | --await <peer id>] [--read <path>] [--echo <text>]
//        [--answer <text>] [--timeout <ms>] [--confirm-observed quic]
//
// --listen     listen address (default /ip4/0.0.0.0/tcp/0); a /quic-v1
//              address adds @chainsafe/libp2p-quic
// --announce   an address to advertise as it is (js announces no public
//              TCP address it learnt from others, see README.md)
// --relay      reserve a slot at that relay (listen on its /p2p-circuit)
// --connect    dial these first (AutoNAT servers, say) and keep the
//              connections
// --dial       dial this (typically a relayed address) once reserved and
//              connected, and wait for a direct connection to its peer
// --await      do not dial: wait for a direct connection to that peer, or
//              with "any" to the first peer that reached us through a
//              relay
// --read       once a direct connection to the --dial or --await peer is
//              up, send this chain-read request over it, report the answer
// --echo       likewise, send the text on /echo/1.0.0 and require it back
// --answer     the body answered to every chain-read request (default
//              {"node":"js"})
// --timeout    how long --dial or --await waits for the direct connection
//              (default 30000 ms)
// --confirm-observed quic
//              take every public QUIC address identify reports we were
//              observed at as confirmed, in place of js's AutoNAT, which
//              wants four servers in distinct first-octet networks (a lab
//              has one); js dials QUIC from one client socket, so behind
//              a NAT that observed address is where js can be punched to
//
// Lines, each with an "event":
//   ready      {peerId, addrs}                 once listening
//   reserved   {addrs}                         the relayed addresses, once
//                                              every --relay granted one
//   connected  {target, ok, error?}            per --connect
//   connection {peer, remoteAddr, direction, limited}
//   direct     {peer, remoteAddr, direction, afterRelayedMs}
//              the first direct connection to a peer that had a relayed
//              one, and how long after the relayed one opened
//   dialed     {target, ok, remoteAddr?, limited?, error?}  the --dial
//   outcome    {peer, direct, remoteAddr?, afterRelayedMs?} the end of
//              --dial or --await: a direct connection came in time or not
//              (afterRelayedMs 0: --dial reached the peer directly)
//   read       {peer, request, ok, body?, error?, remoteAddr, limited}
//   echo       {peer, request, ok, body?, error?, remoteAddr, limited}
//   unilateral {peer, ok}  js's plain dial of a peer's public addresses,
//              tried before punching, ended (ok: it connected)
//   upgrade    {peer, role, ok, error?}  one hole punch exchange ended;
//              role "initiator" (js took the relayed connection and sent
//              CONNECT) or "responder"; ok: a direct connection is there
//   chain-read {peer, request, remoteAddr, limited}  a request answered
//   echoed     {peer, bytes, remoteAddr, limited}    an echo stream served
//   disconnect {peer, remoteAddr, direction, limited}
//   observed   {addr}  an observed address taken as confirmed

import { quic } from '@chainsafe/libp2p-quic'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { autoNAT } from '@libp2p/autonat'
import { circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { dcutr } from '@libp2p/dcutr'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'
import { fstatSync } from 'node:fs'

const CHAIN_READ = '/qiv/mainnet-v1/chain-read/1.0.0'
const ECHO = '/echo/1.0.0'
const MAX_REQUEST = 128
const MAX_ANSWER = 1100000

function emit (object) {
  process.stdout.write(JSON.stringify(object) + '\n')
}

function errorText (err) {
  if (err == null) return 'unknown error'
  const name = err.name && err.name !== 'Error' ? `${err.name}: ` : ''
  return `${name}${err.message ?? String(err)}`
}

function parseArgs (argv) {
  const opts = { listen: [], announce: [], relay: [], connect: [], answer: '{"node":"js"}', timeout: 30000 }
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i]
    const value = argv[++i]
    if (value === undefined) throw new Error(`${flag} needs a value`)
    switch (flag) {
      case '--listen': opts.listen.push(value); break
      case '--announce': opts.announce.push(value); break
      case '--relay': opts.relay.push(value); break
      case '--connect': opts.connect.push(value); break
      case '--dial': opts.dial = value; break
      case '--await': opts.await = value; break
      case '--read': opts.read = value; break
      case '--echo': opts.echo = value; break
      case '--answer': opts.answer = value; break
      case '--confirm-observed':
        if (value !== 'quic') throw new Error(`--confirm-observed takes quic, got ${JSON.stringify(value)}`)
        opts.confirmObserved = value
        break
      case '--timeout':
        if (!/^\d+$/.test(value)) throw new Error(`--timeout needs a whole number of ms, got ${JSON.stringify(value)}`)
        opts.timeout = Number(value)
        break
      default: throw new Error(`unexpected argument ${JSON.stringify(flag)}`)
    }
  }
  if (opts.listen.length === 0) opts.listen.push('/ip4/0.0.0.0/tcp/0')
  if (opts.dial !== undefined && opts.await !== undefined) throw new Error('--dial and --await exclude each other')
  if ((opts.read ?? opts.echo) !== undefined && (opts.dial ?? opts.await) === undefined) {
    throw new Error('--read and --echo need --dial or --await')
  }
  return opts
}

const isQuic = (a) => /\/quic-v1(\/|$)/.test(a)
const limited = (connection) => connection.limits != null

function describe (connection) {
  return {
    peer: connection.remotePeer.toString(),
    remoteAddr: connection.remoteAddr.toString(),
    direction: connection.direction,
    limited: limited(connection)
  }
}

// --- chain-read: one frame each way, a 4-byte big-endian length first.

function frame (text) {
  const body = Buffer.from(text, 'utf8')
  const header = Buffer.alloc(4)
  header.writeUInt32BE(body.length)
  return Buffer.concat([header, body])
}

async function readFrame (stream, max) {
  let buffer = Buffer.alloc(0)
  for await (const chunk of stream) {
    buffer = Buffer.concat([buffer, Buffer.from(chunk.subarray())])
    if (buffer.length >= 4) {
      const length = buffer.readUInt32BE(0)
      if (length === 0 || length > max) throw new Error(`invalid frame length ${length}`)
      if (buffer.length >= 4 + length) return buffer.subarray(4, 4 + length).toString('utf8')
    }
  }
  throw new Error(buffer.length === 0 ? 'EOF' : 'unexpected EOF')
}

async function serveChainRead (node, answer) {
  await node.handle(CHAIN_READ, async (stream, connection) => {
    try {
      const request = await readFrame(stream, MAX_REQUEST)
      emit({ event: 'chain-read', ...describe(connection), request })
      stream.send(frame(answer))
      await stream.close()
    } catch (err) {
      stream.abort(err)
    }
  }, { runOnLimitedConnection: true, maxInboundStreams: 64 })
}

async function serveEcho (node) {
  await node.handle(ECHO, async (stream, connection) => {
    let bytes = 0
    try {
      for await (const chunk of stream) {
        bytes += chunk.byteLength
        if (!stream.send(chunk)) await stream.onDrain()
      }
      await stream.close()
      emit({ event: 'echoed', ...describe(connection), bytes })
    } catch (err) {
      stream.abort(err)
    }
  }, { runOnLimitedConnection: true, maxInboundStreams: 64 })
}

async function echo (connection, text, signal) {
  const stream = await connection.newStream(ECHO, { signal })
  const parts = []
  const reading = (async () => { for await (const chunk of stream) parts.push(Buffer.from(chunk.subarray())) })()
  stream.send(Buffer.from(text, 'utf8'))
  await stream.close({ signal })
  await reading
  const body = Buffer.concat(parts).toString('utf8')
  if (body !== text) throw new Error(`echo answered ${JSON.stringify(body)}`)
  return body
}

async function chainRead (connection, request, signal) {
  const stream = await connection.newStream(CHAIN_READ, { signal })
  stream.send(frame(request))
  await stream.close({ signal })
  return readFrame(stream, MAX_ANSWER)
}

// --- what js's DCUtR does, shown without changing it: its two entry
//     points are wrapped to report how they ended.

const DCUTR = '/libp2p/dcutr'

function hasDirect (node, peer) {
  return node.getConnections(peer).some((c) => !limited(c) && c.status === 'open')
}

async function watchHolePunching (node) {
  const service = node.services.dcutr
  const unilateral = service.attemptUnilateralConnectionUpgrade.bind(service)
  service.attemptUnilateralConnectionUpgrade = async (relayed) => {
    const ok = await unilateral(relayed)
    emit({ event: 'unilateral', peer: relayed.remotePeer.toString(), ok })
    return ok
  }
  // js's initiator logs its failures and returns; its outcome is whether a
  // direct connection came.
  const initiate = service.upgradeInbound.bind(service)
  service.upgradeInbound = async (relayed) => {
    const peer = relayed.remotePeer
    try {
      await initiate(relayed)
      emit({ event: 'upgrade', peer: peer.toString(), role: 'initiator', ok: hasDirect(node, peer) })
    } catch (err) {
      emit({ event: 'upgrade', peer: peer.toString(), role: 'initiator', ok: hasDirect(node, peer), error: errorText(err) })
    }
  }
  // The responder's handler was registered at start: registered again,
  // wrapped, with the options js gives it.
  const respond = service.handleIncomingUpgrade
  await node.unhandle(DCUTR)
  await node.handle(DCUTR, async (stream, relayed) => {
    const peer = relayed.remotePeer
    try {
      await respond(stream, relayed)
      emit({ event: 'upgrade', peer: peer.toString(), role: 'responder', ok: hasDirect(node, peer) })
    } catch (err) {
      emit({ event: 'upgrade', peer: peer.toString(), role: 'responder', ok: hasDirect(node, peer), error: errorText(err) })
      throw err
    }
  }, { maxInboundStreams: 1, maxOutboundStreams: 1, runOnLimitedConnection: true })
}

// --- the node

const opts = parseArgs(process.argv.slice(2))
const wantQuic = [...opts.listen, ...opts.announce, ...opts.connect, opts.dial ?? ''].some(isQuic)
const node = await createLibp2p({
  addresses: {
    listen: [...opts.listen, ...opts.relay.map((r) => `${r}/p2p-circuit`)],
    appendAnnounce: opts.announce
  },
  transports: [tcp(), circuitRelayTransport(), ...(wantQuic ? [quic()] : [])],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    ping: ping(),
    autoNAT: autoNAT(),
    dcutr: dcutr(),
    // Only to reach the address manager for --confirm-observed.
    addresses: (components) => ({ manager: components.addressManager })
  },
  // A lab opens many connections in a short time; js's defaults throttle them.
  connectionManager: { maxConnections: 10000, maxIncomingPendingConnections: 10000, inboundConnectionThreshold: 10000 },
  connectionMonitor: { enabled: false }
})
await serveChainRead(node, opts.answer)
await watchHolePunching(node)
await serveEcho(node)

const privateIp4 = /^\/ip4\/(10\.|127\.|192\.168\.|172\.(1[6-9]|2\d|3[01])\.|169\.254\.|0\.)/
if (opts.confirmObserved !== undefined) {
  // The observations come with identify (js files one before it tells of
  // the identify), the relays' ones while the node starts: the whole list
  // is looked at then, and after every identify, so that a CONNECT sent
  // right after the relay's identify carries the address.
  const manager = node.services.addresses.manager
  const confirmed = new Set()
  const confirmObserved = () => {
    for (const addr of manager.getObservedAddrs()) {
      const text = addr.toString()
      if (!isQuic(text) || privateIp4.test(text) || text.includes('/p2p') || confirmed.has(text)) continue
      confirmed.add(text)
      manager.confirmObservedAddr(addr, { type: 'observed' })
      emit({ event: 'observed', addr: text })
    }
  }
  confirmObserved()
  node.addEventListener('peer:identify', confirmObserved)
  setInterval(confirmObserved, 100).unref()
}

// When each peer's first relayed connection opened, and the peers whose
// upgrade was already reported.
const relayedAt = new Map()
const upgraded = new Map()
const waiters = []

node.addEventListener('connection:open', ({ detail: connection }) => {
  const peer = connection.remotePeer.toString()
  emit({ event: 'connection', ...describe(connection) })
  if (limited(connection)) {
    if (!relayedAt.has(peer)) relayedAt.set(peer, Date.now())
    return
  }
  if (!relayedAt.has(peer) || upgraded.has(peer)) return
  const direct = { ...describe(connection), afterRelayedMs: Date.now() - relayedAt.get(peer), connection }
  upgraded.set(peer, direct)
  const { connection: _, limited: __, ...shown } = direct
  emit({ event: 'direct', ...shown })
  for (const w of waiters.splice(0)) w()
})
node.addEventListener('connection:close', ({ detail: connection }) => {
  emit({ event: 'disconnect', ...describe(connection) })
})

emit({ event: 'ready', peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

async function waitReserved (deadline) {
  for (;;) {
    const relayed = node.getMultiaddrs().map(String).filter((a) => a.includes('/p2p-circuit'))
    const granted = opts.relay.filter((r) => relayed.some((a) => a.startsWith(`${r}/p2p-circuit`)))
    if (granted.length === opts.relay.length) return relayed
    if (Date.now() >= deadline) return null
    await sleep(100)
  }
}

// The direct connection to `peer` once there is one, or null at `deadline`.
async function waitDirect (peer, deadline) {
  for (;;) {
    if (peer === 'any') {
      const first = [...upgraded.keys()][0] ?? [...relayedAt.keys()][0]
      if (first === undefined) {
        const left = deadline - Date.now()
        if (left <= 0) return null
        await sleep(Math.min(left, 100))
        continue
      }
      peer = first
    }
    const known = upgraded.get(peer)
    if (known != null && known.connection.status === 'open') return known
    const open = node.getConnections().find((c) => c.remotePeer.toString() === peer && !limited(c) && c.status === 'open')
    if (open != null && relayedAt.has(peer)) return { ...describe(open), afterRelayedMs: null, connection: open }
    const left = deadline - Date.now()
    if (left <= 0) return null
    await Promise.race([new Promise((resolve) => waiters.push(resolve)), sleep(Math.min(left, 200))])
  }
}

async function run () {
  for (const target of opts.connect) {
    try {
      await node.dial(multiaddr(target), { signal: AbortSignal.timeout(20000) })
      emit({ event: 'connected', target, ok: true })
    } catch (err) {
      emit({ event: 'connected', target, ok: false, error: errorText(err) })
    }
  }
  if (opts.relay.length > 0) {
    const relayed = await waitReserved(Date.now() + 30000)
    emit(relayed != null ? { event: 'reserved', addrs: relayed } : { event: 'not-reserved', addrs: node.getMultiaddrs().map(String) })
  }
  if ((opts.dial ?? opts.await) === undefined) return
  const deadline = Date.now() + opts.timeout
  let peer = opts.await
  // A peer dialled at an address of its own is direct from the start.
  let direct = null
  if (opts.dial !== undefined) {
    const target = multiaddr(opts.dial)
    peer = target.getComponents().findLast((c) => c.name === 'p2p')?.value
    try {
      const connection = await node.dial(target, { signal: AbortSignal.timeout(opts.timeout) })
      emit({ event: 'dialed', target: opts.dial, ok: true, remoteAddr: connection.remoteAddr.toString(), limited: limited(connection) })
      if (!limited(connection)) direct = { ...describe(connection), afterRelayedMs: 0, connection }
    } catch (err) {
      emit({ event: 'dialed', target: opts.dial, ok: false, error: errorText(err) })
      return
    }
  }
  direct ??= await waitDirect(peer, deadline)
  if (direct != null) peer = direct.peer
  if (direct == null) {
    emit({ event: 'outcome', peer, direct: false })
    return
  }
  emit({ event: 'outcome', peer, direct: true, remoteAddr: direct.remoteAddr, afterRelayedMs: direct.afterRelayedMs })
  const over = { remoteAddr: direct.connection.remoteAddr.toString(), limited: limited(direct.connection) }
  const steps = [['read', opts.read, chainRead], ['echo', opts.echo, echo]]
  for (const [event, request, step] of steps) {
    if (request === undefined) continue
    try {
      const body = await step(direct.connection, request, AbortSignal.timeout(20000))
      emit({ event, peer, request, ok: true, body, ...over })
    } catch (err) {
      emit({ event, peer, request, ok: false, error: errorText(err), ...over })
    }
  }
}

run().catch((err) => emit({ event: 'fatal', error: errorText(err) }))

let stopping = false
async function stop () {
  if (stopping) return
  stopping = true
  await node.stop().catch(() => {})
  process.exit(0)
}
process.on('SIGTERM', stop)
process.on('SIGINT', stop)
// A parent that hands us a pipe stops us by closing it; /dev/null would
// end at once.
const input = fstatSync(0)
if (input.isFIFO() || input.isSocket()) {
  process.stdin.on('end', stop)
  process.stdin.on('close', stop)
  process.stdin.resume()
} else {
  setInterval(() => {}, 1 << 30)
}
