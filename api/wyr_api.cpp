// The four exported functions, the module-wide server object and running flag, and the
// module's application object. Only here is the host's record read and the server's results
// turned into the WYR_ERR codes of the interface.
#include "api/wyr_api.h"

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "api/module_state.h"
#include "api/wyr_limits.h"
#include "platform/app.h"
#include "platform/ascii.h"
#include "platform/async_socket.h"
#include "server/listen_socket.h"
#include "server/wyr_server.h"

std::shared_ptr<CWyrServer> g_server;
int32_t g_running = 0;
ConnectionLimits g_limits;

namespace {

std::string Text(const char* field, size_t capacity) { return std::string(field, strnlen(field, capacity)); }

// The module's application object: made when the library is loaded, gone when it is unloaded.
class Cwyr_apiApp : public CWinApp {
 public:
  Cwyr_apiApp() : CWinApp(nullptr) {}
  ~Cwyr_apiApp() override { ExitInstance(); }
  bool InitInstance() override { return CWinApp::InitInstance(); }
  // The server object goes here, its listening socket with it, before anything it uses
  // (defined before this object) does. Its connections have gone already: they end with
  // the loop of their thread, which goes first (a module that served on a thread stays
  // loaded until that thread ends).
  int ExitInstance() override {
    g_server.reset();
    g_running = 0;
    return CWinApp::ExitInstance();
  }
};

Cwyr_apiApp theApp;
// Start-up runs once the object exists, as the load of the module completes.
const bool g_app_started = theApp.InitInstance();

}  // namespace

CWyrServer::CWyrServer(const wyr_server_params& params)
    : CWyrServer(params.port, Text(params.shared_folder, sizeof params.shared_folder),
                 Text(params.reserved_text, sizeof params.reserved_text), g_limits) {
  UseTls(g_tls);
}

WYR_ERR wyr_start_server(const wyr_server_params* params) {
  if (params == nullptr) return WYR_ERR_NULL_PARAMS;
  if (g_running != 0) return WYR_ERR_RUNNING;
  if (!AfxSocketInit()) return WYR_ERR_SOCKET_INIT;
  // The old object goes away here unless connections it accepted still hold it.
  g_server.reset();
  try {
    g_server = std::make_shared<CWyrServer>(*params);
  } catch (const std::bad_alloc&) {
    g_server.reset();
    return WYR_ERR_NO_MEMORY;
  }
  g_server->listen_addresses = g_listen_addresses;
  g_server->SetGate(g_gate);
  switch (g_server->CreateListenSocket()) {
    case ListenResult::kListening:
      g_running = 1;
      return WYR_OK;
    case ListenResult::kPortInUse:
      return WYR_ERR_PORT_IN_USE;
    case ListenResult::kFailed:
      break;
  }
  return WYR_ERR_LISTEN;
}

WYR_ERR wyr_stop_server() {
  if (!g_server) return WYR_ERR_NO_SERVER;
  g_server->CloseListenSockets();
  g_running = 0;
  return WYR_OK;
}

WYR_ERR wyr_enable_file_upload(const wyr_ful_params* params, int32_t enable) {
  if (params == nullptr) return WYR_ERR_NULL_PARAMS;
  // No server object to hold the settings, and the next start would drop them anyway.
  if (!g_server) return WYR_ERR_NO_SERVER;
  const std::string_view folder(params->upload_folder, strnlen(params->upload_folder, sizeof params->upload_folder));
  g_server->EnableUploads(std::string(ascii::Trim(folder)), params->upload_option, enable);
  return WYR_OK;
}

WYR_STATUS wyr_get_server_status() { return WYR_STATUS_NONE; }

bool wyr_set_limit(WYR_LIMIT limit, int64_t value) {
  if (value < 1) return false;
  ConnectionLimits limits = g_limits;
  switch (limit) {
    case WYR_LIMIT_HEAD_MS: limits.head_ms = value; break;
    case WYR_LIMIT_BODY_MS: limits.body_ms = value; break;
    case WYR_LIMIT_SEND_MS: limits.send_ms = value; break;
    case WYR_LIMIT_IDLE_MS: limits.idle_ms = value; break;
    case WYR_LIMIT_ANSWERS_PER_ADDRESS:
      if (value > INT32_MAX) return false;
      limits.answers_per_address = static_cast<int32_t>(value);
      break;
    default: return false;
  }
  g_limits = limits;
  if (g_server) g_server->SetLimits(limits);
  return true;
}

uint64_t wyr_get_count(WYR_COUNT count) {
  if (!g_server) return 0;
  switch (count) {
    case WYR_COUNT_OVER_ADDRESS_LIMIT: return g_server->closed_over_address_limit;
  }
  return 0;
}
