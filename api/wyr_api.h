// Public interface of the folder-sharing web server module (libwyr_api.so).
//
// A host calls wyr_start_server with a port and the absolute path of a folder, then keeps
// pumping the platform message loop of the same thread (<wyr/message_loop.h>): every
// accept, read and write of the server happens inside that loop. wyr_enable_file_upload
// turns on the upload form of the root page; wyr_stop_server stops listening (connections
// already accepted run to their end). All four functions must be called on that one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#define WYR_API __attribute__((visibility("default")))

// Record for wyr_start_server; its layout is fixed byte for byte.
struct wyr_server_params {
  int32_t port;                // TCP port, bound on every local address (IPv6 and IPv4)
  char shared_folder[261];     // NUL-terminated absolute path, no trailing "/"
  char reserved_text[261];     // NUL-terminated; kept, but nothing depends on it
};
static_assert(offsetof(wyr_server_params, port) == 0);
static_assert(offsetof(wyr_server_params, shared_folder) == 4);
static_assert(offsetof(wyr_server_params, reserved_text) == 265);

// Record for wyr_enable_file_upload.
struct wyr_ful_params {
  char upload_folder[264];     // NUL-terminated path of the folder uploads are written to
  int32_t upload_option;       // kept, but nothing depends on it
};
static_assert(offsetof(wyr_ful_params, upload_folder) == 0);
static_assert(offsetof(wyr_ful_params, upload_option) == 264);

enum WYR_ERR : int32_t {
  WYR_OK = 0,
  WYR_ERR_SOCKET_INIT = 1,   // the socket layer (message loop) could not be started
  WYR_ERR_RUNNING = 2,       // a server is running already
  WYR_ERR_NULL_PARAMS = 3,   // the record pointer is null
  WYR_ERR_PORT_IN_USE = 4,   // another socket listens on the port
  WYR_ERR_LISTEN = 5,        // the listening socket failed for another reason
  WYR_ERR_NO_SERVER = 6,     // no server object exists yet
  WYR_ERR_NO_MEMORY = 7,     // the server object could not be made
};

enum WYR_STATUS : int32_t {
  WYR_STATUS_NONE = 0,  // the only value returned
};

// Starts serving params->shared_folder on params->port. The texts are read up to their NUL.
WYR_API WYR_ERR wyr_start_server(const wyr_server_params* params);
// Closes the listening socket; WYR_ERR_NO_SERVER before the first start.
WYR_API WYR_ERR wyr_stop_server();
// Sets the upload folder (white space trimmed) and switches uploads and the form on (any
// nonzero `enable`) or off, for the current server object; WYR_ERR_NO_SERVER before any start.
WYR_API WYR_ERR wyr_enable_file_upload(const wyr_ful_params* params, int32_t enable);
// Always WYR_STATUS_NONE.
WYR_API WYR_STATUS wyr_get_server_status();
