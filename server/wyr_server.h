// CWyrServer: the settings of one server run and its listening socket. The module keeps the
// current one in g_server; every connection it accepted holds a share of it, so an object
// replaced by a new start lives until its last connection ends.
//
// The settings are one value, the ServerSettings this object is made of: read them here,
// change them only through the operations below, each of which lets the next request take a
// new snapshot of them (requests under way keep the one they took).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/server_settings.h"
#include "http/request_socket.h"
#include "platform/socket_address.h"

class CListenSocket;
struct wyr_server_params;
namespace platform {
class TlsContext;
}  // the host's record (api/wyr_api.h), whose layout only the api reads

// What making the listening socket came to; the api turns it into its result codes.
enum class ListenResult { kListening, kPortInUse, kFailed };

// An address the host asked to listen on, as it was given, and the socket addresses it
// stands for (a host name may stand for several).
struct ListenAddress {
  std::string given;
  std::vector<platform::SocketAddress> addresses;
};

// Pending connections the kernel queues for us before we accept them. Large enough that a
// burst of clients is not dropped to SYN retries.
constexpr int kListenBacklog = 1024;
// TCP keepalive of every connection: a peer that vanished without a word (a phone off the
// network) is found after about a minute of silence, like the time limits find it.
constexpr int kKeepAliveIdleS = 30;
constexpr int kKeepAliveIntervalS = 10;
constexpr int kKeepAliveProbes = 3;
// Out of descriptors with no connection waiting for its head, one receiving a body or being
// answered gives way to a new client only once it has made no progress for this long: one
// that is moving along is not cut off for a newcomer.
constexpr int64_t kStalledMs = 1000;

class CWyrServer : public std::enable_shared_from_this<CWyrServer>, public ConnectionHost, public ServerSettings {
 public:
  // Takes the port and the texts of the host's record (up to their NUL), as the constructor
  // below; defined by the api, which alone reads the record.
  explicit CWyrServer(const wyr_server_params& params);
  // Shares `folder` on `port` (0: one the system chooses) and looks up the host name; its
  // connections keep to `limits`.
  CWyrServer(int32_t port_asked, std::string folder, std::string reserved, const ConnectionLimits& limits = {});
  virtual ~CWyrServer();

  // The settings as one snapshot, made again only after one of them has changed. Exchanges
  // keep the one they took for as long as they answer.
  std::shared_ptr<const ServerSettings> Settings() override;
  // The upload folder (as given) and switch, for the requests from now on.
  void EnableUploads(std::string folder, int32_t option, int32_t enable);
  // Makes, binds and listens: on every address, or on each of listen_addresses; a port of 0
  // becomes the one the system gave. Each address given must take at least one socket (a
  // host name's addresses of a family the system lacks are passed over); otherwise nothing
  // listens.
  ListenResult CreateListenSocket();
  // Closes every listening socket; the connections accepted go on.
  void CloseListenSockets();
  // Where the listening sockets are bound (:: or 0.0.0.0 for every address), in order.
  std::vector<platform::SocketAddress> BoundAddresses() const;
  // The settings' gate for the requests from now on; null: nobody is asked for a password.
  void SetGate(std::shared_ptr<AccessGate> gate);
  // The connections accepted from now on speak TLS through `context` (null: plain HTTP);
  // called before CreateListenSocket.
  void UseTls(std::shared_ptr<const platform::TlsContext> context);

  std::string reserved_text;  // kept, but nothing depends on it
  int32_t upload_option = 0;  // the same
  // Empty: every address, as one dual-stack socket.
  std::vector<ListenAddress> listen_addresses;
  std::unique_ptr<CListenSocket> listen_socket;
  // The sockets of the further addresses of listen_addresses, after listen_socket's.
  std::vector<std::unique_ptr<CListenSocket>> more_listen_sockets;
  // Shared with the module's setting it was started with (and with later servers).
  std::shared_ptr<const platform::TlsContext> tls_context;

  // Connections this server accepted that have not completed their head, longest waiting
  // first (linked through the connections). When descriptors run out, the first one with
  // nothing unread is closed to make room for a new client; only when there is none does a
  // connection answering or receiving a body give way (LongestStalled).
  void AddWaiting(CRequestSocket* connection) override;  // no-op when it is listed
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
  // Of the connections receiving a body or being answered, the one that has gone longest
  // without progress, when that is kStalledMs or more; one whose socket holds unread input
  // is about to make progress and is passed over (among the first kRoomCandidates). Null
  // when there is none.
  CRequestSocket* LongestStalled() const;
  // Closes LongestStalled() (an upload it was receiving leaves nothing); false when none.
  bool CloseStalled();
  uint64_t closed_for_room = 0;  // connections CloseLongestWaiting and CloseStalled closed

 private:
  void LookUpHostName();
  // One more listening socket on `address`; false with the error left for GetLastError().
  bool ListenOn(const platform::SocketAddress& address);

  std::shared_ptr<const ServerSettings> snapshot_;  // null after a change, until asked for
};
