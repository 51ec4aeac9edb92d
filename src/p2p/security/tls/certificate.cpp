/*
 * Creates, loads and verifies the self-signed certificates that tie a TLS key to a libp2p
 * identity. In generate, the identity key signs a fixed prefix plus the certificate's public key,
 * and that signature travels with the identity's public key in an extension; the certificate is
 * then signed with its own key. Verification goes the other way: it checks the form, dates and
 * self-signature, then the extension, and returns the identity key only if its signature covers
 * this certificate's key. Times are Unix seconds, and the caller supplies `now`.
 */
#include "p2p/security/tls/certificate.h"

#include <chrono>

#include <openssl/rand.h>

#include "p2p/security/tls/certificate_impl.h"
#include "p2p/security/tls/signed_key.h"
#include "p2p/security/tls/tls_errors.h"

namespace p2p::tls {
namespace {

// Starting an hour early lets a peer whose clock runs up to an hour behind accept a fresh
// certificate.
constexpr int64_t kBackdate = 60 * 60;
constexpr int64_t kLifetime = 365 * 24 * 60 * 60;

Result<Bytes> subjectPublicKeyInfo(EVP_PKEY* key) {
  // A null output pointer makes OpenSSL allocate the buffer, so it must be released with
  // OPENSSL_free once copied. The other i2d helpers here work the same way.
  unsigned char* out = nullptr;
  int len = i2d_PUBKEY(key, &out);
  if (len <= 0) return fail("tls: cannot encode the certificate key: " + ossl::takeErrorText());
  Bytes der(out, out + len);
  OPENSSL_free(out);
  return der;
}

// Encodes the key structure held in the certificate, unlike subjectPublicKeyInfo, which encodes
// from a key object. verifyX509 needs this form, because the identity signature covers exact
// bytes.
Result<Bytes> certificateSpki(const X509* cert) {
  unsigned char* out = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &out);
  if (len <= 0) return fail("cannot encode the certificate key");
  Bytes der(out, out + len);
  OPENSSL_free(out);
  return der;
}

// Both generate and verifyX509 build the signed bytes here, so signer and verifier agree on them.
// The prefix keeps a signature made for another purpose from passing as one over a certificate
// key.
Bytes signedMessage(BytesView spki) {
  Bytes msg = toBytes(kSignedKeyPrefix);
  append(msg, spki);
  return msg;
}

ossl::Asn1Object extensionOid() {
  // The 1 accepts only the dotted numeric form, so the text isn't looked up among OpenSSL's object
  // names. The result is null on failure, which callers check.
  return ossl::Asn1Object(OBJ_txt2obj(kExtensionOid, 1));
}

Result<ossl::PKey> newCertificateKey(CertificateKeyType type) {
  EVP_PKEY* key = type == CertificateKeyType::P256 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                                   : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return fail("tls: certificate key generation failed: " + ossl::takeErrorText());
  return ossl::PKey(key);
}

Status setRandomSerial(X509* cert) {
  unsigned char raw[8];
  if (RAND_bytes(raw, sizeof raw) != 1) return fail("tls: no randomness for the serial number");
  // This is the most significant byte: clearing the top bit keeps the number positive, and setting
  // the low bit keeps the byte from being zero. For example, 0x80 becomes 0x01 and 0xff becomes
  // 0x7f.
  raw[0] = (raw[0] & 0x7f) | 0x01;  // positive, eight bytes long
  ossl::Bignum bn(BN_bin2bn(raw, sizeof raw, nullptr));
  // Writes into the serial number the certificate already owns, so there is nothing to attach or
  // free afterwards.
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) == nullptr)
    return fail("tls: cannot set the serial number");
  return {};
}

// Subject and issuer get the same name because the certificate is self-signed. OpenSSL copies the
// name on each call, so the local one is still freed here.
Status setName(X509* cert) {
  ossl::Name name(X509_NAME_new());
  static const unsigned char kOrg[] = "qivpeer";
  if (!name ||
      X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_ASC, kOrg, sizeof kOrg - 1, -1, 0) != 1 ||
      X509_set_subject_name(cert, name.get()) != 1 || X509_set_issuer_name(cert, name.get()) != 1)
    return fail("tls: cannot set the certificate name");
  return {};
}

Status addLibp2pExtension(X509* cert, BytesView signedKeyDer, bool critical) {
  ossl::Asn1Object oid = extensionOid();
  ossl::OctetString value(ASN1_OCTET_STRING_new());
  if (!oid || !value ||
      ASN1_OCTET_STRING_set(value.get(), signedKeyDer.data(), static_cast<int>(signedKeyDer.size())) != 1)
    return fail("tls: cannot build the libp2p extension");
  // OpenSSL copies the OID and the value into the extension, and the extension into the
  // certificate, so the local owners release their own objects. The -1 in X509_add_ext appends at
  // the end.
  ossl::Extension ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), critical ? 1 : 0, value.get()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return fail("tls: cannot add the libp2p extension");
  return {};
}

Result<Bytes> certificateDer(X509* cert) {
  unsigned char* out = nullptr;
  int len = i2d_X509(cert, &out);
  if (len <= 0) return fail("tls: cannot encode the certificate");
  Bytes der(out, out + len);
  OPENSSL_free(out);
  return der;
}

// Reads the broken-down time as UTC through timegm, so the host's time zone has no effect. A time
// that can't be parsed gives 0.
int64_t asUnixTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<int64_t>(timegm(&tm));
}

// The certificate's validity window must contain `now` (both ends
// inclusive, as in RFC 5280).
Status checkValidity(const X509* cert, int64_t now) {
  time_t t = static_cast<time_t>(now);
  int sinceStart = ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert), t);  // 1: starts after now
  int untilEnd = ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), t);     // -1: ended before now
  // OpenSSL keeps errors in a per-thread queue. Entries left by a rejected certificate could be
  // taken for the failure of a later TLS call on this thread, so the verification paths clear it.
  ERR_clear_error();
  // -2 means the comparison itself failed. It must be tested first, since as a negative number it
  // would otherwise be reported as an expired certificate, or pass as a start time that isn't in
  // the future.
  if (sinceStart == -2 || untilEnd == -2) return fail(badCertificate("malformed validity time"));
  if (sinceStart > 0) return fail(badCertificate("not valid yet"));
  if (untilEnd < 0) return fail(badCertificate("expired"));
  return {};
}

std::string oidText(const ASN1_OBJECT* obj) {
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  // OBJ_obj2txt returns the full text length even when it had to truncate. Capping at 127 keeps
  // the copy inside the buffer and leaves out the terminator.
  return n > 0 ? std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1)) : "?";
}

// Finds the one libp2p extension; refuses duplicates and critical
// extensions this host does not understand.
Result<BytesView> findLibp2pExtension(X509* cert) {
  ossl::Asn1Object ours = extensionOid();
  if (!ours) return fail("tls: out of memory");
  std::optional<BytesView> found;
  int count = X509_get_ext_count(cert);
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    const ASN1_OBJECT* obj = X509_EXTENSION_get_object(ext);
    // The libp2p extension is matched before the critical test, so it is accepted whether or not
    // it is marked critical.
    if (OBJ_cmp(obj, ours.get()) == 0) {
      if (found) return fail(badCertificate("more than one libp2p extension"));
      const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
      // The view points into the certificate's own memory and is valid only while cert lives.
      found = BytesView(ASN1_STRING_get0_data(data), static_cast<size_t>(ASN1_STRING_length(data)));
    } else if (X509_EXTENSION_get_critical(ext) && !X509_supported_extension(ext)) {
      return fail(badCertificate("unknown critical extension " + oidText(obj)));
    }
  }
  if (!found) return fail(badCertificate("no libp2p public key extension"));
  return *found;
}

}  // namespace

int64_t currentUnixTime() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The key comes first, because the identity signature covers its encoding and the extension
// carries that signature. The returned object holds the certificate, its private key and the DER
// bytes.
Result<std::shared_ptr<const TlsCertificate>> TlsCertificate::generate(
    const crypto::PrivateKey& identity, const CertificateOptions& options, int64_t now) {
  // Zero means unset, and each bound has its own default. With now = 1000000 the window runs from
  // 996400 to 32536000.
  int64_t notBefore = options.notBefore != 0 ? options.notBefore : now - kBackdate;
  int64_t notAfter = options.notAfter != 0 ? options.notAfter : now + kLifetime;
  if (notAfter <= notBefore) return fail("tls: certificate validity ends before it starts");

  auto key = newCertificateKey(options.keyType);
  if (!key) return key.error();
  auto spki = subjectPublicKeyInfo(key->get());
  if (!spki) return spki.error();
  // The long-term identity key signs only the certificate key, not the whole certificate, so this
  // can be done before the certificate exists.
  auto signature = identity.sign(signedMessage(*spki));
  if (!signature) return signature.error().wrap("tls: identity signature");
  auto extension = encodeSignedKey({identity.publicKey().marshal(), std::move(*signature)});
  if (!extension) return extension.error();

  ossl::X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return fail("tls: out of memory");
  P2P_TRY_STATUS(setRandomSerial(cert.get()));
  P2P_TRY_STATUS(setName(cert.get()));
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(notBefore)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(notAfter)) == nullptr)
    return fail("tls: cannot set the validity window");
  if (X509_set_pubkey(cert.get(), key->get()) != 1) return fail("tls: cannot set the certificate key");
  P2P_TRY_STATUS(addLibp2pExtension(cert.get(), *extension, options.criticalExtension));
  // Ed25519 signs the message itself: no separate digest.
  const EVP_MD* digest = options.keyType == CertificateKeyType::P256 ? EVP_sha256() : nullptr;
  // The self-signature covers the serial, names, dates, key and extension, so each of them must be
  // set before this call, and the DER is taken after it. X509_sign returns the signature's length,
  // hence the test for zero or less.
  if (X509_sign(cert.get(), key->get(), digest) <= 0)
    return fail("tls: cannot sign the certificate: " + ossl::takeErrorText());
  auto der = certificateDer(cert.get());
  if (!der) return der.error();

  auto impl = std::make_shared<Impl>();
  impl->cert = std::move(cert);
  impl->key = std::move(*key);
  return std::make_shared<const TlsCertificate>(std::move(impl), std::move(*der), notAfter);
}

Result<std::shared_ptr<const TlsCertificate>> TlsCertificate::fromDer(BytesView certificateDer,
                                                                     BytesView privateKeyPkcs8Der) {
  const unsigned char* p = certificateDer.data();
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(certificateDer.size())));
  // d2i_X509 moves p past what it parsed. Requiring p to land exactly on the end refuses extra
  // bytes after the certificate.
  if (!cert || p != certificateDer.data() + certificateDer.size())
    return fail("tls: not a DER certificate: " + ossl::takeErrorText());
  const unsigned char* k = privateKeyPkcs8Der.data();
  ossl::PKey key(d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(privateKeyPkcs8Der.size())));
  if (!key) return fail("tls: not a DER private key: " + ossl::takeErrorText());
  // Catches a mismatched pair at load time rather than in a later handshake. The dates and the
  // libp2p extension are not examined here; verifyX509 does that.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return fail("tls: the private key does not match the certificate");
  }
  int64_t notAfter = asUnixTime(X509_get0_notAfter(cert.get()));
  auto impl = std::make_shared<Impl>();
  impl->cert = std::move(cert);
  impl->key = std::move(key);
  return std::make_shared<const TlsCertificate>(std::move(impl), Bytes(certificateDer.begin(), certificateDer.end()),
                                                notAfter);
}

// Returns the window as (notBefore, notAfter) in Unix seconds, or nothing if either time can't be
// parsed. Unlike asUnixTime, it lets a caller tell a bad time from the epoch.
std::optional<std::pair<int64_t, int64_t>> validityOf(const X509* cert) {
  struct tm from {}, to {};
  if (ASN1_TIME_to_tm(X509_get0_notBefore(cert), &from) != 1 || ASN1_TIME_to_tm(X509_get0_notAfter(cert), &to) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return std::pair{static_cast<int64_t>(timegm(&from)), static_cast<int64_t>(timegm(&to))};
}

Result<crypto::PublicKey> verifyX509(X509* cert, int64_t now) {
  // Computing the flags parses every known extension; a malformed one
  // (e.g. a broken basicConstraints) marks the certificate invalid.
  if (X509_get_extension_flags(cert) & EXFLAG_INVALID) {
    ERR_clear_error();
    return fail(badCertificate("malformed extension"));
  }
  const ASN1_BIT_STRING* issuerUid = nullptr;
  const ASN1_BIT_STRING* subjectUid = nullptr;
  X509_get0_uids(cert, &issuerUid, &subjectUid);
  if (issuerUid != nullptr || subjectUid != nullptr) return fail(badCertificate("carries unique IDs"));
  // X509_verify below checks only the signature, so the dates need this separate test.
  P2P_TRY_STATUS(checkValidity(cert, now));

  // The key is borrowed from the certificate and must not be freed.
  EVP_PKEY* certKey = X509_get0_pubkey(cert);
  if (certKey == nullptr) {
    ERR_clear_error();
    return fail(badCertificate("unsupported certificate key"));
  }
  // Shows that the certificate was signed with the private half of the key it carries. It says
  // nothing about the peer's identity, which the extension proves below.
  if (X509_verify(cert, certKey) != 1) {
    ERR_clear_error();
    return fail(badCertificate("self-signature does not verify"));
  }

  auto extension = findLibp2pExtension(cert);
  if (!extension) return extension.error();
  auto signedKey = decodeSignedKey(*extension);
  if (!signedKey) return fail(badCertificate(signedKey.error().message));
  // The identity key comes from the certificate itself, so it is only a claim until the signature
  // check below succeeds.
  auto identity = crypto::PublicKey::unmarshal(signedKey->publicKey);
  if (!identity) return fail(badCertificate("identity key: " + identity.error().message));

  // The SubjectPublicKeyInfo as the certificate encodes it, not as OpenSSL
  // would re-encode the key (an EC point may be sent compressed).
  auto spki = certificateSpki(cert);
  if (!spki) return fail(badCertificate(spki.error().message));
  // Links the two keys: an extension copied into a certificate with another key fails here,
  // because the signed bytes include that certificate's own key.
  if (!identity->verify(signedMessage(*spki), signedKey->signature))
    return fail(badCertificate("identity signature does not verify"));
  // The caller learns who the peer claims to be, and still has to compare this key with the peer
  // it expected, if any.
  return std::move(*identity);
}

Result<crypto::PublicKey> verifyCertificate(BytesView certificateDer, int64_t now) {
  if (certificateDer.empty()) return fail(badCertificate("empty"));
  // The size limit is applied before parsing, so an oversized input costs no decoding work.
  if (certificateDer.size() > kMaxCertificateSize)
    return fail(badCertificate("larger than " + std::to_string(kMaxCertificateSize) + " bytes"));
  const unsigned char* p = certificateDer.data();
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(certificateDer.size())));
  // Clears the queue whether or not parsing worked, since the messages below don't use OpenSSL's
  // error text.
  ERR_clear_error();
  if (!cert) return fail(badCertificate("not a DER certificate"));
  if (p != certificateDer.data() + certificateDer.size()) return fail(badCertificate("trailing bytes"));
  // The parsed certificate is freed on return; the identity key is handed back by value.
  return verifyX509(cert.get(), now);
}

}  // namespace p2p::tls
