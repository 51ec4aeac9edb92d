// A js-libp2p node with the Kademlia DHT module, for the C++ interop tests
// of our DHT. It listens on loopback, prints
//   {"peerId":"12D3Koo...","addrs":["/ip4/127.0.0.1/tcp/.../p2p/12D3Koo..."]}
// and then takes one JSON command per line on stdin, answering each with
// one line that repeats its "id" (and "ok": true, or "error": "...").
//
//   node --import ./polyfill.mjs dht_peer.mjs [--protocol <id>] [--client]
//
// --protocol  the DHT protocol ID (default "/qiv/mainnet-v1/kad/1.0.0")
// --client    client mode (asks, never answers); server mode otherwise
//
// Commands:
//   {"id":1,"cmd":"dial","addr":"<multiaddr/p2p/...>"}
//   {"id":2,"cmd":"provide","ns":"<namespace>"}           provides CIDv1 raw sha2-256(ns)
//   {"id":3,"cmd":"findProviders","ns":"<namespace>"}     -> "providers":[{"id","addrs"}]
//   {"id":4,"cmd":"closest","peer":"<peer id>"}           FIND_NODE lookup -> "peers":[...]
//   {"id":5,"cmd":"table"}                                -> "peers":[ids in the routing table]
//   {"id":6,"cmd":"waitTable","peer":"<id>","ms":N}       waits until <id> is in the table
//   {"id":7,"cmd":"put","key":"<hex>","value":"<hex>"}    PUT_VALUE to the closest -> "stored":n
//   {"id":8,"cmd":"get","key":"<hex>"}                    GET_VALUE lookup -> "value":"<hex>" or null
// It ends when stdin closes, or on SIGINT/SIGTERM.

import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify, identifyPush } from '@libp2p/identify'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { peerIdFromString } from '@libp2p/peer-id'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'
import { CID } from 'multiformats/cid'
import * as raw from 'multiformats/codecs/raw'
import { sha256 } from 'multiformats/hashes/sha2'
import { createInterface } from 'node:readline'

const args = process.argv.slice(2)
let protocol = '/qiv/mainnet-v1/kad/1.0.0'
let clientMode = false
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--protocol' && i + 1 < args.length) protocol = args[++i]
  else if (args[i] === '--client') clientMode = true
  else {
    process.stdout.write(JSON.stringify({ error: `unexpected argument ${args[i]}` }) + '\n')
    process.exit(2)
  }
}

const emit = (o) => process.stdout.write(JSON.stringify(o) + '\n')
const errorText = (err) => `${err?.name && err.name !== 'Error' ? err.name + ': ' : ''}${err?.message ?? String(err)}`

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    identifyPush: identifyPush(),
    ping: ping(),
    // Loopback addresses are all this test has: keep them.
    dht: kadDHT({ protocol, clientMode, peerInfoMapper: passthroughMapper, allowQueryWithZeroPeers: true })
  },
  connectionManager: { maxConnections: 1000, inboundConnectionThreshold: 1000 },
  connectionMonitor: { enabled: false }
})

const keyOf = async (ns) => CID.create(1, raw.code, await sha256.digest(new TextEncoder().encode(ns)))
const tablePeers = () => [...node.services.dht.routingTable.kb.toIterable()].map((c) => c.peerId.toString())
const describe = (p) => ({ id: p.id.toString(), addrs: p.multiaddrs.map((a) => a.toString()) })

async function run (c) {
  const signal = AbortSignal.timeout(c.ms ?? 20000)
  switch (c.cmd) {
    case 'dial':
      await node.dial(multiaddr(c.addr), { signal })
      return {}
    case 'provide':
      await node.contentRouting.provide(await keyOf(c.ns), { signal })
      return {}
    case 'findProviders': {
      const providers = []
      for await (const p of node.contentRouting.findProviders(await keyOf(c.ns), { signal })) providers.push(describe(p))
      return { providers }
    }
    case 'closest': {
      const peers = []
      const key = peerIdFromString(c.peer).toMultihash().bytes
      for await (const p of node.peerRouting.getClosestPeers(key, { signal })) peers.push(describe(p))
      return { peers }
    }
    case 'put': {
      // Counts the peers that echoed the record back, as a stored one is.
      let stored = 0
      const value = Buffer.from(c.value, 'hex')
      for await (const e of node.services.dht.put(Buffer.from(c.key, 'hex'), value, { signal })) {
        if (e.name === 'PEER_RESPONSE' && e.record != null &&
            Buffer.from(e.record.value).equals(value)) stored++
      }
      return { stored }
    }
    case 'get':
      try {
        for await (const e of node.services.dht.get(Buffer.from(c.key, 'hex'), { signal })) {
          if (e.name === 'VALUE') return { value: Buffer.from(e.value).toString('hex'), from: e.from.toString() }
        }
      } catch (err) {
        if (err.name !== 'NotFoundError') throw err
      }
      return { value: null }
    case 'table':
      return { peers: tablePeers() }
    case 'waitTable': {
      const end = Date.now() + (c.ms ?? 20000)
      while (!tablePeers().includes(c.peer) && Date.now() < end) await new Promise((resolve) => setTimeout(resolve, 50))
      return { peers: tablePeers() }
    }
    default:
      throw new Error(`unknown command ${c.cmd}`)
  }
}

emit({ peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

let stopping = false
async function stop () {
  if (stopping) return
  stopping = true
  await node.stop().catch(() => {})
  process.stdout.write(JSON.stringify({ event: 'stopped' }) + '\n', () => process.exit(0))
}
process.on('SIGINT', stop)
process.on('SIGTERM', stop)

const lines = createInterface({ input: process.stdin })
lines.on('line', (text) => {
  let c
  try {
    c = JSON.parse(text)
  } catch (err) {
    emit({ error: `not JSON: ${text}` })
    return
  }
  run(c).then((r) => emit({ id: c.id, ok: true, ...r }), (err) => emit({ id: c.id, ok: false, error: errorText(err) }))
})
lines.on('close', stop)
