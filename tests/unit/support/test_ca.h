/*
 * Builds X.509 certificates in memory and hands them out as PEM text. The constructor makes a
 * self-signed root; issue() then makes a new key and a leaf signed with the root's key, so a
 * client that trusts certPem() can check the leaf. Both take the same order: names, dates and
 * public key, then extensions, then the signature. writeTestFile() serves code that wants a path
 * instead of text.
 */
#pragma once
// A certificate authority made at test time with OpenSSL, issuing server
// certificates for chosen DNS names and IP addresses, and PEM files for
// servers and for SSL_CERT_FILE. P-256 keys: quick to make.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace p2p::testing {

struct PemPair {
  std::string cert, key;
};

class TestCa {
 public:
  explicit TestCa(const std::string& name) : key_(newKey()), cert_(X509_new(), X509_free) {
    // A root is its own issuer, so it passes its own subject name; fill() adds the CN to that name
    // before copying it into the issuer field.
    fill(cert_.get(), name, X509_get_subject_name(cert_.get()), key_.get());
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, cert_.get(), cert_.get(), nullptr, nullptr, 0);
    addExtension(cert_.get(), &v3, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert_.get(), &v3, NID_key_usage, "critical,keyCertSign,cRLSign");
    // "hash" is computed from the public key, so fill() must have set the key by now. The "keyid"
    // in issue() refers back to this identifier.
    addExtension(cert_.get(), &v3, NID_subject_key_identifier, "hash");
    sign(cert_.get(), key_.get());
  }

  std::string certPem() const { return pemOf(cert_.get()); }

  // A server certificate for these subject alternative names, e.g.
  // {"DNS:localhost", "IP:127.0.0.1"}.
  PemPair issue(const std::vector<std::string>& altNames) const {
    auto key = newKey();
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    fill(cert.get(), "test server", X509_get_subject_name(cert_.get()), key.get());
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, cert_.get(), cert.get(), nullptr, nullptr, 0);
    addExtension(cert.get(), &v3, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), &v3, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), &v3, NID_authority_key_identifier, "keyid");
    std::string names;
    for (auto& n : altNames) names += (names.empty() ? "" : ",") + n;
    if (!names.empty()) addExtension(cert.get(), &v3, NID_subject_alt_name, names.c_str());
    sign(cert.get(), key_.get());
    return {pemOf(cert.get()), pemOf(key.get())};
  }

 private:
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

  static Key newKey() {
    Key k(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!k) throw std::runtime_error("EC key generation failed");
    return k;
  }
  static void fill(X509* c, const std::string& cn, X509_NAME* issuer, EVP_PKEY* key) {
    // One counter for the whole process, so two authorities with the same name still issue
    // different serial numbers.
    static std::atomic<long> serial{1};
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
    // Starts an hour back to allow for clock differences and ends seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(c, issuer);
    X509_set_pubkey(c, key);
  }
  static void addExtension(X509* c, X509V3_CTX* v3, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, v3, nid, value);
    if (!ext) throw std::runtime_error(std::string("bad certificate extension ") + value);
    // X509_add_ext stores a copy, so the original still has to be freed here.
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Must come last: the signature covers the extensions too, and adding one afterwards would
  // invalidate it.
  static void sign(X509* c, EVP_PKEY* key) {
    if (X509_sign(c, key, EVP_sha256()) <= 0) throw std::runtime_error("certificate signing failed");
  }
  // Takes ownership of `bio`. The data pointer leads into the BIO's own buffer, so the text is
  // copied out before the free.
  static std::string drain(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, size_t(n));
    BIO_free(bio);
    return out;
  }
  static std::string pemOf(X509* c) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, c);
    return drain(bio);
  }
  static std::string pemOf(EVP_PKEY* k) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
    return drain(bio);
  }

  Key key_;
  std::unique_ptr<X509, decltype(&X509_free)> cert_;
};

// Writes `text` to a new file in the temporary directory (through a
// temporary and a rename) and returns its path. The file stays until the
// process exits: OpenSSL may read it whenever a context is made.
inline std::string writeTestFile(const std::string& stem, const std::string& text) {
  struct Cleanup {
    std::vector<std::filesystem::path> paths;
    ~Cleanup() {
      std::error_code ec;
      for (auto& p : paths) std::filesystem::remove(p, ec);
    }
  };
  static Cleanup cleanup;
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::temp_directory_path();
  // The process id separates test programs running at once, the counter calls within one: stem
  // "ca" in process 4242 first gives qiv-ca-4242-0.pem.
  std::string base = "qiv-" + stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  auto path = dir / (base + ".pem");
  auto temp = dir / (base + ".pem.tmp");
  {
    std::ofstream out(temp, std::ios::binary);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + temp.string());
  }
  std::filesystem::rename(temp, path);
  cleanup.paths.push_back(path);
  return path.string();
}

}  // namespace p2p::testing
