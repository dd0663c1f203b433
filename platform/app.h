// The module application object and the start of the socket layer.
#pragma once

#include "platform/export.h"

// Base of a module's application object: one global instance per module, made when the
// module is loaded and destroyed when it is unloaded.
class WYR_PLATFORM_API CWinApp {
 public:
  explicit CWinApp(const char* app_name = nullptr);
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  // Start-up of the module; true on success.
  virtual bool InitInstance();
  virtual int ExitInstance();

  const char* app_name() const { return app_name_; }

 private:
  const char* app_name_;
};

// Readies the socket layer of the calling thread (its message loop); true on success, and at
// once when it is ready already.
WYR_PLATFORM_API bool AfxSocketInit();
