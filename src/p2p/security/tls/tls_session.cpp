#include "p2p/security/tls/tls_session.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "p2p/base/stream.h"
#include "p2p/security/tls/alpn.h"
#include "p2p/security/tls/certificate_impl.h"
#include "p2p/security/tls/ossl.h"

namespace p2p::tls {

struct TlsSession::Impl {
  ossl::Ssl ssl;
  // The one BIO (owned by ssl) reads `input`, then `lent`, and appends
  // what OpenSSL writes to `output`: no memory BIO in between, which would
  // copy every record once more each way and keep its buffers' high-water
  // marks for the connection's life.
  Bytes input;          // fed by feedCiphertext, from inputPos on
  size_t inputPos = 0;
  BytesView lent;       // the caller's ciphertext, during one readPlaintext
  bool inputEnded = false;
  Bytes output;
  // Read after input and lent; written to while output is empty.
  TlsTransport* transport = nullptr;
  std::optional<Error> transportError;
  std::shared_ptr<const TlsCertificate> certificate;
  // Set by the callbacks while OpenSSL runs, read once it returns.
  std::optional<Error> verifyError;
  std::optional<Error> alpnError;
  std::optional<std::string> receivedAlert;
};

namespace {

// Large enough for any libp2p certificate, small enough that a peer cannot
// make us buffer much before verification.
constexpr long kMaxCertificateList = 32 * 1024;
// TLS records carry at most 16 KiB of plaintext.
constexpr size_t kMaxRecordPlaintext = 16 * 1024;

// A record's plaintext and what TLS 1.3 adds to it.
constexpr size_t kRecordRoom = 16 * 1024 + 256;

// The session's BIO, for the Impl in its data.
int bioRead(BIO* bio, char* out, size_t len, size_t* read) {
  auto* m = static_cast<TlsSession::Impl*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  size_t got = 0;
  if (m->inputPos < m->input.size()) {
    got = std::min(len, m->input.size() - m->inputPos);
    std::memcpy(out, m->input.data() + m->inputPos, got);
    m->inputPos += got;
    if (m->inputPos == m->input.size()) Bytes().swap(m->input), m->inputPos = 0;
  } else if (!m->lent.empty()) {
    got = std::min(len, m->lent.size());
    std::memcpy(out, m->lent.data(), got);
    m->lent = m->lent.subspan(got);
  } else if (m->transport != nullptr && !m->inputEnded) {
    auto r = m->transport->tryRead({reinterpret_cast<uint8_t*>(out), len});
    if (r && !*r) {
      // Not "retry" and not the end: OpenSSL reports a transport failure.
      m->transportError = r->error();
      *read = 0;
      return 0;
    }
    if (r && **r == 0) m->inputEnded = true;
    if (r) got = **r;
  }
  *read = got;
  if (got > 0) return 1;
  // Nothing here yet is "try again"; only the transport's end is an end.
  if (!m->inputEnded) BIO_set_retry_read(bio);
  return 0;
}

int bioWrite(BIO* bio, const char* data, size_t len, size_t* written) {
  auto* m = static_cast<TlsSession::Impl*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  *written = len;
  // Records leave in order: straight out only while none wait.
  if (m->transport != nullptr && m->output.empty()) {
    auto r = m->transport->tryWrite({reinterpret_cast<const uint8_t*>(data), len});
    if (r && !*r) {
      m->transportError = r->error();
      *written = 0;
      return 0;
    }
    size_t sent = r ? std::min(**r, len) : 0;
    data += sent;
    len -= sent;
    if (len == 0) return 1;
  }
  // Room for a full batch and the record that overshoots it, so that the
  // output is not moved as it grows (takeCiphertextToSend hands it over).
  if (m->output.capacity() == 0) m->output.reserve(std::max(len, TlsSession::kMaxPendingOutput + kRecordRoom));
  m->output.insert(m->output.end(), data, data + len);
  return 1;
}

long bioCtrl(BIO* bio, int cmd, long, void*) {
  auto* m = static_cast<TlsSession::Impl*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_PENDING: return long(m->input.size() - m->inputPos + m->lent.size());
    case BIO_CTRL_WPENDING: return long(m->output.size());
    case BIO_CTRL_EOF: return m->inputEnded && m->inputPos == m->input.size() && m->lent.empty();
    default: return 0;
  }
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* bioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "libp2p tls session");
    if (m == nullptr) return m;
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

int sessionIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

// OpenSSL's callbacks, befriended by the session so they can record what
// they learn on it.
struct Callbacks {
  static TlsSession* session(const SSL* ssl) {
    return static_cast<TlsSession*>(SSL_get_ex_data(ssl, sessionIndex()));
  }

  // The identity `leaf` authenticates: from the host's memory of verified
  // certificates when it holds these exact bytes, checked in full (and
  // remembered) otherwise.
  static Result<VerifiedCertificates::Verified> verifyLeaf(TlsSession& s, X509* leaf) {
    int64_t now = s.now();
    VerifiedCertificates* memory = s.options_.verified.get();
    crypto::Sha256Digest digest{};
    unsigned len = 0;
    if (memory != nullptr && (X509_digest(leaf, EVP_sha256(), digest.data(), &len) != 1 || len != digest.size())) {
      ERR_clear_error();
      memory = nullptr;
    }
    if (memory != nullptr)
      if (auto known = memory->find(digest, now)) return std::move(*known);
    auto key = verifyX509(leaf, now);
    if (!key) return key.error();
    if (memory != nullptr)
      if (auto window = validityOf(leaf)) memory->remember(digest, *key, now, window->first, window->second);
    PeerId peer = key->peerId();
    return VerifiedCertificates::Verified{std::move(*key), std::move(peer)};
  }

  // Replaces OpenSSL's chain building: libp2p certificates are self-signed
  // and carry an extension no CA store knows.
  static int verify(X509_STORE_CTX* store, void*) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    TlsSession* s = ssl != nullptr ? session(ssl) : nullptr;
    if (s == nullptr) return 0;
    auto reject = [&](Error e) {
      s->impl_->verifyError = std::move(e);
      X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
      return 0;
    };
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    int count = chain != nullptr ? sk_X509_num(chain) : 0;
    if (leaf == nullptr || count != 1)
      return reject(badCertificate("expected exactly one certificate, got " + std::to_string(count)));
    auto verified = verifyLeaf(*s, leaf);
    if (!verified) return reject(verified.error());
    PeerId& peer = verified->peer;
    const PeerId& expected = s->options_.expectedPeer;
    if (!expected.empty() && peer != expected)
      return reject(Error(kPeerIdMismatchId, "tls: peer ID mismatch: expected " + expected.toString() +
                                                 ", the certificate is for " + peer.toString()));
    s->remotePeer_ = std::move(peer);
    s->remoteKey_ = std::move(verified->key);
    return 1;
  }

  static int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void*) {
    TlsSession* s = session(ssl);
    if (s == nullptr) return SSL_TLSEXT_ERR_ALERT_FATAL;
    auto offer = parseAlpnList(BytesView(in, inlen));
    if (!offer) {
      s->impl_->alpnError = Error(kNoCommonProtocolId, offer.error().message);
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    auto pick = chooseProtocol(s->options_.muxers, *offer);
    if (!pick) {
      std::string offered;
      for (auto name : *offer) offered += (offered.empty() ? "" : ", ") + std::string(name);
      s->impl_->alpnError = Error(kNoCommonProtocolId, "tls: no protocol in common; the peer offered " + offered);
      // NOACK would let the handshake go on without ALPN.
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = reinterpret_cast<const unsigned char*>(pick->data());
    *outlen = static_cast<unsigned char>(pick->size());
    return SSL_TLSEXT_ERR_OK;
  }

  static void info(const SSL* ssl, int where, int value) {
    // SSL_CB_READ_ALERT shares its alert bit with SSL_CB_WRITE_ALERT: test
    // both bits, or our own alerts would read as the peer's.
    if ((where & SSL_CB_ALERT) == 0 || (where & SSL_CB_READ) == 0) return;
    TlsSession* s = session(ssl);
    if (s == nullptr || (value & 0xff) == SSL_AD_CLOSE_NOTIFY) return;
    s->impl_->receivedAlert = SSL_alert_desc_string_long(value);
  }
};

namespace {

ossl::SslCtx makeContext() {
  ossl::SslCtx ctx(SSL_CTX_new(TLS_method()));
  if (!ctx) return ctx;
  SSL_CTX* c = ctx.get();
  bool ok = SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) == 1;
  // Both sides authenticate; a server refuses a client without certificate.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(c, &Callbacks::verify, nullptr);
  SSL_CTX_set_alpn_select_cb(c, &Callbacks::selectAlpn, nullptr);
  SSL_CTX_set_info_callback(c, &Callbacks::info);
  // Every connection is a fresh handshake with fresh certificates: session
  // tickets would only cost bytes and state.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
  ok = ok && SSL_CTX_set_num_tickets(c, 0) == 1;
  SSL_CTX_set_max_cert_list(c, kMaxCertificateList);
  // Record buffers are freed while empty: an idle connection keeps none.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  // The elliptic-curve groups every libp2p stack offers. OpenSSL's default
  // list also holds finite-field groups, and merely offering those costs a
  // client over a millisecond per ClientHello.
  ok = ok && SSL_CTX_set1_groups_list(c, "X25519:P-256:P-384") == 1;
  if (!ok) ctx.reset();
  return ctx;
}

SSL_CTX* sharedContext() {
  // For sessions with a certificate of their own: the settings never
  // change, and the certificate goes on each SSL object.
  static const ossl::SslCtx ctx = makeContext();
  return ctx.get();
}

// The context of every session presenting `cert` (a host's, kept for all
// its connections); null if it cannot be made.
SSL_CTX* contextFor(const TlsCertificate& cert) {
  const auto& c = cert.impl();
  std::call_once(c.contextOnce, [&c] {
    ossl::SslCtx ctx = makeContext();
    if (ctx && SSL_CTX_use_certificate(ctx.get(), c.cert.get()) == 1 && SSL_CTX_use_PrivateKey(ctx.get(), c.key.get()) == 1)
      c.context = std::move(ctx);
    ERR_clear_error();
  });
  return c.context.get();
}

}  // namespace

TlsSession::TlsSession(TlsOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

TlsSession::~TlsSession() = default;

Result<std::unique_ptr<TlsSession>> TlsSession::create(TlsOptions options) {
  P2P_TRY_STATUS(checkMuxers(options.muxers));
  std::unique_ptr<TlsSession> s(new TlsSession(std::move(options)));
  P2P_TRY_STATUS(s->start());
  return s;
}

Status TlsSession::start() {
  ERR_clear_error();
  impl_->certificate = options_.certificate;
  SSL_CTX* ctx = impl_->certificate ? contextFor(*impl_->certificate) : nullptr;
  bool loaded = ctx != nullptr;
  if (!impl_->certificate) {
    auto cert = TlsCertificate::generate(options_.identity, {}, now());
    if (!cert) return cert.error();
    impl_->certificate = std::move(*cert);
  }
  if (!loaded) ctx = sharedContext();
  if (ctx == nullptr) return fail("tls: cannot set up OpenSSL: " + ossl::takeErrorText());
  impl_->ssl.reset(SSL_new(ctx));
  SSL* ssl = impl_->ssl.get();
  if (ssl == nullptr) return fail("tls: SSL_new failed: " + ossl::takeErrorText());
  SSL_set_ex_data(ssl, sessionIndex(), this);

  BIO* bio = bioMethod() != nullptr ? BIO_new(bioMethod()) : nullptr;
  if (bio == nullptr) return fail("tls: out of memory");
  BIO_set_data(bio, impl_.get());
  SSL_set_bio(ssl, bio, bio);  // the same BIO both ways: ssl takes one reference

  const auto& cert = impl_->certificate->impl();
  if (!loaded && (SSL_use_certificate(ssl, cert.cert.get()) != 1 || SSL_use_PrivateKey(ssl, cert.key.get()) != 1))
    return fail("tls: cannot use the certificate: " + ossl::takeErrorText());

  if (options_.role == TlsRole::Client) {
    auto offer = encodeAlpnOffer(options_.muxers);
    if (!offer) return offer.error();
    // Unlike most of OpenSSL, 0 means success here.
    if (SSL_set_alpn_protos(ssl, offer->data(), static_cast<unsigned>(offer->size())) != 0)
      return fail("tls: cannot set ALPN");
    SSL_set_connect_state(ssl);
    advanceHandshake();  // queues the ClientHello
    if (state_ == State::Failed) return *error_;
  } else {
    SSL_set_accept_state(ssl);
  }
  return {};
}

int64_t TlsSession::now() const { return options_.clock ? options_.clock() : currentUnixTime(); }

void TlsSession::failWith(Error e) {
  if (state_ == State::Failed) return;
  state_ = State::Failed;
  error_ = std::move(e);
}

Error TlsSession::describeFailure(std::string_view during) {
  std::string detail = ossl::takeErrorText();
  if (impl_->verifyError) return *impl_->verifyError;
  if (impl_->alpnError) return *impl_->alpnError;
  if (impl_->receivedAlert) return Error(kPeerAlertId, "tls: the peer aborted with alert \"" + *impl_->receivedAlert + "\"");
  if (detail.empty()) detail = "unknown failure";
  return Error(kProtocolErrorId, "tls: " + std::string(during) + " failed: " + detail);
}

void TlsSession::advanceHandshake() {
  ERR_clear_error();
  int rc = SSL_do_handshake(impl_->ssl.get());
  if (rc == 1) return finishHandshake();
  int err = SSL_get_error(impl_->ssl.get(), rc);
  if (err == SSL_ERROR_WANT_READ && !inputEnded_) return;
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_SYSCALL) {
    ERR_clear_error();
    return failWith(Error(kProtocolErrorId, "tls: the transport ended during the handshake"));
  }
  failWith(describeFailure("handshake"));
}

void TlsSession::finishHandshake() {
  // The verify callback ran for every certificate OpenSSL accepted; a peer
  // that sent none (which OpenSSL refuses anyway) must not pass.
  if (!remoteKey_) return failWith(badCertificate("the peer sent no certificate"));
  const unsigned char* selected = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(impl_->ssl.get(), &selected, &len);
  std::string protocol(reinterpret_cast<const char*>(selected), len);
  // A peer without ALPN support gets the same treatment as "libp2p".
  if (!protocol.empty() && protocol != kNoMuxerProtocol) {
    const auto& ours = options_.muxers;
    if (std::find(ours.begin(), ours.end(), protocol) == ours.end())
      return failWith(Error(kNoCommonProtocolId, "tls: the server chose a protocol never offered: " + protocol));
    muxer_ = std::move(protocol);
  }
  state_ = State::Established;
}

Status TlsSession::usable() const {
  if (state_ == State::Failed) return *error_;
  if (state_ == State::Handshaking) return fail("tls: the handshake has not finished");
  return {};
}

size_t TlsSession::inputRoom() const {
  size_t pending = impl_->input.size() - impl_->inputPos;
  return pending >= kMaxPendingInput ? 0 : kMaxPendingInput - pending;
}

Result<size_t> TlsSession::feedCiphertext(BytesView data) {
  if (state_ == State::Failed) return *error_;
  if (inputEnded_) return fail("tls: ciphertext after the end of input");
  size_t n = std::min(data.size(), inputRoom());
  impl_->input.insert(impl_->input.end(), data.begin(), data.begin() + std::ptrdiff_t(n));
  if (state_ == State::Handshaking) advanceHandshake();
  if (state_ == State::Failed) return *error_;
  return n;
}

void TlsSession::feedEndOfInput() {
  if (inputEnded_) return;
  inputEnded_ = true;
  // From now on an empty input reads as end of stream.
  impl_->inputEnded = true;
  if (state_ == State::Handshaking) advanceHandshake();
}

bool TlsSession::hasCiphertextToSend() const { return !impl_->output.empty(); }

Bytes TlsSession::takeCiphertextToSend() { return std::exchange(impl_->output, {}); }

Result<size_t> TlsSession::writePlaintext(BytesView data) {
  P2P_TRY_STATUS(usable());
  if (closed_) return fail("tls: write after close");
  size_t total = 0;
  while (total < data.size() && impl_->output.size() < kMaxPendingOutput) {
    size_t chunk = std::min(data.size() - total, kMaxRecordPlaintext);
    size_t written = 0;
    ERR_clear_error();
    if (SSL_write_ex(impl_->ssl.get(), data.data() + total, chunk, &written) != 1) {
      if (impl_->transportError) {
        ERR_clear_error();
        failWith(*impl_->transportError);
      }
      failWith(describeFailure("write"));  // unless the transport failed first
      return *error_;
    }
    total += written;
  }
  return total;
}

Result<size_t> TlsSession::readPlaintext(std::span<uint8_t> out) {
  P2P_TRY_STATUS(usable());
  if (peerClosed_) return eofError();
  if (out.empty()) return size_t{0};
  size_t got = 0;
  ERR_clear_error();
  int rc = SSL_read_ex(impl_->ssl.get(), out.data(), out.size(), &got);
  if (rc == 1) return got;
  if (impl_->transportError) {
    ERR_clear_error();
    failWith(*impl_->transportError);
    return *error_;
  }
  switch (SSL_get_error(impl_->ssl.get(), rc)) {
    case SSL_ERROR_WANT_READ:
      if (!impl_->inputEnded) return size_t{0};
      [[fallthrough]];
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      return unexpectedEofError();
    case SSL_ERROR_ZERO_RETURN:
      peerClosed_ = true;
      return eofError();
    default:
      // OpenSSL 3 reports a transport end without close_notify this way.
      if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return unexpectedEofError();
      }
      failWith(describeFailure("read"));
      return *error_;
  }
}

Result<size_t> TlsSession::readPlaintext(std::span<uint8_t> out, BytesView& ciphertext) {
  impl_->lent = ciphertext;
  auto n = readPlaintext(out);
  ciphertext = ciphertext.last(impl_->lent.size());
  impl_->lent = {};
  return n;
}

void TlsSession::useTransport(TlsTransport* transport) {
  impl_->transport = transport;
  if (transport == nullptr) return;
  // One transport read per record rather than one for its header and one
  // for its body. The record buffer stays at its default size: OpenSSL
  // moves what follows each record to the buffer's front, so a larger one
  // would copy more, not less.
  SSL_set_read_ahead(impl_->ssl.get(), 1);
}

bool TlsSession::hasBufferedInput() const {
  return impl_->inputPos < impl_->input.size() || SSL_has_pending(impl_->ssl.get()) == 1;
}

Status TlsSession::close() {
  P2P_TRY_STATUS(usable());
  if (closed_) return {};
  closed_ = true;
  ERR_clear_error();
  // 0 means "sent, the peer's has not arrived yet": both are fine here.
  if (SSL_shutdown(impl_->ssl.get()) < 0) {
    failWith(describeFailure("close"));
    return *error_;
  }
  return {};
}

}  // namespace p2p::tls
