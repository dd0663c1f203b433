// Who may come in (an extension beside <wyr/wyr_api.h>): the addresses the server listens on,
// and passwords, for the whole share or for uploads alone. A host that never calls these
// gets a server on every address that asks nobody for a password. Call them on the thread
// of the server, like the four functions.
#pragma once

#include <cstdint>

#include "wyr_api.h"

// Listens on `addresses` from the next wyr_start_server on, instead of on every address:
// each an IPv4 or IPv6 address ("127.0.0.1", "::1", "[::1]", "fe80::1%eth0") or a host name,
// which stands for every address it resolves to ("localhost": 127.0.0.1 and ::1). `count`
// 0 goes back to every address. Names are resolved here, so this may wait for the resolver.
// False, and nothing changed, when one of them stands for no address; `failed` (when not
// null) then gets its index. wyr_start_server keeps its results: 4 when the port is taken
// on one of the addresses, 5 when one of them cannot be listened on (not an address of this
// machine), and then nothing listens.
WYR_API bool wyr_set_listen_addresses(const char* const* addresses, int32_t count, int32_t* failed);

// The `index`-th address the running server listens on, from 0, as text ("127.0.0.1",
// "::1"; "::" or "0.0.0.0" for every address), NUL-terminated into `text`. False past the
// last, while no server runs, or when it does not fit in `capacity` bytes.
WYR_API bool wyr_get_listen_address(int32_t index, char* text, int32_t capacity);

enum WYR_AUTH_MODE : int32_t {
  WYR_AUTH_OFF = 0,         // nobody is asked for a password
  WYR_AUTH_EVERYTHING = 1,  // every request needs the credentials of a user with the right
  WYR_AUTH_UPLOADS = 2,     // anyone may read; an upload needs them
};

enum WYR_AUTH_RESULT : int32_t {
  WYR_AUTH_OK = 0,
  WYR_AUTH_NOT_BUILT_IN = 1,   // the module was built without the crypt library (libxcrypt)
  WYR_AUTH_CANNOT_READ = 2,    // the password file cannot be read; `detail`: the errno
  WYR_AUTH_BAD_LINE = 3,       // a line is not user:hash[:rights]; `detail`: its number, from 1
  WYR_AUTH_NO_USERS = 4,       // the file names no user
  WYR_AUTH_BAD_ARGUMENT = 5,   // an unknown mode, no file, a realm with a control byte, a quote
                               // or a backslash, or no room for the hash
  WYR_AUTH_CANNOT_HASH = 6,    // wyr_hash_password: the library made no hash
};

// From now on (for the current server, and every server started later) asks each request,
// or each upload (a POST), for HTTP Basic credentials of a user of `password_file`: lines of
// user:hash, user:hash:read or user:hash:upload (both rights when none is named; blank lines
// and lines starting with "#" are passed over), the hashes made by wyr_hash_password or any
// yescrypt, SHA-512 crypt or bcrypt hash. A GET or HEAD (and any request but a POST) needs
// the read right, a POST the upload right. No credentials, or not a user's: "401
// Unauthorized" with `WWW-Authenticate: Basic realm="<realm>", charset="UTF-8"` (`realm`
// null: "wyr"), saying nothing of what was wrong; a user without the right: "403 Forbidden".
// The file is read here and again when it changes (looked at once a second at most); a
// change drops every credential verified before it. On any result but WYR_AUTH_OK nothing
// changed. WYR_AUTH_OFF (with any file, or none) asks nobody again.
WYR_API WYR_AUTH_RESULT wyr_set_auth(WYR_AUTH_MODE mode, const char* password_file, const char* realm,
                                     int32_t* detail);

// A line's hash for `password` (NUL-terminated) with a fresh salt: yescrypt where the crypt
// library has it, SHA-512 crypt otherwise, NUL-terminated into `hash` (256 bytes are
// plenty). It takes a few tens of milliseconds, on purpose.
WYR_API WYR_AUTH_RESULT wyr_hash_password(const char* password, char* hash, int32_t capacity);
