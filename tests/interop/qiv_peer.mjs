// A js-libp2p node that speaks qivpeer's two stream protocols, for the
// end-to-end tests: it serves chain-read and mining-pool with answers
// scripted in a JSON file, or it queries a qivpeer over both protocols and
// prints what came back. JSON lines on stdout; diagnostics on stderr.
//
//   node --import ./polyfill.mjs qiv_peer.mjs serve --script <file> [--security noise|tls|both]
//   node --import ./polyfill.mjs qiv_peer.mjs query <multiaddr/p2p/...> [--read <path>]... [--pool <json>]...
//
// Both protocols carry one frame each way: a 4-byte big-endian length,
// then that many bytes.

import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { identify } from '@libp2p/identify'
import { tcp } from '@libp2p/tcp'
import { tls } from '@libp2p/tls'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'
import { readFileSync } from 'node:fs'

const CHAIN_READ = '/qiv/mainnet-v1/chain-read/1.0.0'
const POOL = '/qiv/mainnet-v1/mining-pool/1.0.0'
// Largest frame bodies, as qivpeer has them.
const MAX_PATH = 128
const MAX_READ_ANSWER = 1100000
const MAX_POOL_REQUEST = 2048
const MAX_POOL_ANSWER = 100000
// Streams per protocol and connection; qivpeer itself admits 8 at a time.
const MAX_STREAMS = 64

const USAGE = `usage:
  qiv_peer.mjs serve --script <file> [--security noise|tls|both] [--listen <multiaddr>]
  qiv_peer.mjs query <multiaddr-with-/p2p/> [--read <path>]... [--pool <json>]...
                     [--security noise|tls|both] [--timeout <ms>]
The script file, read again for every request so a test can change it:
  {"chainRead": {"<path>": {"body": "<text>"} | {"reset": true} | {"hold": true}},
   "pool": {"body": "<text>"} | {"reset": true} | {"hold": true}}
"hold" reads the request and never answers.
A path the script does not name, or no pool entry, is answered by a reset.`

class UsageError extends Error {}

function parseArgs (argv) {
  const [command, ...rest] = argv
  if (command !== 'serve' && command !== 'query') throw new UsageError(`unknown command ${JSON.stringify(command ?? '')}`)
  const opts = { command, target: undefined, script: undefined, security: 'noise', listen: [], requests: [], timeout: 20000 }
  const valueOf = (flag, i) => {
    if (i >= rest.length) throw new UsageError(`${flag} needs a value`)
    return rest[i]
  }
  for (let i = 0; i < rest.length; i++) {
    const arg = rest[i]
    switch (arg) {
      case '--script': opts.script = valueOf(arg, ++i); break
      case '--security': opts.security = valueOf(arg, ++i); break
      case '--listen': opts.listen.push(valueOf(arg, ++i)); break
      case '--read': opts.requests.push({ protocol: 'chain-read', request: valueOf(arg, ++i) }); break
      case '--pool': opts.requests.push({ protocol: 'mining-pool', request: valueOf(arg, ++i) }); break
      case '--timeout': {
        const t = valueOf(arg, ++i)
        if (!/^\d+$/.test(t) || Number(t) < 1) throw new UsageError(`--timeout needs a whole number >= 1, got ${JSON.stringify(t)}`)
        opts.timeout = Number(t)
        break
      }
      default:
        if (arg.startsWith('--') || command !== 'query' || opts.target !== undefined) {
          throw new UsageError(`unexpected argument ${JSON.stringify(arg)}`)
        }
        opts.target = arg
    }
  }
  if (command === 'serve' && opts.script === undefined) throw new UsageError('serve needs --script')
  if (command === 'query' && opts.target === undefined) throw new UsageError('query needs a multiaddr')
  if (command === 'serve' && opts.listen.length === 0) opts.listen.push('/ip4/127.0.0.1/tcp/0')
  if (!['noise', 'tls', 'both'].includes(opts.security)) throw new UsageError(`--security must be noise, tls or both, got ${JSON.stringify(opts.security)}`)
  return opts
}

function emit (object) {
  process.stdout.write(JSON.stringify(object) + '\n')
}

function finish (object, code) {
  process.stdout.write(JSON.stringify(object) + '\n', () => process.exit(code))
}

function errorText (err) {
  if (err == null) return 'unknown error'
  const name = err.name && err.name !== 'Error' ? `${err.name}: ` : ''
  return `${name}${err.message ?? String(err)}`
}

// ------------------------------------------------------------- frames --

function frame (body) {
  const header = Buffer.alloc(4)
  header.writeUInt32BE(body.length)
  return Buffer.concat([header, body])
}

// Reads exactly one frame from the stream's iterator; what follows it stays
// unread. The iterator is driven by hand: leaving a for-await loop early
// would end the stream's reading side.
async function readFrame (chunks, max) {
  let buffer = Buffer.alloc(0)
  for (;;) {
    if (buffer.length >= 4) {
      const length = buffer.readUInt32BE(0)
      if (length === 0 || length > max) throw new Error(`invalid frame length ${length}`)
      if (buffer.length >= 4 + length) return buffer.subarray(4, 4 + length)
    }
    const { value, done } = await chunks.next()
    if (done) throw new Error(buffer.length === 0 ? 'EOF' : 'unexpected EOF')
    buffer = Buffer.concat([buffer, Buffer.from(value.subarray())])
    if (buffer.length > 4 + max) throw new Error('more bytes than one frame may hold')
  }
}

// Reads until the stream ends or fails, keeping nothing.
async function drain (chunks) {
  try {
    for (;;) {
      const { done } = await chunks.next()
      if (done) return
    }
  } catch {}
}

async function sendAll (stream, bytes, signal) {
  if (!stream.send(bytes)) await stream.onDrain({ signal })
}

// ---------------------------------------------------------------- node --

function encrypters (security) {
  return { noise: [noise()], tls: [tls()], both: [noise(), tls()] }[security]
}

async function startNode (opts) {
  return createLibp2p({
    privateKey: await generateKeyPair('Ed25519'),
    addresses: { listen: opts.listen },
    transports: [tcp()],
    connectionEncrypters: encrypters(opts.security),
    streamMuxers: [yamux()],
    services: { identify: identify() },
    connectionManager: { maxConnections: 10000, maxIncomingPendingConnections: 10000, inboundConnectionThreshold: 10000 },
    connectionMonitor: { enabled: false }
  })
}

// ------------------------------------------------------------- serving --

function loadScript (file) {
  return JSON.parse(readFileSync(file, 'utf8'))
}

// One scripted exchange: read the request frame, look the answer up,
// answer it in one frame and close, or reset.
async function answerOne (stream, connection, { protocol, maxRequest, event, pick }) {
  const peer = connection.remotePeer.toString()
  try {
    const chunks = stream[Symbol.asyncIterator]()
    const request = await readFrame(chunks, maxRequest)
    const text = request.toString('utf8')
    const answer = pick(text)
    emit({ event, peer, request: text, answered: answer?.body !== undefined && answer.reset !== true && answer.hold !== true })
    if (answer?.hold === true) {
      // Never answers: waits for the requester to give up.
      await drain(chunks)
      return
    }
    if (answer?.body === undefined || answer.reset === true) {
      stream.abort(new Error('scripted reset'))
      return
    }
    await sendAll(stream, frame(Buffer.from(answer.body, 'utf8')))
    await stream.close()
  } catch (err) {
    stream.abort(err)
    emit({ event: 'stream-error', protocol, peer, error: errorText(err) })
  }
}

async function serve (opts) {
  const node = await startNode(opts)
  const limits = { maxInboundStreams: MAX_STREAMS, maxOutboundStreams: MAX_STREAMS, runOnLimitedConnection: true }
  await node.handle(CHAIN_READ, (stream, connection) => answerOne(stream, connection, {
    protocol: CHAIN_READ,
    maxRequest: MAX_PATH,
    event: 'chain-read',
    pick: (path) => loadScript(opts.script).chainRead?.[path]
  }), limits)
  await node.handle(POOL, (stream, connection) => answerOne(stream, connection, {
    protocol: POOL,
    maxRequest: MAX_POOL_REQUEST,
    event: 'pool',
    pick: () => loadScript(opts.script).pool
  }), limits)
  node.addEventListener('connection:open', ({ detail: connection }) => {
    emit({ event: 'connection', peer: connection.remotePeer.toString(), direction: connection.direction })
  })
  emit({ peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })
  let stopping = false
  const stop = async () => {
    if (stopping) return
    stopping = true
    await node.stop().catch(() => {})
    finish({ event: 'stopped' }, 0)
  }
  process.on('SIGTERM', stop)
  process.on('SIGINT', stop)
}

// ------------------------------------------------------------ querying --

async function exchange (connection, protocol, body, maxAnswer, signal) {
  const stream = await connection.newStream(protocol, { signal, runOnLimitedConnection: true })
  try {
    const chunks = stream[Symbol.asyncIterator]()
    await sendAll(stream, frame(body), signal)
    const answer = await readFrame(chunks, maxAnswer)
    await stream.close({ signal })
    return answer
  } catch (err) {
    stream.abort(err)
    throw err
  }
}

async function query (opts) {
  let target
  try {
    target = multiaddr(opts.target)
    target.bytes
  } catch (err) {
    throw new UsageError(`bad multiaddr ${JSON.stringify(opts.target)}: ${errorText(err)}`)
  }
  const node = await startNode(opts)
  const signal = AbortSignal.timeout(opts.timeout)
  let failures = 0
  try {
    const connection = await node.dial(target, { signal })
    for (const { protocol, request } of opts.requests) {
      const pool = protocol === 'mining-pool'
      try {
        const answer = await exchange(connection, pool ? POOL : CHAIN_READ, Buffer.from(request, 'utf8'),
          pool ? MAX_POOL_ANSWER : MAX_READ_ANSWER, signal)
        emit({ protocol, request, ok: true, body: answer.toString('utf8') })
      } catch (err) {
        failures++
        emit({ protocol, request, ok: false, error: errorText(err) })
      }
    }
  } catch (err) {
    await node.stop().catch(() => {})
    finish({ done: true, error: `dial: ${errorText(err)}` }, 1)
    return
  }
  await node.stop().catch(() => {})
  finish({ done: true, failures }, 0)
}

async function main () {
  let opts
  try {
    opts = parseArgs(process.argv.slice(2))
    await (opts.command === 'serve' ? serve(opts) : query(opts))
  } catch (err) {
    if (err instanceof UsageError) process.stderr.write(`${err.message}\n${USAGE}\n`)
    else process.stderr.write(`${err.stack ?? err}\n`)
    finish({ error: errorText(err) }, err instanceof UsageError ? 2 : 1)
  }
}

main()
