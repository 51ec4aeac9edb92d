// A js-libp2p DHT node for the DHT lab (bench/run-dht-lab.sh), the
// counterpart of bench/dht_lab_probe.cpp: a server on the chain's DHT
// protocol, joined through the lab's seeds; after a warm-up it runs
// lookups one after another, alternately the rendezvous key's providers
// (stopped at 16, as our daemon asks for) and the closest peers of a
// random key, and prints one JSON line for each with the time until it
// delivered and the requests it tried (DIAL_PEER events, one per request
// whether or not a stream opened, as ours counts them) and sent on an open
// stream (SEND_QUERY).
//
//   node --import .../polyfill.mjs dht_lab_probe.mjs --port P --seeds <a,b>
//        [--lookups N (20)] [--warmup S (20)]
//
// The script is run from a folder whose node_modules is tests/interop's.

import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify, identifyPush } from '@libp2p/identify'
import { kadDHT } from '@libp2p/kad-dht'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'
import { CID } from 'multiformats/cid'
import * as raw from 'multiformats/codecs/raw'
import { sha256 } from 'multiformats/hashes/sha2'
import { randomBytes } from 'node:crypto'

const opts = { port: 0, seeds: [], lookups: 20, warmup: 20 }
const argv = process.argv.slice(2)
for (let i = 0; i + 1 < argv.length; i += 2) {
  const v = argv[i + 1]
  if (argv[i] === '--port') opts.port = Number(v)
  else if (argv[i] === '--seeds') opts.seeds = v.split(',').filter((s) => s.length > 0)
  else if (argv[i] === '--lookups') opts.lookups = Number(v)
  else if (argv[i] === '--warmup') opts.warmup = Number(v)
  else throw new Error(`unknown flag ${argv[i]}`)
}

const network = 'qiv-mainnet-v1'
const genesis = '4b1d7a0e9c3f52a86e07d1c4b9f3a25e8d60c7b14f92e3a57d08b6c1e49f2a73'
const checkpoint = '9e2c51f7a83d06b4c1e9f27d5a08b3e6f41c92d7b50a6e83f1d47c29b6e05a18'
const namespace = `${network}/${genesis}/${checkpoint}`

const node = await createLibp2p({
  addresses: { listen: [`/ip4/0.0.0.0/tcp/${opts.port}`] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    identifyPush: identifyPush(),
    ping: ping(),
    dht: kadDHT({ protocol: '/qiv/mainnet-v1/kad/1.0.0', clientMode: false })
  },
  connectionMonitor: { enabled: false }
})

for (const s of opts.seeds) await node.dial(multiaddr(s)).catch(() => {})
await new Promise((resolve) => setTimeout(resolve, opts.warmup * 1000))

const key = CID.create(1, raw.code, await sha256.digest(new TextEncoder().encode(namespace)))
const table = () => node.services.dht.routingTable.size
for (let i = 0; i < opts.lookups; i++) {
  const providers = i % 2 === 0
  const controller = new AbortController()
  const signal = AbortSignal.any([controller.signal, AbortSignal.timeout(20000)])
  const begun = performance.now()
  let messages = 0
  let sent = 0
  let found = 0
  const seen = new Set()
  try {
    const events = providers
      ? node.services.dht.findProviders(key, { signal })
      : node.services.dht.getClosestPeers(randomBytes(32), { signal })
    for await (const e of events) {
      if (e.name === 'DIAL_PEER') messages++
      else if (e.name === 'SEND_QUERY') sent++
      else if (e.name === 'PROVIDER') {
        for (const p of e.providers) seen.add(p.id.toString())
        if (seen.size >= 16) {
          controller.abort()
          break
        }
      } else if (e.name === 'FINAL_PEER') found++
    }
  } catch (err) {
    if (!controller.signal.aborted) process.stderr.write(`lookup ${i}: ${err.message}\n`)
  }
  if (providers) found = seen.size
  const ms = performance.now() - begun
  process.stdout.write(JSON.stringify({ impl: 'js', kind: providers ? 'providers' : 'closest', ms: Math.round(ms * 10) / 10, messages, sent, found, table: table() }) + '\n')
}
await node.stop()
process.exit(0)
