// Prints known-answer vectors made by js-libp2p (the interop reference) as
// JSON on stdout. The C++ unit tests read the committed vectors.json, so they
// never need node. Every value below comes from the libp2p packages' own
// APIs; this script only chooses inputs and arranges the answers.
//
//   node --import ./polyfill.mjs gen.mjs > vectors.json
//   node --import ./polyfill.mjs gen.mjs --new-keys   (see README.md)
//
// Output is a pure function of the inputs fixed here and the pinned package
// versions: re-running it must reproduce vectors.json byte for byte.

import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import {
  generateKeyPair,
  generateKeyPairFromSeed,
  privateKeyFromProtobuf,
  privateKeyFromRaw,
  privateKeyToProtobuf,
  publicKeyToProtobuf
} from '@libp2p/crypto/keys'
import { peerIdFromMultihash, peerIdFromPrivateKey, peerIdFromString } from '@libp2p/peer-id'
import { PeerRecord, RecordEnvelope } from '@libp2p/peer-record'
import { multiaddr } from '@multiformats/multiaddr'
import { p256 } from '@noble/curves/nist.js'
import { secp256k1 } from '@noble/curves/secp256k1.js'
import { base36 } from 'multiformats/bases/base36'
import { sha256 } from 'multiformats/hashes/sha2'
import { fromString as fromText } from 'uint8arrays/from-string'
import { toString as toText } from 'uint8arrays/to-string'

const hex = (bytes) => toText(bytes, 'base16')
const unhex = (text) => fromText(text, 'base16')
const utf8 = (text) => fromText(text, 'utf8')

function check (condition, what) {
  if (!condition) throw new Error(`vector generation check failed: ${what}`)
}

// ---------------------------------------------------------------- inputs --

const MESSAGES = ['', 'libp2p vectors']

// Ed25519 from a 32-byte seed and secp256k1 from a 32-byte scalar are
// deterministic by construction.
const ED25519_SEED = '9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60'
const SECP256K1_SCALAR = '4b7e8e4c0ad1a5f0c83e0c8bd3bf0c2f6b6d2a35b8a3e2c8d6f0a4e1c3b5d7f9'

// ECDSA and RSA keys cannot be derived from a seed through the js API, so
// they were generated once by `gen.mjs --new-keys` and are embedded here as
// js's own private key protobuf encoding.
const ECDSA_PRIVATE_KEY_PROTOBUF = [
  '08031279307702010104205641c6ef4e3c27c025a351a531f2d41651e460c650ed6102bc4ed22471ba4c94a00a06082a',
  '8648ce3d030107a144034200043f37993ded97f5013dba5f2f6e45b06f740751c2d11b48c7299d6ad2c489800f29a366',
  'b47300a79bc748660194596a7d0be2068bd784773d6eb9e6461aab0870'
].join('')
const RSA_PRIVATE_KEY_PROTOBUF = [
  '080012a709308204a30201000282010100b2147cd23f9a001843212a6b0497b4fda64bebb7136ca34888143f599793c4',
  'c39c3db295e8b68f64fb541044f94096fb9593c9fbfed63f2c0339fec03f808efa2c44178626579d3c5e0563a7dd36a2',
  '9423ee94a5300493fa381fe0b38d97a8ad98da57550af89b8e93739bb91735cab8e2b979184dcb4c4a050aa1d74c0b31',
  '2a1225ce72833a7751f895843d4261be2f92b696a41b2dce9a92fabf84326ef335976bd663aca3714d25af992a26456d',
  '0d9f3d55f810d32b99b52b0ec4600a06cce2ad20c36671dd3ab415062413b6c299195641c3f83e8a6b95b4e6b759dfb5',
  'e5c6726da97b98606481c68c10ea98f3ef20f03a23b2c095fff04d8cff25442ec5020301000102820100046f3e2c7e28',
  'f797a314505a19e32d3ea3c580392ee2a5ae48b5385ea2c7ab3eb3c5558d261e65b3be0e79d93ddbbde6c5f2c834de43',
  'b78f010590b278e25aad202d11e8e54b893ed7988ac2c35f78ecf778197b83969998c18d09ab6efb37d81ad65516690f',
  '87d0251bdbe4e00f16dd43c81a9be0540fb2482ddb99e0eae66e7b02d69c1db0778e94a415962d15c5967bbc253137e1',
  'ccf8901e8fc4fc362784cc3e1dbef4cf64c0568e8a24512a1bd46a1f5ec93cba27ecee069b26174751aec7b7299b6ccc',
  'c8b7e9d487e849b31538e1a786c5cce8a5056f4a14f6bf4f7bd3a666d43c1539d25ce789699dbda492de0f03aa22ef70',
  'c3ebf252603844ddf00102818100f8e50acd419aa11ecbc25743505060d9c018256e36163fc06547854a187c57cb18ce',
  '6ea8e3853963255dae177f24badbeb93e771c0e4958922c8347f74372c55ad2f773ca7848a24d82b537741ef9747dc11',
  '5ccd16dd98a1dce9eb5617dbad36e70074daea620d023f130264613e5703ee1660beeb352cf2825cda21d0bdaaa50281',
  '8100b729ebf767ceb3364803c4770445a6b4fcdf8d3b5f994e7b432bb72929c4d8716f19541c445b76b38584013686bf',
  '49039775d696132a17768a4d55c48a58fa22e943bab0684e575e3e5a5dd73bea79c11a11605d347235da9d42c90dc38c',
  '537c53c32081ca02f07246bae2e7a216c4a9a608199d00b087af965c38b9651ed9a1028180536725047cec5cfb5dda24',
  'b5b8cf0675514a86187565653d8a72b9f68757fb6f6243a28f53968c116e2f032c7a7d8b64307fe2799ae2be3d32fb95',
  'a3f4049d05a4c0181baa22decbd3e848d2d8b479a429d963989205f5a49fcb7f01dd82ce7b6c5319d555df3f6eb6461f',
  '7215a7f72ea8f4b4bca542af6a20470f0d6fce6ec502818100855ceac8db36af5a289945a57ae0d3ff17d815d7534626',
  'd4ad15d9690956a05a0790a3a3694a47657323a856714a39f979807d5c0c5c2b754e41fcdefbf4c93c3e27e878a599d5',
  '1773c30c6cb8dd83054cdbb61467297978d1e45ccbbec41fcd7897acc593b70c27c8c42e8e85809a7503c5061140fd47',
  'ee5b468eaebea7f5c1028180595e396cc1e44f5c0149d5c665a3c3cbbc64083765d70f128bc96f514fda015a8409fb7e',
  '0b411fc7ebdb4f289d2290dd8ed52a161404cfab4c9c5649ac7409a881093caccee1454e481215dbe40c7d708f403bc8',
  'aa19387a02d7a4dab681367ef67b64858be49cfa9d70038cefce595d5d908f0af08812a9628040affd79d4aa'
].join('')

// js's ECDSA signatures are randomised (WebCrypto), so the ones published
// are the ones `--new-keys` made, kept fixed; each run checks that js
// verifies them and that a fresh js signature verifies too.
const ECDSA_SIGNATURES = [
  'e43146cfda4232995b522e3336e191a41eb36f31b32e8c20e9f331f2b500cf6010e957897ad1044593471af28ec4405c853118d93691ef1708b79f1acd0061ac',
  '1b57b648a7114003f2a1c880d4f51ccde9eeb71ab2e59028bb5209eaed8305474411d4294ea5493d13230eb2eb98e001f981408c4e453a9d871deb874700d4cd'
]

// What js does with ECDSA differs from the other libp2p implementations;
// the vectors record js as it is, and say so.
const ECDSA_NOTES = [
  'publicKeyData is DER SEQUENCE { INTEGER 1, [0] curve OID, [1] BIT STRING point }, not SubjectPublicKeyInfo',
  'privateKeyData is DER ECPrivateKey (SEC1)',
  'js signatures are 64-byte r||s (WebCrypto), and js refuses DER signatures',
  'js peerIdFromPublicKey refuses ECDSA keys, so js cannot identify an ECDSA peer'
]

// --------------------------------------------------------------- helpers --

function packageVersions () {
  const require = createRequire(import.meta.url)
  const names = ['@libp2p/crypto', '@libp2p/peer-id', '@libp2p/peer-record',
    '@multiformats/multiaddr', '@noble/curves', 'multiformats']
  const versions = {}
  for (const name of names) {
    // Read the installed package.json straight from node_modules: not every
    // package exports it.
    const entry = require.resolve.paths(name)
      .map((dir) => `${dir}/${name}/package.json`)
      .find((file) => { try { readFileSync(file); return true } catch { return false } })
    versions[name] = JSON.parse(readFileSync(entry, 'utf8')).version
  }
  return versions
}

function flipLastByte (bytes) {
  const copy = Uint8Array.from(bytes)
  copy[copy.length - 1] ^= 0x01
  return copy
}

// verify() is synchronous for some key types and may throw on malformed
// input; either way a throw is a refusal.
async function jsVerifies (publicKey, message, signature) {
  try {
    return await publicKey.verify(message, signature)
  } catch {
    return false
  }
}

function peerIdForms (peerId) {
  return {
    base58btc: peerId.toString(),
    cid: peerId.toCID().toString(),
    multihash: hex(peerId.toMultihash().bytes)
  }
}

// ------------------------------------------------------------------- keys --

async function loadKeys () {
  const ecdsaProtobuf = ECDSA_PRIVATE_KEY_PROTOBUF
  const rsaProtobuf = RSA_PRIVATE_KEY_PROTOBUF
  check(ecdsaProtobuf !== '' && rsaProtobuf !== '', 'embedded ECDSA and RSA keys (run --new-keys first)')
  return [
    {
      key: await generateKeyPairFromSeed('Ed25519', unhex(ED25519_SEED)),
      source: `Ed25519 seed ${ED25519_SEED}`
    },
    {
      key: privateKeyFromRaw(unhex(SECP256K1_SCALAR)),
      source: `secp256k1 scalar ${SECP256K1_SCALAR}`
    },
    {
      key: privateKeyFromProtobuf(unhex(ecdsaProtobuf)),
      source: 'ECDSA P-256 key generated once by js, embedded in gen.mjs'
    },
    {
      key: privateKeyFromProtobuf(unhex(rsaProtobuf)),
      source: 'RSA 2048 key generated once by js, embedded in gen.mjs'
    }
  ]
}

// js's peerIdFromPublicKey refuses ECDSA keys; the ID below follows the
// general rule (identity multihash up to 42 bytes of protobuf, else sha2-256)
// that peerIdFromMultihash then accepts.
function peerIdOf (key) {
  if (key.type !== 'ECDSA') return { peerId: peerIdFromPrivateKey(key), via: 'peerIdFromPrivateKey' }
  const encoded = publicKeyToProtobuf(key.publicKey)
  check(encoded.length > 42, 'ECDSA public key protobuf is longer than 42 bytes')
  return {
    peerId: peerIdFromMultihash(sha256.digest(encoded)),
    via: 'peerIdFromMultihash(sha2-256(publicKeyProtobuf)); js peerIdFromPublicKey rejects ECDSA'
  }
}

async function signaturesFor (key) {
  const signatures = []
  if (key.type === 'ECDSA') {
    check(ECDSA_SIGNATURES.length === MESSAGES.length, 'one embedded ECDSA signature per message')
    const fresh = await key.sign(utf8(MESSAGES[1]))
    check(await jsVerifies(key.publicKey, utf8(MESSAGES[1]), fresh), 'fresh ECDSA signature verifies')
    check(fresh.length === 64, 'js ECDSA signatures are 64-byte r||s')
  }
  for (const [index, text] of MESSAGES.entries()) {
    const message = utf8(text)
    const signature = key.type === 'ECDSA'
      ? unhex(ECDSA_SIGNATURES[index])
      : await key.sign(message)
    signatures.push({ note: 'made by js', messageText: text, message: hex(message), signature: hex(signature) })
  }

  // Each rejected case is a real signature bent in one way.
  const [empty, named] = signatures.map((entry) => unhex(entry.signature))
  signatures.push(
    { note: 'signature over the other message', messageText: MESSAGES[1], message: hex(utf8(MESSAGES[1])), signature: hex(empty) },
    { note: 'last signature byte flipped', messageText: MESSAGES[1], message: hex(utf8(MESSAGES[1])), signature: hex(flipLastByte(named)) }
  )
  if (key.type === 'secp256k1') {
    // The same (r, s) with s replaced by n - s: valid maths, but js insists
    // on low-S signatures.
    const parsed = secp256k1.Signature.fromBytes(named, 'der')
    const highS = new secp256k1.Signature(parsed.r, secp256k1.Point.CURVE().n - parsed.s)
    check(highS.hasHighS() && !parsed.hasHighS(), 'js secp256k1 signature is low-S')
    signatures.push({ note: 'same signature with high S', messageText: MESSAGES[1], message: hex(utf8(MESSAGES[1])), signature: highS.toHex('der') })
  }
  if (key.type === 'ECDSA') {
    // Other libp2p implementations put ECDSA signatures in DER; js expects
    // the raw 64-byte r||s form and refuses DER.
    const der = p256.Signature.fromBytes(named, 'compact').toHex('der')
    signatures.push({ note: 'same signature in DER', messageText: MESSAGES[1], message: hex(utf8(MESSAGES[1])), signature: der })
  }
  for (const entry of signatures) {
    entry.jsVerify = await jsVerifies(key.publicKey, unhex(entry.message), unhex(entry.signature))
  }
  check(signatures.filter((entry) => entry.jsVerify).length === MESSAGES.length, 'exactly the genuine signatures verify')
  return signatures
}

async function keyVectors (keys) {
  const vectors = []
  for (const { key, source } of keys) {
    const { peerId, via } = peerIdOf(key)
    vectors.push({
      type: key.type,
      source,
      privateKeyProtobuf: hex(privateKeyToProtobuf(key)),
      privateKeyData: hex(key.raw),
      publicKeyProtobuf: hex(publicKeyToProtobuf(key.publicKey)),
      publicKeyData: hex(key.publicKey.raw),
      peerId: { ...peerIdForms(peerId), via },
      signatures: await signaturesFor(key),
      ...(key.type === 'ECDSA' ? { notes: ECDSA_NOTES } : {})
    })
  }
  return vectors
}

// --------------------------------------------------------------- peer IDs --

function peerIdVectors (keys) {
  const byType = Object.fromEntries(keys.map(({ key }) => [key.type, peerIdOf(key).peerId]))
  const ed = byType.Ed25519
  const secp = byType.secp256k1
  const rsa = byType.RSA
  const inputs = [
    ['base58btc identity multihash (Ed25519)', ed.toString()],
    ['base58btc identity multihash (secp256k1)', secp.toString()],
    ['base58btc sha2-256 multihash (RSA)', rsa.toString()],
    ['CIDv1 libp2p-key base32 (Ed25519)', ed.toCID().toString()],
    ['CIDv1 libp2p-key base32 (RSA)', rsa.toCID().toString()],
    ['CIDv1 libp2p-key base36 (Ed25519)', ed.toCID().toString(base36)]
  ]
  const accepted = inputs.map(([form, text]) => {
    const parsed = peerIdFromString(text)
    return { form, text, base58btc: parsed.toString(), multihash: hex(parsed.toMultihash().bytes) }
  })

  const edText = ed.toString()
  const candidates = [
    ['truncated base58btc', edText.slice(0, -1)],
    ['base58btc with a character outside the alphabet', `${edText.slice(0, -1)}0`],
    ['too short to be a multihash', 'Qm'],
    ['sha2-256 multihash missing its last byte', rsa.toString().slice(0, -2)],
    ['CIDv1 with the dag-pb codec, not libp2p-key', 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi'],
    ['multibase prefix no peer ID uses', `f${hex(ed.toMultihash().bytes)}`],
    ['empty', '']
  ]
  const rejected = candidates.filter(([, text]) => {
    try { peerIdFromString(text); return false } catch { return true }
  }).map(([why, text]) => ({ why, text }))
  check(rejected.length === candidates.length, 'js rejects every bad peer ID text')
  return { accepted, rejected }
}

// ------------------------------------------------------------ multiaddrs --

function multiaddrVectors (keys) {
  const byType = Object.fromEntries(keys.map(({ key }) => [key.type, peerIdOf(key).peerId]))
  const ed = byType.Ed25519.toString()
  const secp = byType.secp256k1.toString()
  const rsa = byType.RSA.toString()
  const edCid = byType.Ed25519.toCID().toString()
  // Certificate hashes: multibase multihashes (sha2-256) of two made-up
  // certificates, in base64url as js prints them and in base58btc.
  const certA = `u${toText(sha256.digest(utf8('certificate A')).bytes, 'base64url')}`
  const certB = `u${toText(sha256.digest(utf8('certificate B')).bytes, 'base64url')}`
  const certAz = `z${toText(sha256.digest(utf8('certificate A')).bytes, 'base58btc')}`

  const texts = [
    // ip4 with the transports layered on it
    '/ip4/127.0.0.1/tcp/4001',
    '/ip4/0.0.0.0/tcp/0',
    '/ip4/255.255.255.255/udp/65535',
    '/ip4/1.2.3.4/udp/4001/quic',
    '/ip4/1.2.3.4/udp/4001/quic-v1',
    `/ip4/1.2.3.4/udp/4001/quic-v1/webtransport/certhash/${certA}/certhash/${certB}`,
    `/ip4/1.2.3.4/udp/4001/quic-v1/webtransport/certhash/${certAz}`,
    '/ip4/1.2.3.4/tcp/80/ws',
    '/ip4/1.2.3.4/tcp/443/wss',
    '/ip4/1.2.3.4/tcp/443/tls/ws',
    '/ip4/1.2.3.4/tcp/443/tls/sni/example.com/ws',
    '/ip4/1.2.3.4/tcp/80/http',
    '/ip4/1.2.3.4/tcp/443/tls/http',
    '/ip4/1.2.3.4/tcp/4001/noise',
    `/ip4/1.2.3.4/udp/9090/webrtc-direct/certhash/${certA}`,
    `/ip4/1.2.3.4/udp/9090/webrtc-direct/certhash/${certA}/p2p/${ed}`,
    // ip6 text forms and their compression
    '/ip6/::1/tcp/4001',
    '/ip6/::/tcp/0',
    '/ip6/0:0:0:0:0:0:0:1/tcp/1',
    '/ip6/2001:0db8:0000:0000:0000:ff00:0042:8329/udp/1',
    '/ip6/2001:db8:0:0:1:0:0:1',
    '/ip6/1:0:0:1:0:0:0:1',
    '/ip6/1:0:0:0:1:0:0:1',
    '/ip6/1:0:1:1:1:1:1:1',
    '/ip6/1::',
    '/ip6/::1:2:3:4:5:6:7',
    '/ip6/FE80::ABCD',
    '/ip6/::ffff:1.2.3.4/tcp/80',
    '/ip6/::ffff:0102:0304',
    '/ip6/2001:db8::1/udp/4001/quic-v1',
    '/ip6/2001:db8::1/tcp/4001/tls/sni/example.com/ws',
    '/ip6zone/eth0/ip6/fe80::1/tcp/4001',
    '/ip4/192.168.0.0/ipcidr/16',
    '/ip6/2001:db8::/ipcidr/32',
    // names
    '/dns/example.com/tcp/443/wss',
    '/dns4/example.com/tcp/80/ws',
    '/dns6/example.com/udp/443/quic-v1',
    '/dns/xn--bcher-kva.example/tcp/1',
    '/dnsaddr/bootstrap.libp2p.io',
    `/dnsaddr/bootstrap.libp2p.io/p2p/${rsa}`,
    // peer IDs and relays
    `/ip4/1.2.3.4/tcp/4001/p2p/${ed}`,
    `/ip4/1.2.3.4/tcp/4001/p2p/${secp}`,
    `/ip4/1.2.3.4/tcp/4001/p2p/${edCid}`,
    `/ip4/1.2.3.4/tcp/4001/ipfs/${rsa}`,
    `/p2p/${ed}`,
    '/p2p-circuit',
    `/p2p/${rsa}/p2p-circuit`,
    `/ip4/1.2.3.4/tcp/4001/p2p/${rsa}/p2p-circuit/p2p/${ed}`,
    `/ip4/1.2.3.4/udp/4001/quic-v1/p2p/${rsa}/p2p-circuit/webrtc/p2p/${ed}`,
    `/ip4/1.2.3.4/tcp/80/ws/p2p/${ed}`,
    // local transports
    '/unix/%2Ftmp%2Fqivpeer.sock',
    '/unix/%2Ftmp%2Fqivpeer.sock/p2p/' + ed,
    '/memory/test-node',
    // sloppy but accepted text
    '/ip4/1.2.3.4/tcp/1/',
    '/ip4/1.2.3.4//tcp/1'
  ]

  const valid = texts.map((text) => {
    const fromText = multiaddr(text)
    const fromBytes = multiaddr(fromText.bytes)
    const vector = {
      text,
      bytes: hex(fromText.bytes),
      string: fromBytes.toString(),
      components: fromBytes.getComponents().map(({ code, name, value }) =>
        value === undefined ? { code, name } : { code, name, value })
    }
    // js keeps some values as typed (a certhash's multibase); the C++ side
    // only ever prints from bytes, so that is the canonical form above.
    if (fromText.toString() !== vector.string) vector.stringFromText = fromText.toString()
    check(hex(multiaddr(vector.string).bytes) === vector.bytes, `canonical text re-encodes: ${text}`)
    return vector
  })

  const rejectedTexts = [
    'ip4/1.2.3.4',
    '/ip4',
    '/ip4/1.2.3',
    '/ip4/1.2.3.4.5',
    '/ip4/256.1.1.1',
    '/ip4/01.2.3.4',
    '/ip4/1.2.3.-4',
    '/ip4/ 1.2.3.4',
    '/IP4/1.2.3.4',
    '/ip4/1.2.3.4/tcp',
    '/ip4/1.2.3.4/tcp/',
    '/ip4/1.2.3.4/tcp/65536',
    '/ip4/1.2.3.4/tcp/-1',
    '/ip4/1.2.3.4/tcp/1a',
    '/ip4/1.2.3.4/tcp/1.5',
    '/ip4/1.2.3.4/tcp/0x10',
    '/ip4/1.2.3.4/tcp/080',
    '/ip4/1.2.3.4/udp/99999',
    '/tcp/1/ip4',
    '/ip6/::1::2',
    '/ip6/1:2:3:4:5:6:7:8:9',
    '/ip6/12345::',
    '/ip6/g::1',
    '/ip6/fe80::1%eth0',
    '/ip6zone/',
    '/ipcidr/abc',
    '/dns4/',
    '/dns4',
    '/unix',
    '/memory',
    '/sni/a/b',
    '/tls/1',
    '/p2p-circuit/foo',
    '/foo',
    '/ip4/1.2.3.4/tcp/1/foo',
    '/p2p/notapeerid',
    '/certhash',
    '/certhash/notmultibase',
    '/ip4/1.2.3.4/udp/1/quic-v1/webtransport/certhash'
  ]
  // js parses some values lazily, so a text counts as refused when js cannot
  // give its bytes.
  const rejected = rejectedTexts.filter((text) => {
    try { return multiaddr(text).bytes === undefined } catch { return true }
  })
  check(rejected.length === rejectedTexts.length,
    `js rejects every bad text; it accepted ${rejectedTexts.filter((t) => !rejected.includes(t))}`)

  // Binary forms js's decoder refuses. It is lenient elsewhere (a length
  // prefix that runs past the end is not caught), so this list is a floor
  // for the C++ decoder, not a ceiling.
  const rejectedByteCases = [
    ['ip4 value cut short', '04010203'],
    ['tcp with no port', '06'],
    ['p2p with no length', 'a503'],
    ['code varint never ends', 'ffffffffffffffffffff01'],
    ['unknown protocol code', 'e0f201'],
    ['trailing byte that starts an unfinished varint', '0401020304ff'],
    ['ip4 with a one-byte value', '0400'],
    ['unknown protocol after a valid one', '04010203048001']
  ]
  const rejectedBytes = rejectedByteCases.filter(([, bytes]) => {
    try { multiaddr(unhex(bytes)); return false } catch { return true }
  }).map(([why, bytes]) => ({ why, bytes }))
  check(rejectedBytes.length === rejectedByteCases.length, 'js rejects every bad binary multiaddr')

  return { valid, rejected, rejectedBytes }
}

// ------------------------------------------------------ signed peer record --

async function signedPeerRecordVectors (keys) {
  const key = keys.find(({ key }) => key.type === 'Ed25519').key
  const peerId = peerIdFromPrivateKey(key)
  // A sequence number above 2^53 catches a decoder that goes through double.
  const seq = 1735689600123456789n
  const addrs = ['/ip4/1.2.3.4/tcp/4001', '/ip6/2001:db8::1/udp/4001/quic-v1', '/dns4/example.com/tcp/443/wss']
  const record = new PeerRecord({ peerId, seqNumber: seq, multiaddrs: addrs.map((a) => multiaddr(a)) })
  const envelope = await RecordEnvelope.seal(record, key)
  const envelopeBytes = envelope.marshal()

  const opened = await RecordEnvelope.openAndCertify(envelopeBytes, PeerRecord.DOMAIN)
  const decoded = PeerRecord.createFromProtobuf(opened.payload)
  check(decoded.seqNumber === seq && decoded.peerId.equals(peerId), 'js reads back its own record')

  // Envelopes js must refuse, each made from the good one or with js's own
  // sealing so only one thing is wrong.
  const otherDomain = await RecordEnvelope.seal({
    domain: 'qivpeer-other-domain',
    codec: PeerRecord.CODEC,
    marshal: () => record.marshal()
  }, key)
  const flippedPayload = new RecordEnvelope({
    publicKey: envelope.publicKey,
    payloadType: envelope.payloadType,
    payload: flipLastByte(envelope.payload),
    signature: envelope.signature
  })
  const otherKey = keys.find(({ key }) => key.type === 'secp256k1').key
  const foreignKey = new RecordEnvelope({
    publicKey: otherKey.publicKey,
    payloadType: envelope.payloadType,
    payload: envelope.payload,
    signature: envelope.signature
  })
  const bad = [
    ['signed for another domain', otherDomain.marshal()],
    ['payload changed after signing', flippedPayload.marshal()],
    ['public key swapped for another peer\'s', foreignKey.marshal()],
    ['cut off before the signature ends', envelopeBytes.subarray(0, envelopeBytes.length - 1)]
  ]
  const rejected = []
  for (const [why, bytes] of bad) {
    const accepted = await RecordEnvelope.openAndCertify(bytes, PeerRecord.DOMAIN).then(() => true, () => false)
    check(!accepted, `js refuses an envelope ${why}`)
    rejected.push({ why, envelope: hex(bytes) })
  }

  return {
    domain: PeerRecord.DOMAIN,
    payloadType: hex(PeerRecord.CODEC),
    signer: 'Ed25519',
    envelope: hex(envelopeBytes),
    publicKeyProtobuf: hex(publicKeyToProtobuf(key.publicKey)),
    payload: hex(envelope.payload),
    signature: hex(envelope.signature),
    record: {
      peerId: peerId.toString(),
      seq: seq.toString(),
      addrs,
      addrBytes: addrs.map((a) => hex(multiaddr(a).bytes))
    },
    rejected
  }
}

// ---------------------------------------------------------------- main --

async function newKeys () {
  const ecdsa = await generateKeyPair('ECDSA', 'P-256')
  const rsa = await generateKeyPair('RSA', 2048)
  const signatures = []
  for (const text of MESSAGES) signatures.push(hex(await ecdsa.sign(utf8(text))))
  return {
    ECDSA_PRIVATE_KEY_PROTOBUF: hex(privateKeyToProtobuf(ecdsa)),
    RSA_PRIVATE_KEY_PROTOBUF: hex(privateKeyToProtobuf(rsa)),
    ECDSA_SIGNATURES: signatures
  }
}

async function main () {
  if (process.argv.includes('--new-keys')) {
    process.stdout.write(JSON.stringify(await newKeys(), null, 2) + '\n')
    return
  }
  const keys = await loadKeys()
  const vectors = {
    generator: {
      command: 'node --import ./polyfill.mjs gen.mjs > vectors.json',
      packages: packageVersions()
    },
    keys: await keyVectors(keys),
    peerIds: peerIdVectors(keys),
    multiaddrs: multiaddrVectors(keys),
    signedPeerRecord: await signedPeerRecordVectors(keys)
  }
  process.stdout.write(JSON.stringify(vectors, null, 2) + '\n')
}

main().catch((err) => {
  process.stderr.write(`${err.stack ?? err}\n`)
  process.exitCode = 1
})
