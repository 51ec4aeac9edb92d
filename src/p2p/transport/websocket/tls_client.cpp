/*
 * Builds a shared OpenSSL client context and sets up each connection's certificate check on top of
 * it. A secure dial gets the context from clientTlsContext, creates its stream, calls
 * prepareClient before the handshake, and asks verifyFailure for the reason if the handshake
 * fails. The cached context and its key are the only state kept between calls.
 */
#include "p2p/transport/websocket/tls_client.h"

#include <cstdlib>
#include <mutex>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace p2p::websocket {
namespace {

std::string opensslError(std::string_view what) {
  // Takes the oldest queued error, then empties this thread's queue so a later failure cannot
  // report a leftover entry.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

Result<std::shared_ptr<SSL_CTX>> clientTlsContext() {
  static std::mutex mutex;
  static std::shared_ptr<SSL_CTX> cached;
  static std::string cachedPaths;
  // The newline keeps the two values apart in the key; an unset variable and an empty one give the
  // same key.
  std::string paths = envValue(X509_get_default_cert_file_env()) + '\n' + envValue(X509_get_default_cert_dir_env());
  std::lock_guard lock(mutex);
  if (cached && cachedPaths == paths) return cached;

  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return fail(opensslError("TLS client context"));
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1)
    return fail(opensslError("TLS client context"));
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return fail(opensslError("loading the system CA store"));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Stored only once every step has succeeded, so a failed load is tried again on the next call.
  cached = ctx;
  cachedPaths = std::move(paths);
  return ctx;
}

Status prepareClient(SSL* ssl, const WsTarget& target) {
  if (target.serverName) {
    const std::string& name = *target.serverName;
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return fail(opensslError("TLS server name " + name));
    // No partial wildcards ("w*.example.com"): what browsers accept.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, name.c_str()) != 1) return fail(opensslError("TLS host check " + name));
    return {};
  }
  // parseTarget leaves serverName empty on a secure target only when the host is an IP literal, so
  // the text parses here.
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str()) != 1)
    return fail(opensslError("TLS address check " + target.host));
  return {};
}

std::string verifyFailure(const SSL* ssl) {
  long result = SSL_get_verify_result(ssl);
  // Also the result when the handshake failed for a reason other than the certificate.
  if (result == X509_V_OK) return {};
  return X509_verify_cert_error_string(result);
}

}  // namespace p2p::websocket
