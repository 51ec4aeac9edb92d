// A js-libp2p peer for the C++ interop tests to drive. Talks JSON lines on
// stdout (one object per line); diagnostics go to stderr. See README.md.
//
//   node --import ./polyfill.mjs peer.mjs listen [options]
//   node --import ./polyfill.mjs peer.mjs dial <multiaddr/p2p/...> [options]

import { noise } from '@chainsafe/libp2p-noise'
import { quic } from '@chainsafe/libp2p-quic'
import { yamux } from '@chainsafe/libp2p-yamux'
import { generateKeyPair, privateKeyFromProtobuf } from '@libp2p/crypto/keys'
import { identify, identifyPush } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { tls } from '@libp2p/tls'
import { webSockets } from '@libp2p/websockets'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'
import { readFile } from 'node:fs/promises'

const ECHO = '/echo/1.0.0'
const SINK = '/sink/1.0.0'
const SINK_CHUNK = 64 * 1024
// Bounds the number of concurrent test streams per protocol and connection.
const MAX_TEST_STREAMS = 256

const USAGE = `usage:
  peer.mjs listen [--security noise|tls|both] [--muxer yamux] [--listen <multiaddr>]...
                  [common options]
  peer.mjs dial <multiaddr-with-/p2p/> [--security noise|tls|both] [--muxer yamux]
                [--ping N] [--echo <text>] [--sink <bytes>] [--identify] [--stay]
                [--listen <multiaddr>]... [--timeout <ms>] [common options]
common options: [--key-type ed25519|secp256k1|rsa] [--private-key <protobuf hex>]
                [--agent-version <text>] [--identify-push] [--monitor]
                [--tls-cert <pem file> --tls-key <pem file>]`

// ------------------------------------------------------------ arguments --

class UsageError extends Error {}

function parseArgs (argv) {
  const [command, ...rest] = argv
  if (command !== 'listen' && command !== 'dial') throw new UsageError(`unknown command ${JSON.stringify(command ?? '')}`)
  const opts = {
    command,
    target: undefined,
    security: 'noise',
    muxer: 'yamux',
    listen: [],
    ping: 0,
    echo: undefined,
    sink: undefined,
    identify: false,
    identifyPush: false,
    stay: false,
    monitor: false,
    timeout: 20000,
    keyType: 'ed25519',
    privateKey: undefined,
    agentVersion: undefined,
    tlsCert: undefined,
    tlsKey: undefined
  }
  const valueOf = (flag, i) => {
    if (i >= rest.length) throw new UsageError(`${flag} needs a value`)
    return rest[i]
  }
  const count = (flag, text, min) => {
    if (!/^\d+$/.test(text) || Number(text) < min || !Number.isSafeInteger(Number(text))) {
      throw new UsageError(`${flag} needs a whole number >= ${min}, got ${JSON.stringify(text)}`)
    }
    return Number(text)
  }
  for (let i = 0; i < rest.length; i++) {
    const arg = rest[i]
    switch (arg) {
      case '--security': opts.security = valueOf(arg, ++i); break
      case '--muxer': opts.muxer = valueOf(arg, ++i); break
      case '--listen': opts.listen.push(valueOf(arg, ++i)); break
      case '--ping': opts.ping = count(arg, valueOf(arg, ++i), 1); break
      case '--echo': opts.echo = valueOf(arg, ++i); break
      case '--sink': opts.sink = count(arg, valueOf(arg, ++i), 0); break
      case '--timeout': opts.timeout = count(arg, valueOf(arg, ++i), 1); break
      case '--key-type': opts.keyType = valueOf(arg, ++i); break
      case '--private-key': opts.privateKey = valueOf(arg, ++i); break
      case '--agent-version': opts.agentVersion = valueOf(arg, ++i); break
      case '--tls-cert': opts.tlsCert = valueOf(arg, ++i); break
      case '--tls-key': opts.tlsKey = valueOf(arg, ++i); break
      case '--identify': opts.identify = true; break
      case '--identify-push': opts.identifyPush = true; break
      case '--stay': opts.stay = true; break
      case '--monitor': opts.monitor = true; break
      default:
        if (arg.startsWith('--') || command !== 'dial' || opts.target !== undefined) {
          throw new UsageError(`unexpected argument ${JSON.stringify(arg)}`)
        }
        opts.target = arg
    }
  }
  if (command === 'dial' && opts.target === undefined) throw new UsageError('dial needs a multiaddr')
  if (command === 'listen' && opts.listen.length === 0) opts.listen.push('/ip4/127.0.0.1/tcp/0')
  if (!['noise', 'tls', 'both'].includes(opts.security)) throw new UsageError(`--security must be noise, tls or both, got ${JSON.stringify(opts.security)}`)
  if (opts.muxer !== 'yamux') throw new UsageError(`--muxer must be yamux, got ${JSON.stringify(opts.muxer)}`)
  if ((opts.tlsCert === undefined) !== (opts.tlsKey === undefined)) throw new UsageError('--tls-cert and --tls-key go together')
  if (!['ed25519', 'secp256k1', 'rsa'].includes(opts.keyType)) throw new UsageError(`--key-type must be ed25519, secp256k1 or rsa, got ${JSON.stringify(opts.keyType)}`)
  return opts
}

// --------------------------------------------------------------- output --

function emit (object) {
  process.stdout.write(JSON.stringify(object) + '\n')
}

function errorText (err) {
  if (err == null) return 'unknown error'
  const name = err.name && err.name !== 'Error' ? `${err.name}: ` : ''
  return `${name}${err.message ?? String(err)}`
}

// Writes the last line, then exits once stdout has taken it (a pipe may be
// slower than process.exit).
function finish (object, code) {
  process.stdout.write(JSON.stringify(object) + '\n', () => process.exit(code))
}

function describeConnection (connection) {
  return {
    peer: connection.remotePeer.toString(),
    remoteAddr: connection.remoteAddr.toString(),
    direction: connection.direction,
    encryption: connection.encryption,
    multiplexer: connection.multiplexer
  }
}

function describeIdentify (result) {
  return {
    peer: result.peerId.toString(),
    protocols: [...result.protocols].sort(),
    agentVersion: result.agentVersion ?? null,
    protocolVersion: result.protocolVersion ?? null,
    listenAddrs: result.listenAddrs.map((a) => a.toString()),
    observedAddr: result.observedAddr?.toString() ?? null,
    // js only reports a record that opened, verified, and names this peer;
    // a bad one makes identify fail instead.
    signedPeerRecord: result.signedPeerRecord != null,
    signedPeerRecordSeq: result.signedPeerRecord?.seq.toString() ?? null,
    signedPeerRecordAddrs: result.signedPeerRecord?.addresses.map((a) => a.toString()) ?? null
  }
}

// ---------------------------------------------------------------- node --

async function loadKey (opts) {
  if (opts.privateKey !== undefined) {
    if (!/^([0-9a-f]{2})+$/i.test(opts.privateKey)) throw new UsageError('--private-key must be hex')
    return privateKeyFromProtobuf(Uint8Array.from(Buffer.from(opts.privateKey, 'hex')))
  }
  return opts.keyType === 'rsa' ? generateKeyPair('RSA', 2048)
    : opts.keyType === 'secp256k1' ? generateKeyPair('secp256k1')
      : generateKeyPair('Ed25519')
}

// A QUIC address (/udp/../quic-v1) among the listen addresses or as the
// dial target adds js's QUIC transport, which brings its own TLS and
// stream multiplexing.
function usesQuic (opts) {
  return [...opts.listen, opts.target ?? ''].some((a) => /\/quic-v1(\/|$)/.test(a))
}

function withQuic (opts, transports) {
  return usesQuic(opts) ? [...transports, quic()] : transports
}

function encrypters (security) {
  // With both, noise is proposed first when dialing.
  return {
    noise: [noise()],
    tls: [tls()],
    both: [noise(), tls()]
  }[security]
}

// A WebSocket address among the listen addresses or as the dial target
// brings in the WebSocket transport; a secure one (/wss, /tls/ws) listens
// with the --tls-cert and --tls-key pair.
function usesWebSockets (opts) {
  return [...opts.listen, opts.target ?? ''].some((a) => /\/(ws|wss)(\/|$)/.test(a))
}

async function transportsFor (opts) {
  const transports = [tcp()]
  if (!usesWebSockets(opts)) return transports
  const init = {}
  if (opts.tlsCert !== undefined) {
    init.https = { cert: await readFile(opts.tlsCert), key: await readFile(opts.tlsKey) }
  }
  transports.push(webSockets(init))
  return transports
}

async function startNode (opts) {
  const services = {
    // Identify runs when this script asks (see watchConnections), so its
    // failures are reported rather than swallowed.
    identify: identify({ runOnConnectionOpen: false }),
    ping: ping()
  }
  if (opts.identifyPush) services.identifyPush = identifyPush()
  const node = await createLibp2p({
    privateKey: await loadKey(opts),
    addresses: { listen: opts.listen },
    transports: withQuic(opts, await transportsFor(opts)),
    connectionEncrypters: encrypters(opts.security),
    streamMuxers: [yamux()],
    services,
    ...(opts.agentVersion !== undefined ? { nodeInfo: { userAgent: opts.agentVersion } } : {}),
    // The defaults throttle a test that opens many loopback connections
    // (5 inbound per second per host, 10 pending).
    connectionManager: {
      maxConnections: 10000,
      maxIncomingPendingConnections: 10000,
      inboundConnectionThreshold: 10000
    },
    // The monitor pings every connection on a timer and drops the ones that
    // do not answer; tests get it only when they ask for it.
    connectionMonitor: { enabled: opts.monitor }
  })
  await handleTestProtocols(node)
  return node
}

async function handleTestProtocols (node) {
  const limits = { maxInboundStreams: MAX_TEST_STREAMS, maxOutboundStreams: MAX_TEST_STREAMS, runOnLimitedConnection: true }
  // Echo everything back until the remote closes its side, then close ours.
  await node.handle(ECHO, async (stream, connection) => {
    let bytes = 0
    try {
      for await (const chunk of stream) {
        bytes += chunk.byteLength
        if (!stream.send(chunk)) await stream.onDrain()
      }
      await stream.close()
      emit({ event: 'echo', peer: connection.remotePeer.toString(), bytes })
    } catch (err) {
      stream.abort(err)
      emit({ event: 'stream-error', protocol: ECHO, peer: connection.remotePeer.toString(), bytes, error: errorText(err) })
    }
  }, limits)
  // Count bytes until the remote closes its side, answer the count in
  // decimal, close.
  await node.handle(SINK, async (stream, connection) => {
    let bytes = 0
    try {
      for await (const chunk of stream) bytes += chunk.byteLength
      stream.send(new TextEncoder().encode(String(bytes)))
      await stream.close()
      emit({ event: 'sink', peer: connection.remotePeer.toString(), bytes })
    } catch (err) {
      stream.abort(err)
      emit({ event: 'stream-error', protocol: SINK, peer: connection.remotePeer.toString(), bytes, error: errorText(err) })
    }
  }, limits)
}

// Reports connections and, in listen mode, runs identify on each new one.
function watchConnections (node, { identifyEach }) {
  node.addEventListener('connection:open', ({ detail: connection }) => {
    emit({ event: 'connection', ...describeConnection(connection) })
    if (!identifyEach) return
    node.services.identify.identify(connection).catch((err) => {
      emit({ event: 'identify-error', peer: connection.remotePeer.toString(), error: errorText(err) })
    })
  })
  node.addEventListener('connection:close', ({ detail: connection }) => {
    emit({ event: 'disconnect', ...describeConnection(connection) })
  })
  // Covers identify runs this script starts and identify pushes received.
  node.addEventListener('peer:identify', ({ detail }) => {
    emit({ event: 'identify', ...describeIdentify(detail) })
  })
}

function runUntilStopped (node) {
  let stopping = false
  const stop = async () => {
    if (stopping) return
    stopping = true
    try {
      await node.stop()
      finish({ event: 'stopped' }, 0)
    } catch (err) {
      finish({ event: 'stopped', error: errorText(err) }, 1)
    }
  }
  process.on('SIGTERM', stop)
  process.on('SIGINT', stop)
  process.stdin.on('end', stop)
  process.stdin.on('close', stop)
  process.stdin.resume()
}

// ------------------------------------------------------------- commands --

async function listen (opts) {
  const node = await startNode(opts)
  watchConnections(node, { identifyEach: true })
  emit({ peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })
  runUntilStopped(node)
}

async function readAll (stream) {
  const chunks = []
  for await (const chunk of stream) chunks.push(chunk.subarray())
  return Buffer.concat(chunks)
}

async function echoOver (connection, text, signal) {
  const stream = await connection.newStream(ECHO, { signal })
  const reply = readAll(stream)
  const sent = new TextEncoder().encode(text)
  if (sent.length > 0 && !stream.send(sent)) await stream.onDrain({ signal })
  await stream.close({ signal })
  const got = (await reply).toString('utf8')
  if (got !== text) throw new Error(`echo returned ${JSON.stringify(got)}, sent ${JSON.stringify(text)}`)
  return got
}

async function sinkOver (connection, total, signal) {
  const stream = await connection.newStream(SINK, { signal })
  const reply = readAll(stream)
  const chunk = new Uint8Array(SINK_CHUNK)
  const started = process.hrtime.bigint()
  for (let left = total; left > 0; left -= chunk.length) {
    const piece = left >= chunk.length ? chunk : chunk.subarray(0, left)
    if (!stream.send(piece)) await stream.onDrain({ signal })
  }
  await stream.close({ signal })
  const answer = (await reply).toString('utf8')
  const ms = Number(process.hrtime.bigint() - started) / 1e6
  if (answer !== String(total)) throw new Error(`sink answered ${JSON.stringify(answer)}, sent ${total} bytes`)
  return { bytes: total, ms }
}

async function dial (opts) {
  let target
  try {
    target = multiaddr(opts.target)
    target.bytes // js parses some values lazily
  } catch (err) {
    throw new UsageError(`bad multiaddr ${JSON.stringify(opts.target)}: ${errorText(err)}`)
  }
  if (target.getComponents().at(-1)?.name !== 'p2p') throw new UsageError('the multiaddr must end in /p2p/<peer id>')

  const node = await startNode(opts)
  const signal = AbortSignal.timeout(opts.timeout)
  const result = { peerId: node.peerId.toString() }
  let stage = 'dial'
  try {
    const connection = await node.dial(target, { signal })
    Object.assign(result, describeConnection(connection))
    if (opts.ping > 0) {
      stage = 'ping'
      result.pingMs = []
      for (let i = 0; i < opts.ping; i++) result.pingMs.push(await node.services.ping.ping(connection.remotePeer, { signal }))
    }
    if (opts.echo !== undefined) {
      stage = 'echo'
      result.echo = await echoOver(connection, opts.echo, signal)
    }
    if (opts.sink !== undefined) {
      stage = 'sink'
      result.sink = await sinkOver(connection, opts.sink, signal)
    }
    if (opts.identify) {
      stage = 'identify'
      result.identify = describeIdentify(await node.services.identify.identify(connection, { signal }))
    }
  } catch (err) {
    // A timeout shows up as an abort in whichever step was running.
    const error = signal.aborted ? `timed out after ${opts.timeout} ms during ${stage}: ${errorText(err)}` : errorText(err)
    await node.stop().catch(() => {})
    finish({ ...result, error, stage }, 1)
    return
  }
  if (opts.stay) {
    // Events only after the result line, so that line is always first.
    emit({ ...result, ok: true })
    watchConnections(node, { identifyEach: false })
    runUntilStopped(node)
    return
  }
  await node.stop().catch(() => {})
  finish({ ...result, ok: true }, 0)
}

async function main () {
  let opts
  try {
    opts = parseArgs(process.argv.slice(2))
    await (opts.command === 'listen' ? listen(opts) : dial(opts))
  } catch (err) {
    if (err instanceof UsageError) process.stderr.write(`${err.message}\n${USAGE}\n`)
    else process.stderr.write(`${err.stack ?? err}\n`)
    finish({ error: errorText(err) }, err instanceof UsageError ? 2 : 1)
  }
}

main()
