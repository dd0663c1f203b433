// CListenSocket: one CRequestSocket per incoming connection.
#include "server/listen_socket.h"

#include <memory>

#include "http/request_socket.h"
#include "platform/tls.h"
#include "server/wyr_server.h"

void CListenSocket::OnAccept(int) {
  auto connection = std::make_unique<CRequestSocket>(server->shared_from_this());
  if (!Accept(*connection)) return;  // the object goes with the unique_ptr
  if (server->tls_context && !connection->UseTls(*server->tls_context)) return;  // closed with it
  server->AddWaiting(connection.get());
  connection->Start();
  // From here the connection owns itself and releases itself when its exchange ends.
  connection.release();
}

bool CListenSocket::MakeRoom() { return server->CloseLongestWaiting() || server->CloseStalled(); }

bool CListenSocket::CanMakeRoom() const {
  return server->LongestWaitingIdle() != nullptr || server->LongestStalled() != nullptr;
}
