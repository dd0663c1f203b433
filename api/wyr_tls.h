// HTTPS (an extension beside <wyr/wyr_api.h>): the certificate and private key the server
// proves itself with, or a certificate made for the run. Servers started after the call
// speak HTTPS on their port instead of HTTP: TLS 1.2 and 1.3, ALPN "http/1.1"; a plain
// http:// request that reaches such a port is answered "400 Bad Request" with a page that
// names the https:// address. A host that never calls it serves plain HTTP, as before. Call
// it on the thread of the server, like the four functions.
#pragma once

#include <cstdint>

#include "wyr_api.h"

enum WYR_TLS : int32_t {
  WYR_TLS_OK = 0,
  WYR_TLS_NOT_BUILT_IN = 1,     // this module was built without OpenSSL: no HTTPS
  WYR_TLS_BAD_CERTIFICATE = 2,  // certificate_pem holds no certificate in PEM form, or a damaged one
  WYR_TLS_BAD_KEY = 3,          // private_key_pem holds no private key in PEM form, or a damaged one
  WYR_TLS_KEY_ENCRYPTED = 4,    // the key needs a passphrase; give it decrypted
  WYR_TLS_KEY_MISMATCH = 5,     // the key is not the certificate's
  WYR_TLS_BAD_NAME = 6,         // a name for the certificate to make is no host name or address, or there is none
  WYR_TLS_FAILED = 7,           // the TLS library failed (no memory, no randomness)
};

// What to serve HTTPS with. Either both PEM texts (NUL-terminated, read during the call
// only; the caller may wipe them afterwards):
//  - certificate_pem: the certificate, then any intermediates that lead to a trusted root,
//    in order;
//  - private_key_pem: its private key, unencrypted;
// or both null and a certificate made now, signed by itself, kept in memory only (never
// written anywhere), for `self_signed_count` names: the host names (DNS entries) and IPv4
// or IPv6 addresses ("[::1]" or "::1") clients will use; the first is its subject too.
// Browsers warn about such a certificate: a visitor checks it by its fingerprint.
struct wyr_tls_params {
  const char* certificate_pem;
  const char* private_key_pem;
  const char* const* self_signed_names;
  int32_t self_signed_count;
};

// The certificate being served.
struct wyr_tls_certificate {
  // SHA-256 of its DER bytes as 32 pairs of upper-case hex digits joined by ":", the
  // fingerprint browsers show; NUL-terminated.
  char sha256_fingerprint[96];
};

// From the next wyr_start_server on, HTTPS as `params` says, or plain HTTP again for null
// `params`; the server running now keeps what it was started with. On WYR_TLS_OK with
// params, `certificate` (when not null) describes what will be served. On failure nothing
// changes.
WYR_API WYR_TLS wyr_set_tls(const wyr_tls_params* params, wyr_tls_certificate* certificate);
