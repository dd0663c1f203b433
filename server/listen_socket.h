// CListenSocket: waits for connections on the server's port and gives each one a
// CRequestSocket of its own.
#pragma once

#include "platform/async_socket.h"

class CWyrServer;

class CListenSocket : public CAsyncSocket {
 public:
  explicit CListenSocket(CWyrServer* owner) : server(owner) {}

  CWyrServer* server;  // the owner; not owned

 protected:
  void OnAccept(int error) override;
};
