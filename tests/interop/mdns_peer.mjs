// A js-libp2p node with local discovery over mDNS (@libp2p/mdns), for the
// lab tests that put it on one link with qivpeer. JSON lines on stdout:
//   {"event":"ready","id":...,"addrs":[...]}            once listening
//   {"event":"discovered","id":...,"addrs":[...]}       per peer the mDNS module reads
//   {"event":"connected","id":...,"direction":...}      per connection opened
//   {"event":"dial-failed","id":...,"error":...}
// It dials every peer it discovers unless --no-dial is given.
//
//   node --import ./polyfill.mjs mdns_peer.mjs [--listen <multiaddr>]...
//        [--service <name>] [--interval <ms>] [--no-dial]

import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { mdns } from '@libp2p/mdns'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { tls } from '@libp2p/tls'
import { createLibp2p } from 'libp2p'

const opts = { listen: [], service: '_qiv-mainnet._udp.local', interval: 10000, dial: true }
const argv = process.argv.slice(2)
for (let i = 0; i < argv.length; i++) {
  const next = () => {
    if (i + 1 >= argv.length) throw new Error(`${argv[i]} needs a value`)
    return argv[++i]
  }
  switch (argv[i]) {
    case '--listen': opts.listen.push(next()); break
    case '--service': opts.service = next(); break
    case '--interval': opts.interval = Number(next()); break
    case '--no-dial': opts.dial = false; break
    default: throw new Error(`unknown option ${argv[i]}`)
  }
}
if (opts.listen.length === 0) opts.listen.push('/ip4/0.0.0.0/tcp/0')

const print = (o) => process.stdout.write(JSON.stringify(o) + '\n')

const node = await createLibp2p({
  addresses: { listen: opts.listen },
  transports: [tcp()],
  connectionEncrypters: [noise(), tls()],
  streamMuxers: [yamux()],
  // As a service, so its own events (with the addresses it read) can be
  // watched; libp2p still treats it as a discovery module.
  services: { identify: identify(), ping: ping(), mdns: mdns({ serviceTag: opts.service, interval: opts.interval }) },
  connectionMonitor: { enabled: false }
})

node.addEventListener('connection:open', (evt) => {
  const c = evt.detail
  print({ event: 'connected', id: c.remotePeer.toString(), direction: c.direction, addr: c.remoteAddr.toString() })
})

node.services.mdns.addEventListener('peer', (evt) => {
  const { id, multiaddrs } = evt.detail
  print({ event: 'discovered', id: id.toString(), addrs: multiaddrs.map((a) => a.toString()) })
  if (!opts.dial) return
  node.dial(id, { signal: AbortSignal.timeout(10000) }).catch((err) => {
    print({ event: 'dial-failed', id: id.toString(), error: String(err?.message ?? err) })
  })
})

print({ event: 'ready', id: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

const stop = async () => {
  await node.stop()
  process.exit(0)
}
process.on('SIGINT', stop)
process.on('SIGTERM', stop)
