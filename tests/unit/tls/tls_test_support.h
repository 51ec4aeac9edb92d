/*
 * Supplies the parts from which the TLS tests assemble a connection. A recipe becomes a
 * certificate with its key, which goes either into a session's options or into the plain
 * endpoint's chain. Both kinds of peer sit behind one interface, and the wire moves bytes by
 * taking from one and feeding the other until both are quiet. Helpers that can fail record a gtest
 * failure and still return, often with an empty or null value, so a test should check what it got
 * before using it. Endpoints and wires hold references, so what they refer to must outlive them.
 */
#pragma once
// Shared fixtures of the TLS tests: identity keys of every type, a builder
// for certificates this host would never make, a plain OpenSSL endpoint
// that misbehaves on request, and a wire that shuttles ciphertext.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "p2p/crypto/keys.h"
#include "p2p/security/tls/certificate.h"
#include "p2p/security/tls/signed_key.h"
#include "p2p/security/tls/tls_session.h"

namespace p2p::tls::fixtures {

// Text that does not parse is recorded as a failure, but the test carries on with whatever was
// decoded.
inline Bytes hex(std::string_view text) {
  Bytes out;
  EXPECT_TRUE(fromHex(text, out)) << text;
  return out;
}

// The private key of `type` ("Ed25519", "secp256k1", "ECDSA", "RSA") from
// the js-libp2p vectors, so each identity type is one js also uses.
inline crypto::PrivateKey vectorKey(const std::string& type) {
  std::ifstream in(std::string(QIV_SOURCE_DIR) + "/tests/vectors/vectors.json");
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  // This is a plain text search and no JSON parsing, so it depends on the exact spacing in the
  // file. A missing file gives empty text and ends in the same "no key" failure below.
  size_t at = text.find("\"type\": \"" + type + "\"");
  const std::string field = "\"privateKeyProtobuf\": \"";
  // Searching from the type onwards finds the first key after it. In each entry the key therefore
  // has to follow the type, or the next entry's key would be taken.
  size_t start = at == std::string::npos ? at : text.find(field, at);
  if (start == std::string::npos) {
    ADD_FAILURE() << "no " << type << " key in vectors.json";
    return crypto::PrivateKey();
  }
  start += field.size();
  auto key = crypto::PrivateKey::unmarshal(hex(text.substr(start, text.find('"', start) - start)));
  if (!key) {
    ADD_FAILURE() << type << ": " << key.error().message;
    return crypto::PrivateKey();
  }
  return *key;
}

inline crypto::PrivateKey freshEd25519() {
  auto key = crypto::PrivateKey::generateEd25519();
  EXPECT_TRUE(key) << (key ? "" : key.error().message);
  return key ? *key : crypto::PrivateKey();
}

// ---------------------------------------------------------------------------
// Certificates built by hand, with the faults a hostile peer could send.

struct CertRecipe {
  // The defaults describe a valid certificate, and each field changes one aspect of it.
  bool withExtension = true;
  // Adds a copy independently of withExtension: both true give two extensions, while this one
  // alone gives a single extension.
  bool extensionTwice = false;
  bool criticalExtension = false;
  bool tamperIdentitySignature = false;
  bool tamperSelfSignature = false;
  // Signs the SubjectPublicKeyInfo of an unrelated key instead of ours.
  bool signOtherKey = false;
  std::optional<Bytes> extensionValue;  // replaces the SignedKey DER
  struct Extra {
    std::string oid;
    bool critical;
  };
  std::vector<Extra> extraExtensions;
  // Because 0 selects the default, a recipe cannot ask for the epoch itself.
  int64_t notBefore = 0;  // 0: an hour ago
  int64_t notAfter = 0;   // 0: in a day
};

struct BuiltCert {
  Bytes der;
  Bytes keyDer;  // PKCS#8
};

inline Bytes spkiOf(EVP_PKEY* key) {
  // With a null pointer OpenSSL allocates the buffer itself, and the caller has to free it. A
  // negative length means failure and becomes an empty result.
  unsigned char* out = nullptr;
  int len = i2d_PUBKEY(key, &out);
  Bytes der(out, out + std::max(len, 0));
  OPENSSL_free(out);
  return der;
}

inline void addExtension(X509* cert, const std::string& oid, bool critical, BytesView value) {
  ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 1);
  ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(data, value.data(), static_cast<int>(value.size()));
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, critical, data);
  // -1 appends at the end. No search is made for an extension with the same OID, which is what
  // makes duplicates possible. The certificate keeps its own copy, so everything made here is
  // freed below.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(data);
  ASN1_OBJECT_free(obj);
}

// Makes a self-signed P-256 certificate whose extension ties it to `identity`. The order matters:
// fields and extensions first, then the self-signature over them, then the encoding, and only then
// the damage to the self-signature.
inline BuiltCert buildCert(const crypto::PrivateKey& identity, const CertRecipe& r) {
  int64_t now = currentUnixTime();
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* other = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs.
  X509_set_issuer_name(cert, name);
  ASN1_TIME_set(X509_getm_notBefore(cert), r.notBefore ? r.notBefore : now - 3600);
  ASN1_TIME_set(X509_getm_notAfter(cert), r.notAfter ? r.notAfter : now + 86400);
  X509_set_pubkey(cert, key);

  // The identity key signs the prefix followed by the certificate's public key, which proves that
  // the identity's owner vouches for this key. With signOtherKey the signature is genuine but
  // covers a different key.
  Bytes message = toBytes(kSignedKeyPrefix);
  append(message, spkiOf(r.signOtherKey ? other : key));
  Bytes signature = identity.sign(message).value();
  // Flips one bit and keeps the length, so the extension still decodes and only the signature
  // check fails. For a 64-byte Ed25519 signature this is byte 32.
  if (r.tamperIdentitySignature) signature[signature.size() / 2] ^= 0x01;
  Bytes value = r.extensionValue ? *r.extensionValue
                                 : encodeSignedKey({identity.publicKey().marshal(), signature}).value();
  if (r.withExtension) addExtension(cert, kExtensionOid, r.criticalExtension, value);
  if (r.extensionTwice) addExtension(cert, kExtensionOid, r.criticalExtension, value);
  for (const auto& extra : r.extraExtensions) addExtension(cert, extra.oid, extra.critical, asBytes("\x05\x00"));
  // Signing comes after the extensions so that a faulty extension is still covered by a correct
  // self-signature. Otherwise each such recipe would have two faults.
  X509_sign(cert, key, EVP_sha256());

  BuiltCert out;
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  out.der.assign(der, der + len);
  OPENSSL_free(der);
  // The signature BIT STRING ends the certificate: flipping its last byte
  // breaks the self-signature and nothing else.
  if (r.tamperSelfSignature) out.der.back() ^= 0x01;
  // The private key goes out with the certificate because a TLS peer must prove in the handshake
  // that it holds it.
  unsigned char* k = nullptr;
  len = i2d_PrivateKey(key, &k);
  out.keyDer.assign(k, k + len);
  OPENSSL_free(k);
  X509_free(cert);
  EVP_PKEY_free(key);
  EVP_PKEY_free(other);
  return out;
}

// Loading is expected to succeed even for faulty recipes, since judging the certificate is the
// receiving peer's part. A failure is recorded and gives null.
inline std::shared_ptr<const TlsCertificate> asCertificate(const BuiltCert& built) {
  auto cert = TlsCertificate::fromDer(built.der, built.keyDer);
  EXPECT_TRUE(cert) << (cert ? "" : cert.error().message);
  return cert ? *cert : nullptr;
}

// ---------------------------------------------------------------------------
// Something that exchanges ciphertext: our session or a plain OpenSSL one.

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // How much it took; an error ends its input.
  virtual Result<size_t> feed(BytesView data) = 0;
  // Hands over all ciphertext that is ready and removes it, or returns nothing if there is none.
  // Returning the same bytes twice would make the wire send them twice and never come to rest.
  virtual Bytes take() = 0;
};

class SessionEndpoint : public Endpoint {
 public:
  explicit SessionEndpoint(TlsSession& s) : s_(s) {}
  Result<size_t> feed(BytesView data) override { return s_.feedCiphertext(data); }
  Bytes take() override { return s_.takeCiphertextToSend(); }

 private:
  TlsSession& s_;
};

// A stock OpenSSL endpoint that accepts any certificate and can be told to
// send a certificate chain, nothing, an old TLS version or odd ALPN.
class PlainOpenSsl : public Endpoint {
 public:
  struct Config {
    bool server = false;
    std::vector<BuiltCert> chain;  // leaf first; empty sends no certificate
    std::vector<std::string> alpn = {"libp2p"};
    int maxVersion = TLS1_3_VERSION;
  };

  explicit PlainOpenSsl(Config config) : config_(std::move(config)) {
    ctx_ = SSL_CTX_new(TLS_method());
    SSL_CTX_set_max_proto_version(ctx_, config_.maxVersion);
    // SSL_VERIFY_PEER makes a server ask for a client certificate, but a client that sends none is
    // still let through. The callback accepts whatever is presented.
    SSL_CTX_set_verify(ctx_, config_.server ? SSL_VERIFY_PEER : SSL_VERIFY_NONE,
                       [](int, X509_STORE_CTX*) { return 1; });
    for (const auto& name : config_.alpn) {
      // The ALPN wire format puts one length byte before each name: "h2" becomes 02 68 32. A name
      // can therefore have at most 255 bytes.
      alpnWire_.push_back(static_cast<uint8_t>(name.size()));
      append(alpnWire_, asBytes(name));
    }
    SSL_CTX_set_alpn_select_cb(ctx_, &PlainOpenSsl::select, this);
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // An empty input buffer then means "try again later". As an end of file, a pause between
    // deliveries would look like a closed connection.
    BIO_set_mem_eof_return(in_, -1);
    // The SSL object now owns both BIOs, which is why the destructor does not free them.
    SSL_set_bio(ssl_, in_, out_);
    for (size_t i = 0; i < config_.chain.size(); ++i) {
      const unsigned char* p = config_.chain[i].der.data();
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(config_.chain[i].der.size()));
      if (i == 0) {
        const unsigned char* k = config_.chain[i].keyDer.data();
        EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(config_.chain[i].keyDer.size()));
        // SSL_use_certificate and SSL_use_PrivateKey take references of their own, so ours are
        // released below.
        SSL_use_certificate(ssl_, cert);
        SSL_use_PrivateKey(ssl_, key);
        EVP_PKEY_free(key);
        X509_free(cert);
      } else {
        // The add0 call takes over our reference, so this certificate must not be freed here.
        SSL_add0_chain_cert(ssl_, cert);
      }
    }
    if (config_.server) {
      SSL_set_accept_state(ssl_);
    } else {
      SSL_set_alpn_protos(ssl_, alpnWire_.data(), static_cast<unsigned>(alpnWire_.size()));
      SSL_set_connect_state(ssl_);
      // Writes the ClientHello to out_, ready for the first take(). Without it both sides would
      // wait and the first pump would end at once.
      SSL_do_handshake(ssl_);
    }
  }
  ~PlainOpenSsl() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  Result<size_t> feed(BytesView data) override {
    BIO_write(in_, data.data(), static_cast<int>(data.size()));
    // Once the handshake is done, incoming bytes just wait in in_ until read() decrypts them.
    if (!SSL_is_init_finished(ssl_)) {
      int rc = SSL_do_handshake(ssl_);
      if (rc != 1 && SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ) {
        failed_ = true;
        // OpenSSL keeps its error queue per thread, and our session shares the thread. Entries
        // left behind could distort its next SSL_get_error.
        ERR_clear_error();
        return fail("plain OpenSSL handshake failed");
      }
    }
    return data.size();
  }
  Bytes take() override {
    Bytes out(BIO_ctrl_pending(out_));
    if (!out.empty()) BIO_read(out_, out.data(), static_cast<int>(out.size()));
    return out;
  }
  bool established() const { return SSL_is_init_finished(ssl_) && !failed_; }
  std::string selectedAlpn() const {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return std::string(reinterpret_cast<const char*>(p), len);
  }
  // Reads whatever application data arrived; false when the peer failed it.
  bool read(std::string& into) {
    char buf[4096];
    for (;;) {
      size_t got = 0;
      if (SSL_read_ex(ssl_, buf, sizeof buf, &got) == 1) {
        into.append(buf, got);
        continue;
      }
      // SSL_get_error looks at the error queue, so it must run before the queue is cleared.
      // Wanting more input only means that nothing else has arrived; any other result gives false.
      int err = SSL_get_error(ssl_, 0);
      ERR_clear_error();
      return err == SSL_ERROR_WANT_READ;
    }
  }
  // The encrypted text waits in out_ until the next pump carries it away.
  void write(std::string_view text) {
    size_t n = 0;
    SSL_write_ex(ssl_, text.data(), text.size(), &n);
  }

 private:
  static int select(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                    unsigned inlen, void* arg) {
    auto* self = static_cast<PlainOpenSsl*>(arg);
    unsigned char* chosen = nullptr;
    // Without a common name OpenSSL still sets `chosen` to a fallback, so the return value has to
    // decide. The result may point into alpnWire_, which lives as long as this object.
    if (SSL_select_next_proto(&chosen, outlen, self->alpnWire_.data(),
                              static_cast<unsigned>(self->alpnWire_.size()), in, inlen) != OPENSSL_NPN_NEGOTIATED)
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  Config config_;
  Bytes alpnWire_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  bool failed_ = false;
};

// Carries ciphertext between two endpoints, `chunk` bytes per delivery,
// keeping what a receiver could not take yet.
class Wire {
 public:
  Wire(Endpoint& a, Endpoint& b, size_t chunk = SIZE_MAX) : a_(a), b_(b), chunk_(chunk) {}

  // Until nothing moves any more.
  void pump() {
    for (;;) {
      append(toB_, a_.take());
      append(toA_, b_.take());
      // The single | runs both deliveries in every round; || would skip the second whenever the
      // first moved something.
      bool moved = deliver(toB_, b_, bDead_) | deliver(toA_, a_, aDead_);
      if (!moved) return;
    }
  }
  size_t stuckTowardsA() const { return toA_.size(); }
  size_t stuckTowardsB() const { return toB_.size(); }

 private:
  bool deliver(Bytes& queue, Endpoint& to, bool& dead) {
    if (dead) {
      // Bytes for an endpoint that has failed are dropped and count as no movement, so pump can
      // come to an end.
      queue.clear();
      return false;
    }
    size_t done = 0;
    while (done < queue.size()) {
      size_t n = std::min(chunk_, queue.size() - done);
      auto took = to.feed(BytesView(queue).subspan(done, n));
      if (!took) {
        dead = true;
        // Discards the whole queue but still reports movement. pump then makes another round and
        // picks up the alert that the failing side has just queued.
        done = queue.size();
        break;
      }
      // The receiver is full. Stop here and keep the rest for a later round or pump; trying again
      // at once would loop forever.
      if (*took == 0) break;
      done += *took;
    }
    queue.erase(queue.begin(), queue.begin() + static_cast<long>(done));
    return done > 0;
  }

  Endpoint& a_;
  Endpoint& b_;
  size_t chunk_;
  Bytes toA_, toB_;
  bool aDead_ = false, bDead_ = false;
};

// Certificate, clock, expected peer and store keep their defaults, for the test to fill in. An
// empty list offers no muxer at all.
inline TlsOptions options(TlsRole role, const crypto::PrivateKey& identity,
                          std::vector<std::string> muxers = {std::string(kYamuxProtocol)}) {
  TlsOptions o;
  o.role = role;
  o.identity = identity;
  o.muxers = std::move(muxers);
  return o;
}

// Gives null and records a failure if the options are refused.
inline std::unique_ptr<TlsSession> makeSession(TlsOptions o) {
  auto s = TlsSession::create(std::move(o));
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  return s ? std::move(*s) : nullptr;
}

}  // namespace p2p::tls::fixtures
