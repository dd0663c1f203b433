// The four exported functions, the module-wide server object and running flag, and the
// module's application object. Only here is the host's record read and the server's results
// turned into the WYR_ERR codes of the interface.
#include "api/wyr_api.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "api/module_state.h"
#include "platform/app.h"
#include "platform/ascii.h"
#include "platform/async_socket.h"
#include "server/listen_socket.h"
#include "server/wyr_server.h"

std::shared_ptr<CWyrServer> g_server;
int32_t g_running = 0;

namespace {

std::string Text(const char* field, size_t capacity) { return std::string(field, strnlen(field, capacity)); }

// The module's application object: made when the library is loaded, gone when it is unloaded.
class Cwyr_apiApp : public CWinApp {
 public:
  Cwyr_apiApp() : CWinApp(nullptr) {}
  bool InitInstance() override { return CWinApp::InitInstance(); }
};

Cwyr_apiApp theApp;
// Start-up runs once the object exists, as the load of the module completes.
const bool g_app_started = theApp.InitInstance();

}  // namespace

CWyrServer::CWyrServer(const wyr_server_params& params)
    : CWyrServer(params.port, Text(params.shared_folder, sizeof params.shared_folder),
                 Text(params.reserved_text, sizeof params.reserved_text)) {}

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
  if (g_server->listen_socket) {
    g_server->listen_socket->Close();
    g_server->listen_socket.reset();
  }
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
