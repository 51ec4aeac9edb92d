// Prints known-answer vectors for the Circuit Relay v2 and DCUtR wire
// messages, and a reservation voucher, as js-libp2p encodes them, on
// stdout. Messages are built the way the js modules build them (plain
// objects through their own protobuf codecs; the voucher sealed with the
// relay module's own voucher record); the C++ tests build the same
// messages from the same inputs and compare bytes both ways.
//
//   node --import ./polyfill.mjs relay_gen.mjs > relay_vectors.json

import { readFileSync } from 'node:fs'
import { publicKeyToProtobuf, generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { peerIdFromMultihash, peerIdFromPrivateKey } from '@libp2p/peer-id'
import { RecordEnvelope } from '@libp2p/peer-record'
import { multiaddr } from '@multiformats/multiaddr'
import { sha256 } from 'multiformats/hashes/sha2'
import { fromString as fromText } from 'uint8arrays/from-string'
import { toString as toText } from 'uint8arrays/to-string'

// The modules' codecs are not among their exports, so they are loaded by
// path from this tree (pinned in package.json).
const modules = new URL('node_modules/', import.meta.url)
const { HopMessage, StopMessage, Status } =
  await import(new URL('@libp2p/circuit-relay-v2/dist/src/pb/index.js', modules))
const { ReservationVoucherRecord } =
  await import(new URL('@libp2p/circuit-relay-v2/dist/src/server/reservation-voucher.js', modules))
const { HolePunch } = await import(new URL('@libp2p/dcutr/dist/src/pb/message.js', modules))

const hex = (bytes) => toText(bytes, 'base16')
const utf8 = (text) => fromText(text, 'utf8')

function check (condition, what) {
  if (!condition) throw new Error(`vector generation check failed: ${what}`)
}

// The relay's key: the Ed25519 seed of RFC 8032 test 1 (as in gen.mjs), so
// its signatures, and the voucher, are the same on every run.
const relayKey = await generateKeyPairFromSeed('Ed25519',
  fromText('9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60', 'base16'))
const relay = peerIdFromPrivateKey(relayKey)
// The C++ tests' peers: peer n is the sha2-256 multihash of "peer n".
const peer = async (n) => peerIdFromMultihash(await sha256.digest(utf8(`peer ${n}`)))
const p1 = await peer(1)
const p2 = await peer(2)
const TCP = multiaddr('/ip4/11.0.0.1/tcp/18748')
const QUIC = multiaddr('/ip4/11.0.0.1/udp/18748/quic-v1')
const RELAY_TCP = multiaddr(`/ip4/11.0.0.9/tcp/4001/p2p/${relay}`)
const EXPIRE = 1798675200n // 2027-01-01T00:00:00Z

// As the js relay's makeReservation builds it.
const envelope = await RecordEnvelope.seal(new ReservationVoucherRecord({ peer: p1, relay, expiration: EXPIRE }), relayKey)
const voucherField = {
  publicKey: publicKeyToProtobuf(envelope.publicKey),
  payloadType: envelope.payloadType,
  payload: { peer: p1.toMultihash().bytes, relay: relay.toMultihash().bytes, expiration: EXPIRE },
  signature: envelope.signature
}
const opened = await RecordEnvelope.openAndCertify(envelope.marshal(), 'libp2p-relay-rsvp')
check(opened.publicKey.equals(relayKey.publicKey), 'voucher opens with the relay key')

// js's relay writes the duration in milliseconds; the "_seconds" cases are
// what a relay following the protocol text writes.
const jsLimit = { duration: 120000, data: 131072n }
const limit = { duration: 120, data: 131072n }
const hop = {
  reserve: { type: HopMessage.Type.RESERVE },
  connect: { type: HopMessage.Type.CONNECT, peer: { id: p2.toMultihash().bytes, addrs: [] } },
  reservation_ok: {
    type: HopMessage.Type.STATUS,
    status: Status.OK,
    reservation: { expire: EXPIRE, addrs: [RELAY_TCP.bytes], voucher: voucherField },
    limit: jsLimit
  },
  reservation_refused: { type: HopMessage.Type.STATUS, status: Status.RESERVATION_REFUSED },
  connect_ok_seconds: { type: HopMessage.Type.STATUS, status: Status.OK, limit },
  no_reservation: { type: HopMessage.Type.STATUS, status: Status.NO_RESERVATION }
}
const stop = {
  connect: { type: StopMessage.Type.CONNECT, peer: { id: p1.toMultihash().bytes, addrs: [] }, limit: jsLimit },
  connect_with_addrs: { type: StopMessage.Type.CONNECT, peer: { id: p1.toMultihash().bytes, addrs: [TCP.bytes, QUIC.bytes] } },
  status_ok: { type: StopMessage.Type.STATUS, status: Status.OK },
  connection_failed: { type: StopMessage.Type.STATUS, status: Status.CONNECTION_FAILED }
}
const holepunch = {
  connect: { type: HolePunch.Type.CONNECT, observedAddresses: [TCP.bytes, QUIC.bytes] },
  sync: { type: HolePunch.Type.SYNC, observedAddresses: [] }
}

const out = {
  generator: { command: 'node --import ./polyfill.mjs relay_gen.mjs > relay_vectors.json', packages: {} },
  voucher: {
    relay: relay.toString(),
    peer: p1.toString(),
    expiration: EXPIRE.toString(),
    envelope: hex(envelope.marshal())
  },
  hop: {},
  stop: {},
  holepunch: {}
}
for (const name of ['@libp2p/circuit-relay-v2', '@libp2p/dcutr']) {
  out.generator.packages[name] =
    JSON.parse(readFileSync(new URL(`${name}/package.json`, modules))).version
}
for (const [section, codec, messages] of [['hop', HopMessage, hop], ['stop', StopMessage, stop], ['holepunch', HolePunch, holepunch]]) {
  for (const [name, m] of Object.entries(messages)) {
    const bytes = codec.encode(m)
    // js reads back what it wrote.
    check(hex(codec.encode(codec.decode(bytes))) === hex(bytes), `${section} ${name} round trip`)
    out[section][name] = hex(bytes)
  }
}
// The voucher inside the reservation is the envelope, byte for byte.
check(out.hop.reservation_ok.includes(out.voucher.envelope), 'reservation carries the sealed envelope')
process.stdout.write(JSON.stringify(out, null, 2) + '\n')
