// ECDSA Data bytes: the public key as DER SubjectPublicKeyInfo (named curve
// P-256, P-384 or P-521, uncompressed point), the private key as the DER
// ECPrivateKey of RFC 5915 (P-256 only). Signatures are DER ECDSA over
// SHA-256 of the message, whatever the curve.
//
// js-libp2p departs from this in two ways, and both are read as well (never
// written): its public key is SEQUENCE { INTEGER 1, [0] curve OID, [1] BIT
// STRING point }, and its signatures are the 2n-byte r||s of WebCrypto.
//
// Public keys are matched against the fixed DER layout of each form (only
// the point varies) instead of going through OpenSSL's decoders, which
// build a decoder chain on every call: ~0.3 ms a key, paid per connection.
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "p2p/crypto/evp_key.h"

namespace p2p::crypto::codec {
namespace {

// A P-521 SPKI is 158 bytes, a P-256 ECPrivateKey 121.
constexpr size_t kMaxPublicDer = 256;
constexpr size_t kMaxPrivateDer = 512;

struct Curve {
  const char* group;  // OpenSSL's name
  Bytes oid;          // DER OBJECT IDENTIFIER, tag and length included
  size_t fieldBytes;
};

const Curve kCurves[] = {
    {"prime256v1", {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07}, 32},
    {"secp384r1", {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22}, 48},
    {"secp521r1", {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23}, 66},
};

const Curve* curveNamed(std::string_view group) {
  for (const Curve& c : kCurves)
    if (group == c.group) return &c;
  return nullptr;
}

std::string stringParam(const EVP_PKEY* key, const char* name) {
  char buf[64] = {};
  size_t len = 0;
  if (!EVP_PKEY_get_utf8_string_param(key, name, buf, sizeof buf, &len)) {
    ERR_clear_error();
    return {};
  }
  return std::string(buf, len);
}

// Only named curves: explicit parameters would let a key name an arbitrary
// (weak) group, and no libp2p implementation writes them.
Result<const Curve*> checkCurve(const EVP_PKEY* key, const std::string& what, bool p256Only) {
  if (stringParam(key, OSSL_PKEY_PARAM_EC_ENCODING) != OSSL_PKEY_EC_ENCODING_GROUP)
    return fail(what + ": curve must be given by name");
  const std::string group = stringParam(key, OSSL_PKEY_PARAM_GROUP_NAME);
  const Curve* curve = curveNamed(group);
  if (!curve || (p256Only && curve != &kCurves[0]))
    return fail(what + ": unsupported curve '" + group + "'");
  return curve;
}

void derLength(Bytes& out, size_t len) {
  if (len < 0x80) {
    out.push_back(uint8_t(len));
  } else if (len < 0x100) {
    out.insert(out.end(), {0x81, uint8_t(len)});
  } else {
    out.insert(out.end(), {0x82, uint8_t(len >> 8), uint8_t(len)});
  }
}

void derTlv(Bytes& out, uint8_t tag, BytesView value) {
  out.push_back(tag);
  derLength(out, value.size());
  append(out, value);
}

Bytes bitStringOfPoint(const Curve& curve) {
  Bytes point(1 + 2 * curve.fieldBytes, 0);
  point[0] = 0x04;  // uncompressed
  Bytes bits{0x00};  // no unused bits
  append(bits, point);
  Bytes out;
  derTlv(out, 0x03, bits);
  return out;
}

// SubjectPublicKeyInfo { AlgorithmIdentifier { id-ecPublicKey, curve }, point }
// for `curve`, with an all-zero point.
Bytes spkiTemplate(const Curve& curve) {
  static const Bytes kIdEcPublicKey{0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
  Bytes algorithm = kIdEcPublicKey, inner;
  append(algorithm, curve.oid);
  derTlv(inner, 0x30, algorithm);
  append(inner, bitStringOfPoint(curve));
  Bytes out;
  derTlv(out, 0x30, inner);
  return out;
}

// js-libp2p's form for `curve`, with an all-zero point.
Bytes jsTemplate(const Curve& curve) {
  Bytes inner{0x02, 0x01, 0x01};
  derTlv(inner, 0xa0, curve.oid);
  derTlv(inner, 0xa1, bitStringOfPoint(curve));
  Bytes out;
  derTlv(out, 0x30, inner);
  return out;
}

enum class Form { Spki, Js };

// Built once: the layouts are constants of the curves.
const Bytes& templateOf(size_t curve, Form form) {
  static const auto all = [] {
    std::array<std::array<Bytes, 2>, std::size(kCurves)> t;
    for (size_t i = 0; i < std::size(kCurves); ++i) t[i] = {spkiTemplate(kCurves[i]), jsTemplate(kCurves[i])};
    return t;
  }();
  return all[curve][size_t(form)];
}

struct Match {
  const Curve* curve = nullptr;
  BytesView point;  // 0x04, x, y
};

// The curve whose layout of `form` `data` has, and its point.
Match matchForm(BytesView data, Form form) {
  for (size_t i = 0; i < std::size(kCurves); ++i) {
    const Bytes& layout = templateOf(i, form);
    const size_t pointAt = layout.size() - (1 + 2 * kCurves[i].fieldBytes);
    if (data.size() == layout.size() && std::equal(layout.begin(), layout.begin() + pointAt, data.begin()))
      return {&kCurves[i], data.subspan(pointAt)};
  }
  return {};
}

// The key with this group and uncompressed point, if the point is on it.
Result<ossl::Pkey> keyFromPoint(const Curve& curve, BytesView point, const std::string& what) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve.group), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data()),
                                        point.size()),
      OSSL_PARAM_construct_end()};
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return fail(ossl::errorText(what + ": not a point on " + curve.group));
  return ossl::Pkey(raw);
}

// Verifies DER signatures, and r||s ones by re-encoding them as DER.
class PublicImpl final : public KeyImpl {
 public:
  PublicImpl(ossl::Pkey key, const Curve& curve)
      : der_(std::move(key), "SHA256"), fieldBytes_(curve.fieldBytes) {}

  bool verify(BytesView message, BytesView signature) const override {
    if (signature.size() != 2 * fieldBytes_) return der_.verify(message, signature);
    // 2n bytes may still be a DER signature with short r and s.
    if (signature[0] == 0x30 && der_.verify(message, signature)) return true;
    auto der = rsToDer(signature);
    return !der.empty() && der_.verify(message, der);
  }

 private:
  Bytes rsToDer(BytesView rs) const {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(rs.data(), int(fieldBytes_), nullptr);
    BIGNUM* s = BN_bin2bn(rs.data() + fieldBytes_, int(fieldBytes_), nullptr);
    Bytes out;
    if (sig && r && s && ECDSA_SIG_set0(sig, r, s)) {
      r = s = nullptr;  // owned by sig now
      unsigned char* der = nullptr;
      int len = i2d_ECDSA_SIG(sig, &der);
      if (len > 0) out.assign(der, der + len);
      OPENSSL_free(der);
    }
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    ERR_clear_error();
    return out;
  }

  evp::PublicImpl der_;
  size_t fieldBytes_;
};

Result<Half> publicHalfOf(const EVP_PKEY* key, const Curve& curve, const std::string& what) {
  Bytes point(1 + 2 * curve.fieldBytes);
  size_t len = 0;
  if (!EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &len) ||
      len != point.size() || point[0] != 0x04)
    return fail(ossl::errorText(what + ": public point not in uncompressed form"));
  auto pub = keyFromPoint(curve, point, what);
  if (!pub) return pub.error();
  Bytes spki = templateOf(size_t(&curve - kCurves), Form::Spki);
  std::copy(point.begin(), point.end(), spki.end() - point.size());
  return Half{std::move(spki), std::make_shared<PublicImpl>(std::move(*pub), curve)};
}

}  // namespace

Result<Half> ecdsaPublic(BytesView data) {
  const std::string what = "ecdsa public key";
  if (data.size() > kMaxPublicDer)
    return fail(what + ": encoding of " + std::to_string(data.size()) + " bytes exceeds " +
                std::to_string(kMaxPublicDer));
  Match m = matchForm(data, Form::Spki);
  if (!m.curve) m = matchForm(data, Form::Js);
  if (m.curve) {
    auto key = keyFromPoint(*m.curve, m.point, what);
    if (!key) return key.error();
    // Kept as received (js's form too): the sender's peer ID hashes these bytes.
    return Half{Bytes(data.begin(), data.end()), std::make_shared<PublicImpl>(std::move(*key), *m.curve)};
  }
  // Not a form we take; OpenSSL's decoder tells what is wrong with it.
  auto key = evp::decodeSpki(data, EVP_PKEY_EC, what);
  if (!key) return key.error();
  auto curve = checkCurve(key->get(), what, false);
  if (!curve) return curve.error();
  if (stringParam(key->get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT) !=
      OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED)
    return fail(what + ": point must be uncompressed");
  return fail(what + ": not in canonical DER form");
}

static Result<Pair> ecdsaPairOf(ossl::Pkey key, const std::string& what) {
  auto curve = checkCurve(key.get(), what, true);
  if (!curve) return curve.error();
  P2P_TRY_STATUS(evp::checkKeyPair(key.get(), what));
  auto raw = evp::encodeDer(key.get(), "type-specific", EVP_PKEY_KEYPAIR, what);
  if (!raw) return raw.error();
  auto pub = publicHalfOf(key.get(), **curve, what);
  if (!pub) return pub.error();
  return Pair{Half{std::move(*raw), std::make_shared<evp::PrivateImpl>(std::move(key), "SHA256")},
              std::move(*pub)};
}

Result<Pair> ecdsaPrivate(BytesView data) {
  const std::string what = "ecdsa private key";
  if (data.size() > kMaxPrivateDer)
    return fail(what + ": encoding of " + std::to_string(data.size()) + " bytes exceeds " +
                std::to_string(kMaxPrivateDer));
  auto key = evp::decodeDer(data, "type-specific", "EC", EVP_PKEY_KEYPAIR, what);
  if (!key) return key.error();
  auto pair = ecdsaPairOf(std::move(*key), what);
  // OpenSSL's decoder also unwraps PKCS#8; only the ECPrivateKey form (with
  // its curve and public key, as libp2p implementations write it) is taken.
  if (pair && !std::equal(pair->priv.raw.begin(), pair->priv.raw.end(), data.begin(), data.end()))
    return fail(what + ": not in canonical DER ECPrivateKey form");
  return pair;
}

Result<Pair> ecdsaGenerate() {
  ossl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail(ossl::errorText("ecdsa keygen"));
  return ecdsaPairOf(std::move(key), "ecdsa keygen");
}

}  // namespace p2p::crypto::codec
