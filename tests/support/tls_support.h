// Test support for HTTPS: a small blocking TLS client (OpenSSL, on the client's thread) that
// accepts any certificate and says what was served, so that tests compare it with what they
// expect; and certificates and keys made in memory, as a host would read them from files.
// Built only where the platform has TLS.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wyrtest {

struct ClientOptions {
  int min_version = TLS1_2_VERSION;
  int max_version = TLS1_3_VERSION;
  std::vector<std::string> alpn{};
};

struct TlsAnswer {
  bool handshake = false;
  std::string version;  // "TLSv1.3"
  std::string alpn;     // the protocol the server chose; empty for none
  std::string raw;      // the answer's bytes
  bool close_notify = false;  // the server ended its stream with close_notify
  std::array<uint8_t, 32> fingerprint{};  // SHA-256 of the certificate served
  int chain_length = 0;  // certificates the server sent
  std::string certificate_pem;
};

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, X509Free>;

// A client context that offers `options` and checks no certificate.
std::unique_ptr<SSL_CTX, CtxFree> ClientContext(const ClientOptions& options);
// Connects to the loopback `port`, shakes hands, sends `request` (when not empty) and reads
// to the end of the stream (giving up after 20 s without a byte).
TlsAnswer TlsExchange(int port, std::string_view request, const ClientOptions& options = {});
// The way browsers show a fingerprint: pairs of upper-case hex digits joined by ":".
std::string Hex(const std::array<uint8_t, 32>& bytes);

Key NewKey();  // P-256
// A certificate for `subject` with `key`, signed by `issuer_key` under `issuer` (itself when
// null), valid for an hour around now; a CA when `ca`.
Certificate MakeCertificate(const std::string& subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca);
std::string Pem(X509* certificate);
// The key in PEM form, encrypted with `passphrase` when one is given.
std::string KeyPem(EVP_PKEY* key, const char* passphrase = nullptr);
std::array<uint8_t, 32> Fingerprint(X509* certificate);

}  // namespace wyrtest
