// CWyrServer: the settings of one server run and its listening socket. The module keeps the
// current one in g_server; every connection it accepted holds a share of it, so an object
// replaced by a new start lives until its last connection ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/wyr_api.h"
#include "http/request_socket.h"
#include "response/server_settings.h"

class CListenSocket;

// Pending connections the kernel queues for us before we accept them. Large enough that a
// burst of clients is not dropped to SYN retries.
constexpr int kListenBacklog = 1024;

class CWyrServer : public std::enable_shared_from_this<CWyrServer>, public ConnectionHost {
 public:
  // Copies the port and the texts (up to their NUL) and looks up the host name.
  explicit CWyrServer(const wyr_server_params& params);
  virtual ~CWyrServer();

  void LookUpHostName();
  // The settings below as one snapshot, made again only when one of them has changed since
  // the last call. Connections keep the one they took for as long as they answer.
  std::shared_ptr<const ServerSettings> Settings() override;
  // Makes, binds and listens; WYR_OK, WYR_ERR_PORT_IN_USE or WYR_ERR_LISTEN.
  WYR_ERR CreateListenSocket();

  std::string shared_folder;
  std::string host_name;
  std::string upload_folder;
  std::string reserved_text;
  int32_t port = 0;
  int32_t show_icons = 1;
  int32_t allow_listing = 1;
  int32_t upload_enabled = 0;
  int32_t upload_option = 0;
  std::unique_ptr<CListenSocket> listen_socket;

  // Connections this server accepted that have not completed their head, longest waiting
  // first (linked through the connections). When descriptors run out, the first one with
  // nothing unread is closed to make room for a new client; a connection answering or
  // receiving a body is never closed for this.
  void AddWaiting(CRequestSocket* connection);
  void RemoveWaiting(CRequestSocket* connection) override;  // no-op when it is not listed
  // The longest-waiting connection whose socket holds no unread input, among the first
  // kRoomCandidates; null when there is none. One with bytes queued is about to be read and
  // may hold its whole request: closed, its client would get nothing back.
  CRequestSocket* LongestWaitingIdle() const;
  static constexpr int kRoomCandidates = 64;
  // Closes LongestWaitingIdle(); false when there is none.
  bool CloseLongestWaiting();
  CRequestSocket* waiting_first = nullptr;
  CRequestSocket* waiting_last = nullptr;
  uint64_t closed_for_room = 0;  // connections CloseLongestWaiting closed

 private:
  std::shared_ptr<const ServerSettings> settings_;
};
