// The application base class and socket-layer start-up.
#include "platform/app.h"

#include "platform/message_loop.h"

CWinApp::CWinApp(const char* app_name) : app_name_(app_name) {}
CWinApp::~CWinApp() = default;
bool CWinApp::InitInstance() { return true; }
int CWinApp::ExitInstance() { return 0; }

bool AfxSocketInit() { return platform::MessageLoop::Current().Ok(); }
