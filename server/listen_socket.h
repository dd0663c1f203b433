// CListenSocket: waits for connections on the server's port and gives each one a
// CRequestSocket of its own. Out of descriptors, the connection that has waited longest for
// the end of its head gives way to a new client; with none, the one receiving a body or being
// answered that has gone longest without progress, once it has stalled.
#pragma once

#include "platform/async_socket.h"

class CWyrServer;

class CListenSocket : public CAsyncSocket {
 public:
  explicit CListenSocket(CWyrServer* owner) : server(owner) {}

  CWyrServer* server;  // the owner; not owned

 protected:
  void OnAccept(int error) override;
  bool MakeRoom() override;
  bool CanMakeRoom() const override;
};
