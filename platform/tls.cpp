// TLS through OpenSSL 3: the server context (from PEM texts, or a certificate made in memory)
// and the transport an accepted socket speaks through. The transport looks at the peer's
// first byte before it makes a session: a TLS connection starts with a handshake record
// (0x16); anything else is a plain request, which is let through so that it can be answered
// with where to go instead of hanging in a handshake that never comes. Every OpenSSL call
// that may write runs with SIGPIPE held back (its socket writes cannot say MSG_NOSIGNAL),
// and the thread's error queue is emptied after it, so that nothing of one connection's
// failure reaches another's.
#include "platform/tls.h"

#ifdef WYR_HAVE_OPENSSL

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "platform/pipe_signal.h"
#include "platform/transport.h"

namespace platform {

namespace {

constexpr uint8_t kHandshakeRecord = 0x16;
constexpr long kSelfSignedDays = 365;

// The protocol ALPN settles on: HTTP/1.1 (what an HTTP/1.0 server answers under too).
constexpr unsigned char kAlpnHttp11[] = "\x08http/1.1";

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
               unsigned int offered_length, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_length, kAlpnHttp11, sizeof kAlpnHttp11 - 1, offered, offered_length) !=
      OPENSSL_NPN_NEGOTIATED) {
    // A client that offers only other protocols (h2) goes on without ALPN and gets HTTP/1.x.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// A key that asks for a passphrase is refused here instead of OpenSSL asking the terminal.
int RefusePassphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Certificate = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Context = std::unique_ptr<SSL_CTX, ContextFree>;

Bio ReadOnlyBio(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The settings every context of ours has, before its certificate and key.
Context NewServerContext() {
  Context context(SSL_CTX_new(TLS_server_method()));
  if (!context) return nullptr;
  SSL_CTX* c = context.get();
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1) {
    return nullptr;
  }
  // The kernel's TLS where the system has it, so that files go out with sendfile. An end of
  // stream without close_notify is an end like another: the peer's request was read whole
  // or not at all, and truncation of what we send is the client's to see.
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_ENABLE_KTLS);
  // Send takes what one record holds and says so, as send(2) does; the retry after a short
  // count starts at the next byte wherever the buffer has moved; an idle connection keeps
  // no record buffers.
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // One recv for what has arrived, instead of one per record header and one per record.
  SSL_CTX_set_read_ahead(c, 1);
  // Resumption by tickets only, whose keys live in this context: nothing grows per client.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_alpn_select_cb(c, SelectAlpn, nullptr);
  return context;
}

bool Fingerprint(X509* certificate, std::array<uint8_t, 32>& out) {
  unsigned int length = 0;
  return X509_digest(certificate, EVP_sha256(), out.data(), &length) == 1 && length == out.size();
}

// A name for a certificate's subjectAltName: "IP:" and the address, or "DNS:" and the host
// name; false for a text that is neither (it would break the list, or mean nothing).
bool AltName(std::string_view name, std::string& entry) {
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  const std::string text(name);
  in6_addr v6{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    entry = "IP:" + text;
    return true;
  }
  if (text.empty() || text.size() > 253) return false;
  for (char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter && c != '-' && c != '.') return false;
  }
  entry = "DNS:" + text;
  return true;
}

bool AddExtension(X509* certificate, X509V3_CTX& settings, int nid, const std::string& value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &settings, nid, value.c_str());
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// OpenSSL set up once, without its clean-up at exit: the module's context is freed by a static
// destructor, which may run after an atexit handler registered later; a library cleaned up
// by then would be used after its end.
void SetUpOnce() {
  static const bool set_up = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)set_up;
}

// The thread's OpenSSL error queue, emptied: a failure is read from the call's result, and
// an entry left behind would be taken for the next call's.
void ForgetErrors() { ERR_clear_error(); }

class TlsTransport final : public Transport {
 public:
  explicit TlsTransport(SSL_CTX* context) : context_(context) { SSL_CTX_up_ref(context_); }
  ~TlsTransport() override {
    if (session_ != nullptr) SSL_free(session_);
    SSL_CTX_free(context_);
  }
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  ssize_t Receive(int fd, void* buffer, size_t length, TransportWait& wait) override {
    if (failed_) return Failed();
    if (stage_ == Stage::kFirstByte && !Begin(fd)) return last_result_;
    if (stage_ == Stage::kPlain) return recv(fd, buffer, length, 0);
    if (length == 0) return 0;
    // Records are handed out one at a time: read until the area is full or nothing more
    // has arrived, as one recv would.
    size_t total = 0;
    holds_input_ = false;
    PipeSignalHeld pipe_signal;
    while (total < length) {
      size_t got = 0;
      ForgetErrors();
      const int result = SSL_read_ex(session_, static_cast<uint8_t*>(buffer) + total, length - total, &got);
      if (result == 1) {
        total += got;
        continue;
      }
      const int error = SSL_get_error(session_, result);
      const int system_error = errno;
      ForgetErrors();
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        wait = error == SSL_ERROR_WANT_READ ? TransportWait::kReadable : TransportWait::kWritable;
        if (error == SSL_ERROR_WANT_WRITE) pipe_signal.MayHaveRaised();
        NoteHandshake();
        if (total > 0) return static_cast<ssize_t>(total);
        errno = EWOULDBLOCK;
        return -1;
      }
      pipe_signal.MayHaveRaised();
      if (total > 0) return static_cast<ssize_t>(total);  // the end comes with the next call
      if (error == SSL_ERROR_ZERO_RETURN) return 0;
      // A peer that closed mid-record or mid-handshake has ended its stream too; anything
      // else (a bad record, a handshake we refused) is an error that ends the connection.
      if (error == SSL_ERROR_SYSCALL && system_error == 0) return 0;
      return Fail(error == SSL_ERROR_SYSCALL ? system_error : EPROTO);
    }
    NoteHandshake();
    holds_input_ = SSL_has_pending(session_) == 1;
    return static_cast<ssize_t>(total);
  }

  ssize_t Send(int fd, const void* buffer, size_t length, bool more, TransportWait& wait) override {
    if (stage_ == Stage::kPlain) return send(fd, buffer, length, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (failed_) return Failed();
    if (session_ == nullptr) {
      errno = ENOTCONN;
      return -1;
    }
    size_t total = 0;
    PipeSignalHeld pipe_signal;
    while (total < length) {
      size_t put = 0;
      ForgetErrors();
      const int result = SSL_write_ex(session_, static_cast<const uint8_t*>(buffer) + total, length - total, &put);
      if (result == 1) {
        total += put;
        continue;
      }
      const int error = SSL_get_error(session_, result);
      const int system_error = errno;
      ForgetErrors();
      pipe_signal.MayHaveRaised();
      if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
        wait = error == SSL_ERROR_WANT_WRITE ? TransportWait::kWritable : TransportWait::kReadable;
        if (total > 0) return static_cast<ssize_t>(total);
        errno = EWOULDBLOCK;
        return -1;
      }
      // After a failure the session takes no more calls; what went before it counts, and
      // the next call reports the failure.
      Fail(error == SSL_ERROR_SYSCALL && system_error != 0 ? system_error : EPIPE);
      return total > 0 ? static_cast<ssize_t>(total) : -1;
    }
    return static_cast<ssize_t>(total);
  }

  bool CanSendFile() const override { return kernel_sends_; }

  ssize_t SendFile(int, int file_fd, off_t& offset, size_t count, TransportWait& wait) override {
    if (failed_) return Failed();
    if (!kernel_sends_) {
      errno = EOPNOTSUPP;
      return -1;
    }
    PipeSignalHeld pipe_signal;
    ForgetErrors();
    const ossl_ssize_t sent = SSL_sendfile(session_, file_fd, offset, count, 0);
    if (sent >= 0) {
      offset += static_cast<off_t>(sent);
      if (static_cast<size_t>(sent) < count) pipe_signal.MayHaveRaised();
      return static_cast<ssize_t>(sent);
    }
    const int error = SSL_get_error(session_, static_cast<int>(sent));
    const int system_error = errno;
    ForgetErrors();
    pipe_signal.MayHaveRaised();
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
      wait = error == SSL_ERROR_WANT_WRITE ? TransportWait::kWritable : TransportWait::kReadable;
      errno = EWOULDBLOCK;
      return -1;
    }
    return Fail(error == SSL_ERROR_SYSCALL && system_error != 0 ? system_error : EPIPE);
  }

  bool HoldsInput() const override { return holds_input_; }
  bool PlainOnTlsPort() const override { return stage_ == Stage::kPlain; }

  void Close(int) override {
    // Only an established session has a close_notify to send, and only once; after a fatal
    // error the alert has gone instead.
    if (session_ == nullptr || failed_ || closed_ || !SSL_is_init_finished(session_)) return;
    closed_ = true;
    PipeSignalHeld pipe_signal;
    ForgetErrors();
    // One call: it sends ours and does not wait for the peer's.
    if (SSL_shutdown(session_) < 0) pipe_signal.MayHaveRaised();
    ForgetErrors();
  }

 private:
  enum class Stage : uint8_t { kFirstByte, kTls, kPlain };

  // The session failed with `error` (an errno value): OpenSSL takes no more calls on it.
  ssize_t Fail(int error) {
    failed_ = true;
    failure_ = error;
    errno = error;
    return -1;
  }
  ssize_t Failed() const {
    errno = failure_;
    return -1;
  }

  // Looks at the first byte: a handshake makes the session, anything else goes plain.
  // False when there is no byte yet (last_result_ is then Receive's result).
  bool Begin(int fd) {
    uint8_t first = 0;
    const ssize_t n = recv(fd, &first, 1, MSG_PEEK);
    if (n <= 0) {
      last_result_ = n;
      return false;
    }
    if (first != kHandshakeRecord) {
      stage_ = Stage::kPlain;
      return true;
    }
    ForgetErrors();
    session_ = SSL_new(context_);
    if (session_ == nullptr || SSL_set_fd(session_, fd) != 1) {
      ForgetErrors();
      last_result_ = Fail(ENOMEM);
      return false;
    }
    SSL_set_accept_state(session_);
    stage_ = Stage::kTls;
    return true;
  }

  // Once the handshake has completed: whether the kernel took over the encryption of what
  // we send, which only then is known.
  void NoteHandshake() {
    if (handshake_done_ || !SSL_is_init_finished(session_)) return;
    handshake_done_ = true;
    kernel_sends_ = BIO_get_ktls_send(SSL_get_wbio(session_)) == 1;
  }

  SSL_CTX* context_;  // one reference owned
  SSL* session_ = nullptr;
  Stage stage_ = Stage::kFirstByte;
  ssize_t last_result_ = 0;
  bool holds_input_ = false;
  bool handshake_done_ = false;
  bool kernel_sends_ = false;
  bool failed_ = false;
  int failure_ = 0;  // the errno value of the failure
  bool closed_ = false;
};

}  // namespace

bool TlsBuiltIn() {
  SetUpOnce();
  return true;
}

TlsContext::~TlsContext() { SSL_CTX_free(static_cast<SSL_CTX*>(native_)); }

std::unique_ptr<TlsContext> TlsContext::FromPem(std::string_view certificate_pem, std::string_view private_key_pem,
                                                TlsProblem& problem) {
  SetUpOnce();
  problem = TlsProblem::kFailed;
  Context context = NewServerContext();
  if (!context) {
    ForgetErrors();
    return nullptr;
  }
  std::unique_ptr<TlsContext> made(new TlsContext());
  Bio certificates = ReadOnlyBio(certificate_pem);
  Certificate leaf(certificates ? PEM_read_bio_X509_AUX(certificates.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!leaf || SSL_CTX_use_certificate(context.get(), leaf.get()) != 1) {
    ForgetErrors();
    problem = TlsProblem::kBadCertificate;
    return nullptr;
  }
  // The intermediates follow the certificate; the text's end is the end of the chain.
  for (;;) {
    Certificate next(PEM_read_bio_X509(certificates.get(), nullptr, nullptr, nullptr));
    if (!next) break;
    if (SSL_CTX_add0_chain_cert(context.get(), next.get()) != 1) {
      ForgetErrors();
      problem = TlsProblem::kBadCertificate;
      return nullptr;
    }
    next.release();  // the context owns it now
  }
  const unsigned long last = ERR_peek_last_error();
  ForgetErrors();
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
    problem = TlsProblem::kBadCertificate;  // a block after the first that is not whole
    return nullptr;
  }
  bool passphrase_asked = false;
  Bio key_text = ReadOnlyBio(private_key_pem);
  Key key(key_text ? PEM_read_bio_PrivateKey(key_text.get(), nullptr, RefusePassphrase, &passphrase_asked) : nullptr);
  ForgetErrors();
  if (!key) {
    problem = passphrase_asked ? TlsProblem::kKeyEncrypted : TlsProblem::kBadKey;
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 || SSL_CTX_check_private_key(context.get()) != 1) {
    ForgetErrors();
    problem = TlsProblem::kKeyMismatch;
    return nullptr;
  }
  if (!Fingerprint(leaf.get(), made->fingerprint_)) {
    ForgetErrors();
    return nullptr;
  }
  made->native_ = context.release();
  problem = TlsProblem::kNone;
  return made;
}

std::unique_ptr<TlsContext> TlsContext::SelfSigned(const std::vector<std::string>& names, TlsProblem& problem) {
  SetUpOnce();
  problem = TlsProblem::kBadName;
  std::vector<std::string> entries;
  for (const std::string& name : names) {
    std::string entry;
    if (!AltName(name, entry)) return nullptr;
    if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(entry);
  }
  if (entries.empty()) return nullptr;
  problem = TlsProblem::kFailed;
  Context context = NewServerContext();
  Key key(EVP_EC_gen("P-256"));
  Certificate certificate(X509_new());
  BIGNUM* serial = BN_new();
  bool ok = context && key && certificate && serial != nullptr;
  // A random serial of 127 bits: positive, and never the same twice, as browsers expect.
  ok = ok && BN_rand(serial, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
       BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate.get())) != nullptr;
  BN_free(serial);
  ok = ok && X509_set_version(certificate.get(), X509_VERSION_3) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -24 * 60 * 60) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kSelfSignedDays * 24 * 60 * 60) != nullptr &&
       X509_set_pubkey(certificate.get(), key.get()) == 1;
  if (ok) {
    const std::string subject = entries.front().substr(entries.front().find(':') + 1);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(subject.c_str()),
                                    -1, -1, 0) == 1 &&
         X509_set_issuer_name(certificate.get(), name) == 1;
  }
  if (ok) {
    std::string alt_names;
    for (const std::string& entry : entries) alt_names += (alt_names.empty() ? "" : ",") + entry;
    X509V3_CTX settings;
    X509V3_set_ctx_nodb(&settings);
    X509V3_set_ctx(&settings, certificate.get(), certificate.get(), nullptr, nullptr, 0);
    ok = AddExtension(certificate.get(), settings, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(certificate.get(), settings, NID_key_usage, "critical,digitalSignature") &&
         AddExtension(certificate.get(), settings, NID_ext_key_usage, "serverAuth") &&
         AddExtension(certificate.get(), settings, NID_subject_key_identifier, "hash") &&
         AddExtension(certificate.get(), settings, NID_subject_alt_name, alt_names) &&
         X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0;
  }
  std::unique_ptr<TlsContext> made(new TlsContext());
  ok = ok && SSL_CTX_use_certificate(context.get(), certificate.get()) == 1 &&
       SSL_CTX_use_PrivateKey(context.get(), key.get()) == 1 && Fingerprint(certificate.get(), made->fingerprint_);
  ForgetErrors();
  if (!ok) return nullptr;
  made->native_ = context.release();
  problem = TlsProblem::kNone;
  return made;
}

std::unique_ptr<Transport> NewTlsTransport(const TlsContext& context) {
  return std::make_unique<TlsTransport>(static_cast<SSL_CTX*>(context.native()));
}

}  // namespace platform

#else  // no OpenSSL: no TLS

#include "platform/transport.h"

namespace platform {

bool TlsBuiltIn() { return false; }

TlsContext::~TlsContext() = default;

std::unique_ptr<TlsContext> TlsContext::FromPem(std::string_view, std::string_view, TlsProblem& problem) {
  problem = TlsProblem::kNotBuiltIn;
  return nullptr;
}

std::unique_ptr<TlsContext> TlsContext::SelfSigned(const std::vector<std::string>&, TlsProblem& problem) {
  problem = TlsProblem::kNotBuiltIn;
  return nullptr;
}

std::unique_ptr<Transport> NewTlsTransport(const TlsContext&) { return nullptr; }

}  // namespace platform

#endif

namespace platform {

std::string TlsContext::FingerprintText() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t byte : fingerprint_) {
    if (!text.empty()) text += ':';
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

}  // namespace platform
