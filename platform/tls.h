// TLS for the sockets a server accepts: a context made once from a certificate and its
// private key (or from a certificate made in memory for the host's names), which accepted
// sockets speak through (CAsyncSocket::UseTls). TLS 1.2 and 1.3 only, ALPN "http/1.1",
// session tickets for resumption (no session kept per client), the kernel's TLS where the
// system has it. Built on OpenSSL 3; a platform built without it has no TLS (TlsBuiltIn).
//
// A context is immutable once made and may be shared by any number of sockets of one
// thread; each socket keeps what it needs of it, so the context may go before they do.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/export.h"

namespace platform {

// Whether this platform library was built with OpenSSL. The first call (or the first context
// made) sets OpenSSL up for the process without a clean-up at exit, so that contexts held
// by static objects can still be freed then; a program that uses OpenSSL itself calls this
// before it does.
WYR_PLATFORM_API bool TlsBuiltIn();

// Why a context could not be made.
enum class TlsProblem : uint8_t {
  kNone,
  kNotBuiltIn,      // no OpenSSL in this build
  kBadCertificate,  // no certificate in PEM form, or one that cannot be read
  kBadKey,          // no private key in PEM form, or one that cannot be read
  kKeyEncrypted,    // the key needs a passphrase, which a server started unattended lacks
  kKeyMismatch,     // the key is not the certificate's
  kBadName,         // a name for a certificate that is neither a host name nor an address
  kFailed,          // the library failed (no memory, no randomness)
};

class WYR_PLATFORM_API TlsContext {
 public:
  // The certificate (then the intermediates that lead to a root, in order) and its private
  // key, both PEM texts, read during the call only. Null and `problem` set on failure.
  static std::unique_ptr<TlsContext> FromPem(std::string_view certificate_pem, std::string_view private_key_pem,
                                             TlsProblem& problem);
  // A certificate signed by itself, with a new P-256 key, made now and kept in memory only,
  // valid from a day ago for a year, for `names`: host names (DNS entries) and IPv4 or IPv6
  // addresses ("[::1]" as well as "::1"). The first one is its subject too; duplicates are
  // left out. At least one name.
  static std::unique_ptr<TlsContext> SelfSigned(const std::vector<std::string>& names, TlsProblem& problem);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // SHA-256 of the certificate served (its DER bytes), what browsers show as its fingerprint.
  const std::array<uint8_t, 32>& fingerprint() const { return fingerprint_; }
  // The same as text: pairs of upper-case hex digits joined by ":".
  std::string FingerprintText() const;

  // The library's context (an SSL_CTX); for the platform's sockets.
  void* native() const { return native_; }

 private:
  TlsContext() = default;

  void* native_ = nullptr;  // SSL_CTX, one reference owned
  std::array<uint8_t, 32> fingerprint_{};
};

}  // namespace platform
