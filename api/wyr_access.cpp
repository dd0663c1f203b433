// The functions of <wyr/wyr_access.h>: the addresses the next server listens on, the gate
// every server asks, and hashes for the password file.
#include "api/wyr_access.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "api/module_state.h"
#include "http/access_gate.h"
#include "http/basic_credentials.h"
#include "http/password_file.h"
#include "server/wyr_server.h"

// Each setter builds its new value in locals and puts it into the module-wide state last, so a
// refused call leaves the former setting in force. The address list is only stored here:
// wyr_start_server copies it into the server object it makes. The gate goes two ways, into g_gate
// for later starts and straight to the current server object.
std::vector<ListenAddress> g_listen_addresses;
std::shared_ptr<AccessGate> g_gate;

namespace {

// A realm stands between the quotes of the challenge as it is.
bool RealmAccepted(std::string_view realm) {
  for (char c : realm) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
    // count as below 0x20 and be refused.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

bool wyr_set_listen_addresses(const char* const* addresses, int32_t count, int32_t* failed) {
  // A null array is fine with count 0; the list then ends up empty, which stands for every
  // address.
  if (count < 0 || (count > 0 && addresses == nullptr)) {
    if (failed != nullptr) *failed = 0;
    return false;
  }
  std::vector<ListenAddress> resolved;
  try {
    for (int32_t i = 0; i < count; ++i) {
      ListenAddress given;
      std::string error;
      if (addresses[i] == nullptr) error = "no address";
      if (addresses[i] != nullptr) given.given = addresses[i];
      // A null entry has set error already, so the resolver is not called for it.
      if (!error.empty() || !platform::ResolveAddresses(given.given, given.addresses, error)) {
        if (failed != nullptr) *failed = i;
        return false;
      }
      resolved.push_back(std::move(given));
    }
  } catch (const std::bad_alloc&) {
    if (failed != nullptr) *failed = 0;
    return false;
  }
  // An address named twice (127.0.0.1 and localhost), or one of a family whose every address
  // is named too, would find the port taken by our own socket: it is listened on once.
  std::vector<platform::SocketAddress> taken;
  bool any4 = false, any6 = false;
  for (const ListenAddress& given : resolved) {
    for (const platform::SocketAddress& a : given.addresses) {
      if (a.IsWildcard()) (a.family() == AF_INET ? any4 : any6) = true;
    }
  }
  for (ListenAddress& given : resolved) {
    std::vector<platform::SocketAddress> kept;
    for (const platform::SocketAddress& a : given.addresses) {
      const bool covered = !a.IsWildcard() && (a.family() == AF_INET ? any4 : any6);
      if (covered || std::find(taken.begin(), taken.end(), a) != taken.end()) continue;
      taken.push_back(a);
      kept.push_back(a);
    }
    given.addresses = std::move(kept);
  }
  std::erase_if(resolved, [](const ListenAddress& given) { return given.addresses.empty(); });
  g_listen_addresses = std::move(resolved);
  return true;
}

bool wyr_get_listen_address(int32_t index, char* text, int32_t capacity) {
  // The object outlives a stop, so g_server alone does not show that anything is listening.
  if (!g_server || g_running == 0 || index < 0 || text == nullptr || capacity <= 0) return false;
  const std::vector<platform::SocketAddress> bound = g_server->BoundAddresses();
  if (static_cast<size_t>(index) >= bound.size()) return false;
  const std::string address = platform::AddressText(bound[static_cast<size_t>(index)]);
  if (address.empty() || address.size() >= static_cast<size_t>(capacity)) return false;
  memcpy(text, address.c_str(), address.size() + 1);
  return true;
}

WYR_AUTH_RESULT wyr_set_auth(WYR_AUTH_MODE mode, const char* password_file, const char* realm, int32_t* detail) {
  if (detail != nullptr) *detail = 0;
  // Handled before the arguments are checked, so switching off works without a file or realm.
  if (mode == WYR_AUTH_OFF) {
    g_gate.reset();
    if (g_server) g_server->SetGate(nullptr);
    return WYR_AUTH_OK;
  }
  if ((mode != WYR_AUTH_EVERYTHING && mode != WYR_AUTH_UPLOADS) || password_file == nullptr ||
      *password_file == '\0') {
    return WYR_AUTH_BAD_ARGUMENT;
  }
  const std::string_view realm_text = realm != nullptr ? realm : "wyr";
  if (!RealmAccepted(realm_text)) return WYR_AUTH_BAD_ARGUMENT;
  std::shared_ptr<AccessGate> gate;
  int loaded_detail = 0;
  AccessGate::Loaded loaded = AccessGate::Loaded::kOk;
  try {
    gate = std::make_shared<AccessGate>(password_file,
                                        mode == WYR_AUTH_UPLOADS ? AccessMode::kUploadsOnly : AccessMode::kEverything,
                                        realm_text);
    // The file is loaded before the gate is published; a failed load returns from the switch below
    // and the former gate stays.
    loaded = gate->Load(loaded_detail);
  } catch (const std::bad_alloc&) {
    if (detail != nullptr) *detail = ENOMEM;
    return WYR_AUTH_CANNOT_READ;
  }
  if (detail != nullptr) *detail = loaded_detail;
  switch (loaded) {
    case AccessGate::Loaded::kOk: break;
    case AccessGate::Loaded::kNotBuiltIn: return WYR_AUTH_NOT_BUILT_IN;
    case AccessGate::Loaded::kCannotRead: return WYR_AUTH_CANNOT_READ;
    case AccessGate::Loaded::kBadLine: return WYR_AUTH_BAD_LINE;
    case AccessGate::Loaded::kNoUsers: return WYR_AUTH_NO_USERS;
  }
  // The current server and later starts share this one gate object.
  g_gate = gate;
  if (g_server) g_server->SetGate(gate);
  return WYR_AUTH_OK;
}

WYR_AUTH_RESULT wyr_hash_password(const char* password, char* hash, int32_t capacity) {
  if (!PasswordHashingBuiltIn()) return WYR_AUTH_NOT_BUILT_IN;
  if (password == nullptr || hash == nullptr || capacity <= 0) return WYR_AUTH_BAD_ARGUMENT;
  std::string made;
  try {
    PasswordChecker checker;
    made = checker.Hash(password);
  } catch (const std::bad_alloc&) {
    return WYR_AUTH_CANNOT_HASH;
  }
  if (made.empty()) return WYR_AUTH_CANNOT_HASH;
  // Size 0 was ruled out above as a failed hash; here the hash exists but it and its NUL do not
  // fit.
  if (made.size() >= static_cast<size_t>(capacity)) return WYR_AUTH_BAD_ARGUMENT;
  memcpy(hash, made.c_str(), made.size() + 1);
  return WYR_AUTH_OK;
}
