// wyr_set_tls: the host's certificate and key (or names for a certificate made now) into the
// TLS context that servers started afterwards speak through.
#include "api/wyr_tls.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "api/module_state.h"
#include "platform/tls.h"

// The context made here is held module-wide, and the CWyrServer constructor takes it at each
// start, so replacing it does not touch a server already made. wyr_set_tls makes the new context
// completely, reports its fingerprint and only then stores it; every failure returns before that.
std::shared_ptr<const platform::TlsContext> g_tls;

namespace {

WYR_TLS Result(platform::TlsProblem problem) {
  switch (problem) {
    case platform::TlsProblem::kNone: return WYR_TLS_OK;
    case platform::TlsProblem::kNotBuiltIn: return WYR_TLS_NOT_BUILT_IN;
    case platform::TlsProblem::kBadCertificate: return WYR_TLS_BAD_CERTIFICATE;
    case platform::TlsProblem::kBadKey: return WYR_TLS_BAD_KEY;
    case platform::TlsProblem::kKeyEncrypted: return WYR_TLS_KEY_ENCRYPTED;
    case platform::TlsProblem::kKeyMismatch: return WYR_TLS_KEY_MISMATCH;
    case platform::TlsProblem::kBadName: return WYR_TLS_BAD_NAME;
    // Leaves the switch for the general failure below.
    case platform::TlsProblem::kFailed: break;
  }
  return WYR_TLS_FAILED;
}

}  // namespace

WYR_TLS wyr_set_tls(const wyr_tls_params* params, wyr_tls_certificate* certificate) {
  if (params == nullptr) {
    g_tls.reset();
    return WYR_TLS_OK;
  }
  // Comes after the null case, so going back to plain HTTP succeeds even in a build without TLS.
  if (!platform::TlsBuiltIn()) return WYR_TLS_NOT_BUILT_IN;
  try {
    platform::TlsProblem problem = platform::TlsProblem::kFailed;
    std::unique_ptr<platform::TlsContext> context;
    // One PEM text is enough to choose this branch: the names are then ignored, and the missing
    // half is reported as bad.
    if (params->certificate_pem != nullptr || params->private_key_pem != nullptr) {
      if (params->certificate_pem == nullptr) return WYR_TLS_BAD_CERTIFICATE;
      if (params->private_key_pem == nullptr) return WYR_TLS_BAD_KEY;
      context = platform::TlsContext::FromPem(params->certificate_pem, params->private_key_pem, problem);
    } else {
      if (params->self_signed_names == nullptr || params->self_signed_count < 1) return WYR_TLS_BAD_NAME;
      std::vector<std::string> names;
      for (int32_t i = 0; i < params->self_signed_count; ++i) {
        if (params->self_signed_names[i] == nullptr) return WYR_TLS_BAD_NAME;
        names.emplace_back(params->self_signed_names[i]);
      }
      context = platform::TlsContext::SelfSigned(names, problem);
    }
    if (!context) return Result(problem);
    if (certificate != nullptr) {
      // Read before the move below empties context. The text fills the field exactly: 32 pairs of
      // digits and 31 colons are 95 characters, and the NUL makes 96.
      const std::string text = context->FingerprintText();
      memcpy(certificate->sha256_fingerprint, text.c_str(), text.size() + 1);
    }
    g_tls = std::move(context);
  } catch (const std::bad_alloc&) {
    return WYR_TLS_FAILED;
  }
  return WYR_TLS_OK;
}
