// Prints known-answer vectors for the DHT and AutoNAT wire messages, as
// js-libp2p encodes them, on stdout. The messages are built the way the js
// modules build them (plain objects through their own protobuf codecs);
// the C++ tests build the same messages from the same inputs and compare
// bytes both ways.
//
//   node --import ./polyfill.mjs dht_gen.mjs > dht_vectors.json
//
// The DHT and AutoNAT modules are installed with the interop peer
// (tests/interop, pinned there), so they are imported from its tree.

import { readFileSync } from 'node:fs'
import { peerIdFromMultihash } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import { CID } from 'multiformats/cid'
import * as raw from 'multiformats/codecs/raw'
import { sha256 } from 'multiformats/hashes/sha2'
import { fromString as fromText } from 'uint8arrays/from-string'
import { toString as toText } from 'uint8arrays/to-string'

const interop = new URL('../interop/node_modules/', import.meta.url)
const { Message: DhtMessage, Record: DhtRecord, MessageType, ConnectionType } =
  await import(new URL('@libp2p/kad-dht/dist/src/message/dht.js', interop))
const { toPbPeerInfo } = await import(new URL('@libp2p/kad-dht/dist/src/message/utils.js', interop))
const { Message: AutonatMessage } = await import(new URL('@libp2p/autonat/dist/src/pb/index.js', interop))

const hex = (bytes) => toText(bytes, 'base16')
const utf8 = (text) => fromText(text, 'utf8')

// The C++ tests' peers: peer n is the sha2-256 multihash of "peer n".
const peer = async (n) => peerIdFromMultihash(await sha256.digest(utf8(`peer ${n}`)))
const TCP = multiaddr('/ip4/11.0.0.1/tcp/18748')
const QUIC = multiaddr('/ip4/11.0.0.1/udp/18748/quic-v1')
const NAMESPACE = 'qiv-mainnet-v1/4b1d7a0e9c3f52a86e07d1c4b9f3a25e8d60c7b14f92e3a57d08b6c1e49f2a73/' +
  '9e2c51f7a83d06b4c1e9f27d5a08b3e6f41c92d7b50a6e83f1d47c29b6e05a18'

function check (condition, what) {
  if (!condition) throw new Error(`vector generation check failed: ${what}`)
}

const p1 = await peer(1)
const p2 = await peer(2)
const p3 = await peer(3)
const p7 = await peer(7)
const rendezvous = CID.create(1, raw.code, await sha256.digest(utf8(NAMESPACE)))
const pkKey = new Uint8Array([...utf8('/pk/'), ...p1.toMultihash().bytes])
const recordBytes = DhtRecord.encode({ key: pkKey, value: utf8('value'), timeReceived: '2026-12-30T00:00:00.000Z' })

const dht = {
  find_node_request: { type: MessageType.FIND_NODE, key: p7.toMultihash().bytes },
  find_node_answer: {
    type: MessageType.FIND_NODE,
    key: p7.toMultihash().bytes,
    closer: [
      toPbPeerInfo({ id: p1, multiaddrs: [TCP, QUIC] }, ConnectionType.CONNECTED),
      toPbPeerInfo({ id: p2, multiaddrs: [] })
    ]
  },
  get_providers_request: { type: MessageType.GET_PROVIDERS, key: rendezvous.multihash.bytes },
  get_providers_answer: {
    type: MessageType.GET_PROVIDERS,
    key: rendezvous.multihash.bytes,
    closer: [toPbPeerInfo({ id: p2, multiaddrs: [QUIC] })],
    providers: [toPbPeerInfo({ id: p3, multiaddrs: [TCP] })]
  },
  add_provider: {
    type: MessageType.ADD_PROVIDER,
    key: rendezvous.multihash.bytes,
    providers: [toPbPeerInfo({ id: p1, multiaddrs: [TCP, QUIC] })]
  },
  put_value: { type: MessageType.PUT_VALUE, key: pkKey, record: recordBytes },
  get_value_request: { type: MessageType.GET_VALUE, key: pkKey }
}

const autonat = {
  dial: {
    type: AutonatMessage.MessageType.DIAL,
    dial: { peer: { id: p1.toMultihash().bytes, addrs: [TCP.bytes, QUIC.bytes] } }
  },
  response_ok: {
    type: AutonatMessage.MessageType.DIAL_RESPONSE,
    dialResponse: { status: AutonatMessage.ResponseStatus.OK, addr: TCP.bytes }
  },
  response_error: {
    type: AutonatMessage.MessageType.DIAL_RESPONSE,
    dialResponse: { status: AutonatMessage.ResponseStatus.E_DIAL_ERROR, statusText: 'dial failed' }
  },
  response_refused: {
    type: AutonatMessage.MessageType.DIAL_RESPONSE,
    dialResponse: { status: AutonatMessage.ResponseStatus.E_DIAL_REFUSED }
  }
}

const out = {
  generator: {
    command: 'node --import ./polyfill.mjs dht_gen.mjs > dht_vectors.json',
    packages: {}
  },
  rendezvous: { namespace: NAMESPACE, cid: rendezvous.toString(), bytes: hex(rendezvous.bytes) },
  record: hex(recordBytes),
  dht: {},
  autonat: {}
}
for (const name of ['@libp2p/kad-dht', '@libp2p/autonat']) {
  out.generator.packages[name] = JSON.parse(readFileSync(new URL(`${name}/package.json`, interop))).version
}
for (const [name, m] of Object.entries(dht)) {
  const bytes = DhtMessage.encode(m)
  // js reads back what it wrote.
  check(hex(DhtMessage.encode(DhtMessage.decode(bytes))) === hex(bytes), `dht ${name} round trip`)
  out.dht[name] = hex(bytes)
}
for (const [name, m] of Object.entries(autonat)) {
  const bytes = AutonatMessage.encode(m)
  check(hex(AutonatMessage.encode(AutonatMessage.decode(bytes))) === hex(bytes), `autonat ${name} round trip`)
  out.autonat[name] = hex(bytes)
}
process.stdout.write(JSON.stringify(out, null, 2) + '\n')
