// Dials one peer over and over, each time on a fresh TCP connection, taking
// turns between a Noise-only and a TLS-only js-libp2p node, and reports how
// each dial went: what an honest peer sees of a node under load.
//
//   node --import ./polyfill.mjs dial_series.mjs <multiaddr/p2p/...> [--count N] [--pause ms] [--timeout ms]
//
// One JSON line per dial on stdout:
//   {"event":"dial","index":0,"security":"noise","ok":true,"ms":12.3}
//   {"event":"dial","index":1,"security":"tls","ok":false,"ms":5000.1,"error":"..."}
// then {"event":"done","ok":<dials that succeeded>,"failed":<the others>}.

import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { tcp } from '@libp2p/tcp'
import { tls } from '@libp2p/tls'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

function parseArgs (argv) {
  const opts = { target: undefined, count: 12, pause: 200, timeout: 5000 }
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i]
    const number = () => {
      const text = argv[++i]
      if (!/^\d+$/.test(text ?? '')) throw new Error(`${arg} needs a whole number`)
      return Number(text)
    }
    switch (arg) {
      case '--count': opts.count = number(); break
      case '--pause': opts.pause = number(); break
      case '--timeout': opts.timeout = number(); break
      default:
        if (arg.startsWith('--') || opts.target !== undefined) throw new Error(`unexpected argument ${JSON.stringify(arg)}`)
        opts.target = arg
    }
  }
  if (opts.target === undefined) throw new Error('a target multiaddr is needed')
  return opts
}

function errorText (err) {
  if (err == null) return 'unknown error'
  const name = err.name && err.name !== 'Error' ? `${err.name}: ` : ''
  return `${name}${err.message ?? String(err)}`
}

function emit (object) {
  process.stdout.write(JSON.stringify(object) + '\n')
}

async function dialer (security) {
  return createLibp2p({
    transports: [tcp()],
    connectionEncrypters: [security === 'tls' ? tls() : noise()],
    streamMuxers: [yamux()],
    connectionMonitor: { enabled: false }
  })
}

const opts = parseArgs(process.argv.slice(2))
const target = multiaddr(opts.target)
const nodes = { noise: await dialer('noise'), tls: await dialer('tls') }
let ok = 0
let failed = 0
for (let index = 0; index < opts.count; index++) {
  const security = index % 2 === 0 ? 'noise' : 'tls'
  const node = nodes[security]
  const started = performance.now()
  try {
    const connection = await node.dial(target, { signal: AbortSignal.timeout(opts.timeout) })
    const ms = performance.now() - started
    ok++
    emit({ event: 'dial', index, security, ok: true, ms, encryption: connection.encryption })
    await connection.close().catch(() => {})
  } catch (err) {
    failed++
    emit({ event: 'dial', index, security, ok: false, ms: performance.now() - started, error: errorText(err) })
  }
  await node.hangUp(target).catch(() => {})
  await new Promise((resolve) => setTimeout(resolve, opts.pause))
}
await Promise.all(Object.values(nodes).map((n) => n.stop().catch(() => {})))
process.stdout.write(JSON.stringify({ event: 'done', ok, failed }) + '\n', () => process.exit(0))
