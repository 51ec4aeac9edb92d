// A js-libp2p node running js's AutoNAT (v1) service, for the C++
// reachability tests in network namespaces. JSON lines on stdout:
//   {"event":"ready","peerId":..,"addrs":[..]}     once listening
//   {"event":"dialed","target":..,"ok":bool,"error":..} per --dial
//   {"event":"verified","addr":..}                 an address of ours that
//                                                  AutoNAT has confirmed
// Runs until its standard input ends.
//
//   node --import ./polyfill.mjs autonat_peer.mjs [--listen <multiaddr>] [--dial <multiaddr/p2p/..>]...
//        [--fresh-dial-backs]
//
// --fresh-dial-backs: js's AutoNAT server hands each dial-back to the
// connection manager, which returns the connection already open to the
// requester (the one the request came on) instead of dialling; the server
// then closes that connection and can no longer answer. With this flag
// every dial by address opens a new connection, so the server dials back
// as the protocol asks and its answer arrives.

import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { autoNAT } from '@libp2p/autonat'
import { identify } from '@libp2p/identify'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

function emit (object) {
  process.stdout.write(JSON.stringify(object) + '\n')
}

function parseArgs (argv) {
  const opts = { listen: [], dial: [], freshDialBacks: false }
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i]
    if (flag === '--fresh-dial-backs') {
      opts.freshDialBacks = true
      continue
    }
    const value = argv[++i]
    if (value === undefined) throw new Error(`${flag} needs a value`)
    if (flag === '--listen') opts.listen.push(value)
    else if (flag === '--dial') opts.dial.push(value)
    else throw new Error(`unknown option ${flag}`)
  }
  if (opts.listen.length === 0) opts.listen.push('/ip4/0.0.0.0/tcp/0')
  return opts
}

const opts = parseArgs(process.argv.slice(2))
const node = await createLibp2p({
  addresses: { listen: opts.listen },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify(), autoNAT: autoNAT() }
})

if (opts.freshDialBacks) {
  const manager = node.components.connectionManager
  const open = manager.openConnection.bind(manager)
  manager.openConnection = (target, options = {}) => open(target, { ...options, force: true })
}

// `addrs`: the confirmed addresses; `candidates`: every address js holds,
// confirmed or not (for failure messages).
emit({
  event: 'ready',
  peerId: node.peerId.toString(),
  addrs: node.getMultiaddrs().map((a) => a.toString()),
  candidates: node.components.addressManager.getAddressesWithMetadata().map((a) => `${a.multiaddr} ${a.type} ${a.verified}`)
})

// Verification shows in the address manager; it is polled, since no event
// names the address that changed.
const verified = new Set()
const poll = setInterval(() => {
  for (const a of node.components?.addressManager?.getAddressesWithMetadata?.() ?? []) {
    const text = a.multiaddr.toString()
    if (a.verified && a.type !== 'announce' && !verified.has(text)) {
      verified.add(text)
      emit({ event: 'verified', addr: text, type: a.type })
    }
  }
}, 200)

for (const target of opts.dial) {
  try {
    await node.dial(multiaddr(target), { signal: AbortSignal.timeout(30000) })
    emit({ event: 'dialed', target, ok: true })
  } catch (err) {
    emit({ event: 'dialed', target, ok: false, error: err.message })
  }
}

let stopping = false
async function stop () {
  if (stopping) return
  stopping = true
  clearInterval(poll)
  await node.stop()
  process.exit(0)
}
process.stdin.on('end', stop)
process.stdin.on('close', stop)
process.stdin.resume()
