// Test support for HTTPS: the blocking TLS client and the certificates made in memory.
#include "tests/support/tls_support.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/test_server.h"

namespace wyrtest {

// The minimum and maximum version together pin what is offered: setting both to the same value
// forces that one version.
std::unique_ptr<SSL_CTX, CtxFree> ClientContext(const ClientOptions& options) {
  std::unique_ptr<SSL_CTX, CtxFree> context(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_min_proto_version(context.get(), options.min_version);
  SSL_CTX_set_max_proto_version(context.get(), options.max_version);
  // The versions below TLS 1.2 are offered only at the lowest security level.
  if (options.max_version < TLS1_2_VERSION) SSL_CTX_set_security_level(context.get(), 0);
  // Test certificates have no trusted root, so with verification on the handshake would fail
  // before the caller could look at what was served.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  if (!options.alpn.empty()) {
    std::string wire;
    // ALPN wants one byte string with a length byte before each name: {"h2", "http/1.1"} becomes
    // \x02h2\x08http/1.1. A name must therefore have 1 to 255 bytes.
    for (const std::string& p : options.alpn) wire += static_cast<char>(p.size()) + p;
    SSL_CTX_set_alpn_protos(context.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  return context;
}

// When connecting or shaking hands fails, the answer comes back with `handshake` false and its
// other fields at their defaults.
TlsAnswer TlsExchange(int port, std::string_view request, const ClientOptions& options) {
  TlsAnswer answer;
  auto context = ClientContext(options);
  const int fd = ConnectTo(port);
  if (fd < 0) return answer;
  // The limit holds for each receive, the handshake's included, not for the whole exchange; a
  // silent server ends the read loop below instead of hanging the test.
  timeval wait{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(context.get()));
  // SSL_set_fd leaves the descriptor ours, so every return from here on closes it.
  SSL_set_fd(ssl.get(), fd);
  if (SSL_connect(ssl.get()) != 1) {
    // OpenSSL's error queue belongs to the thread; an entry left there could make a later
    // SSL_get_error on this thread report the wrong cause.
    ERR_clear_error();
    close(fd);
    return answer;
  }
  answer.handshake = true;
  answer.version = SSL_get_version(ssl.get());
  const unsigned char* chosen = nullptr;
  unsigned chosen_length = 0;
  SSL_get0_alpn_selected(ssl.get(), &chosen, &chosen_length);
  answer.alpn.assign(reinterpret_cast<const char*>(chosen), chosen_length);
  // The get1 call hands over a reference, freed below; the chain read after it is only borrowed
  // and must not be freed.
  if (X509* peer = SSL_get1_peer_certificate(ssl.get())) {
    answer.fingerprint = Fingerprint(peer);
    answer.certificate_pem = Pem(peer);
    X509_free(peer);
  }
  // On the client side the chain includes the server's own certificate, so a lone self-signed one
  // counts as 1.
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get())) answer.chain_length = sk_X509_num(chain);
  size_t put = 0;
  if (!request.empty()) SSL_write_ex(ssl.get(), request.data(), request.size(), &put);
  char chunk[65536];
  for (;;) {
    size_t got = 0;
    const int r = SSL_read_ex(ssl.get(), chunk, sizeof chunk, &got);
    if (r == 1) {
      answer.raw.append(chunk, got);
      continue;
    }
    // Only a close_notify gives ZERO_RETURN; a bare FIN, a reset or the timeout gives another
    // code. Asked before the error queue is cleared, since SSL_get_error looks at it.
    answer.close_notify = SSL_get_error(ssl.get(), r) == SSL_ERROR_ZERO_RETURN;
    break;
  }
  ERR_clear_error();
  close(fd);
  return answer;
}

std::string Hex(const std::array<uint8_t, 32>& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : bytes) {
    if (!text.empty()) text += ':';
    // High half first: 0xAF gives 'A' (10), then 'F' (15).
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

Key NewKey() { return Key(EVP_EC_gen("P-256")); }

// `issuer` and `issuer_key` belong together: both null for a self-signed certificate, both given
// for one under a CA.
Certificate MakeCertificate(const std::string& subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  Certificate c(X509_new());
  X509_set_version(c.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), static_cast<long>(random()));
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 3600);
  X509_set_pubkey(c.get(), key);
  // The subject has to be set before the issuer, because a self-signed certificate copies its
  // issuer name from it.
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer != nullptr ? X509_get_subject_name(issuer) : X509_get_subject_name(c.get()));
  X509V3_CTX settings;
  X509V3_set_ctx_nodb(&settings);
  X509V3_set_ctx(&settings, issuer != nullptr ? issuer : c.get(), c.get(), nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &settings, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  // X509_add_ext stores a copy, so the extension is still ours to free.
  X509_add_ext(c.get(), e, -1);
  X509_EXTENSION_free(e);
  // Signed last, since the signature covers every field set above.
  X509_sign(c.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return c;
}

namespace {

// Takes over `bio`: the text is copied out first, as `data` points into memory that BIO_free
// releases.
std::string Text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(n));
  BIO_free(bio);
  return text;
}

}  // namespace

std::string Pem(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  return Text(bio);
}

std::string KeyPem(EVP_PKEY* key, const char* passphrase) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (passphrase != nullptr) {
    // With no callback, the last argument is taken as the NUL-terminated passphrase.
    PEM_write_bio_PrivateKey(bio, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, const_cast<char*>(passphrase));
  } else {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  return Text(bio);
}

std::array<uint8_t, 32> Fingerprint(X509* certificate) {
  std::array<uint8_t, 32> digest{};
  unsigned length = 0;
  X509_digest(certificate, EVP_sha256(), digest.data(), &length);
  return digest;
}

}  // namespace wyrtest
