// CWyrServer: settings of one run, the host name, and the listening socket.
#include "server/wyr_server.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "http/request_socket.h"
#include "platform/ascii.h"
#include "platform/host_name.h"
#include "server/listen_socket.h"

// Keeps the settings of one run, opens and closes its listening sockets, and picks which
// connection gives way when descriptors run out. Operations that change a setting drop snapshot_,
// so the next Settings() call copies the new values while holders of the old copy keep it.
// CreateListenSocket reads the port and listen_addresses, so both must be in place before it. The
// waiting list and time_limits are two separate sources of candidates for closing: the first for
// connections without a full head, the second for stalled ones.
CWyrServer::CWyrServer(int32_t port_asked, std::string folder, std::string reserved, const ConnectionLimits& limits)
    : reserved_text(std::move(reserved)) {
  shared_folder = std::move(folder);
  port = port_asked;
  SetLimits(limits);
  LookUpHostName();
}

// Defined here, where CListenSocket is a complete type, because the unique_ptr members must be
// able to delete it.
CWyrServer::~CWyrServer() = default;

// Falls back to the computer name in lower case; when both lookups fail, host_name is left as it
// was. It does not drop snapshot_, so it belongs before the first Settings() call.
void CWyrServer::LookUpHostName() {
  std::string name;
  if (platform::GetHostName(name)) {
    host_name = name;
    return;
  }
  if (platform::GetComputerName(name)) host_name = ascii::ToLower(name);
}

std::shared_ptr<const ServerSettings> CWyrServer::Settings() {
  // The cast copies only the ServerSettings base, leaving sockets and connection lists out of the
  // snapshot.
  if (!snapshot_) snapshot_ = std::make_shared<const ServerSettings>(static_cast<const ServerSettings&>(*this));
  return snapshot_;
}

void CWyrServer::UseTls(std::shared_ptr<const platform::TlsContext> context) {
  // Tested before the move below, which leaves `context` null.
  tls = context != nullptr;
  tls_context = std::move(context);
  snapshot_.reset();
}

void CWyrServer::EnableUploads(std::string folder, int32_t option, int32_t enable) {
  upload_folder = std::move(folder);
  upload_option = option;
  upload_enabled = enable;
  snapshot_.reset();
}

void CWyrServer::SetGate(std::shared_ptr<AccessGate> access) {
  gate = std::move(access);
  snapshot_.reset();
}

// Harmless when nothing is open. It leaves listen_socket null, which ListenOn relies on to put the
// first new socket there and later ones in more_listen_sockets.
void CWyrServer::CloseListenSockets() {
  if (listen_socket) {
    listen_socket->Close();
    listen_socket.reset();
  }
  for (std::unique_ptr<CListenSocket>& socket : more_listen_sockets) socket->Close();
  more_listen_sockets.clear();
}

bool CWyrServer::ListenOn(const platform::SocketAddress& address) {
  auto socket = std::make_unique<CListenSocket>(this);
  const bool ok = socket->Create(address, SOCK_STREAM, CAsyncSocket::FD_ACCEPT) && socket->Listen(kListenBacklog);
  // Accepted connections inherit it from the listening socket.
  if (ok) socket->KeepAlive(kKeepAliveIdleS, kKeepAliveIntervalS, kKeepAliveProbes);
  if (!ok) {
    // Saved before Close, which may change errno, and then put back for CreateListenSocket to
    // read.
    const int error = CAsyncSocket::GetLastError();
    socket->Close();
    errno = error;
    return false;
  }
  (listen_socket ? more_listen_sockets.emplace_back() : listen_socket) = std::move(socket);
  return true;
}

// Can be called again: earlier sockets are closed first. Every failure ends up in `error`, and a
// single exit then closes whatever had already been bound, so it is all or nothing.
ListenResult CWyrServer::CreateListenSocket() {
  CloseListenSockets();
  int error = 0;
  // Checked while still signed; cast to unsigned, a negative port would become a huge one.
  if (port < 0 || port > 65535) {
    error = EINVAL;
  } else if (listen_addresses.empty()) {
    listen_socket = std::make_unique<CListenSocket>(this);
    bool ok = listen_socket->Create(static_cast<unsigned>(port), SOCK_STREAM, CAsyncSocket::FD_ACCEPT);
    if (ok) ok = listen_socket->Listen(kListenBacklog);
    // Accepted connections inherit it from the listening socket.
    if (ok) listen_socket->KeepAlive(kKeepAliveIdleS, kKeepAliveIntervalS, kKeepAliveProbes);
    if (!ok) error = CAsyncSocket::GetLastError();
  } else {
    // Port 0 takes the first free port the system gives, and every further address the same.
    unsigned bound_port = static_cast<unsigned>(port);
    for (const ListenAddress& given : listen_addresses) {
      bool any = false;
      // Stands as the error when an entry has no socket addresses to try.
      int given_error = EADDRNOTAVAIL;
      for (platform::SocketAddress address : given.addresses) {
        address.SetPort(bound_port);
        if (ListenOn(address)) {
          any = true;
          // bound_port is 0 only until the first success, so listen_socket is the socket just
          // made. If it got 40001, the remaining addresses are tried on 40001 too.
          if (bound_port == 0) bound_port = listen_socket->LocalPort();
        } else {
          given_error = errno;
          // The port taken on one address is taken for the whole server.
          if (given_error == EADDRINUSE) break;
        }
      }
      // A port in use fails the whole start even if another address of this entry was bound. Other
      // errors are forgiven once one address succeeded: a name whose IPv6 address fails but whose
      // IPv4 address binds still counts.
      if (!any || given_error == EADDRINUSE) {
        error = given_error;
        break;
      }
    }
  }
  if (error != 0) {
    CloseListenSockets();
    return error == EADDRINUSE ? ListenResult::kPortInUse : ListenResult::kFailed;
  }
  // Port 0 asks the system for a free port; from now on the one it gave is ours.
  if (port == 0) {
    port = static_cast<int32_t>(listen_socket->LocalPort());
    // A snapshot taken before this still says port 0.
    snapshot_.reset();
  }
  return ListenResult::kListening;
}

// Asks the sockets themselves, so a port chosen by the system shows up here; a socket whose
// address cannot be read is left out.
std::vector<platform::SocketAddress> CWyrServer::BoundAddresses() const {
  std::vector<platform::SocketAddress> bound;
  const auto add = [&](const CListenSocket& socket) {
    platform::SocketAddress address;
    if (socket.LocalAddress(address)) bound.push_back(address);
  };
  if (listen_socket) add(*listen_socket);
  for (const std::unique_ptr<CListenSocket>& socket : more_listen_sockets) add(*socket);
  return bound;
}

// Appends at the tail, which keeps the list in order of arrival. The links live in the connection
// and the list does not own it, so it must be removed before it is destroyed.
void CWyrServer::AddWaiting(CRequestSocket* connection) {
  if (connection->waiting_) return;
  connection->waiting_ = true;
  connection->waiting_prev_ = waiting_last;
  connection->waiting_next_ = nullptr;
  (waiting_last != nullptr ? waiting_last->waiting_next_ : waiting_first) = connection;
  waiting_last = connection;
}

// Each neighbour, or the list's end where there is none, is joined to the other side. Removing B
// from A, B, C links A and C; removing A makes B waiting_first with no predecessor.
void CWyrServer::RemoveWaiting(CRequestSocket* connection) {
  if (!connection->waiting_) return;
  connection->waiting_ = false;
  (connection->waiting_prev_ != nullptr ? connection->waiting_prev_->waiting_next_ : waiting_first) =
      connection->waiting_next_;
  (connection->waiting_next_ != nullptr ? connection->waiting_next_->waiting_prev_ : waiting_last) =
      connection->waiting_prev_;
  connection->waiting_prev_ = connection->waiting_next_ = nullptr;
}

CRequestSocket* CWyrServer::LongestWaitingIdle() const {
  int looked_at = 0;
  for (CRequestSocket* c = waiting_first; c != nullptr && looked_at < kRoomCandidates; c = c->waiting_next_) {
    if (c->QueuedInput() == 0) return c;
    // Counts the connections passed over, so one call looks at no more than kRoomCandidates of
    // them.
    ++looked_at;
  }
  return nullptr;
}

bool CWyrServer::CloseLongestWaiting() {
  CRequestSocket* connection = LongestWaitingIdle();
  if (connection == nullptr) return false;
  // Unlinked before the release, so that the list never points to a connection that is gone.
  RemoveWaiting(connection);
  ++closed_for_room;
  // Its descriptor is needed now, so no draining: a client that never finished its head has
  // no answer to lose.
  connection->Close();
  connection->Release();
  return true;
}

CRequestSocket* CWyrServer::LongestStalled() const {
  // At a time of 50000 ms this is 49000: last progress at 49000 or earlier counts as stalled, at
  // 49001 not.
  const int64_t stalled_since = TimeLimits::Now() - kStalledMs;
  // Each list is in order of last progress. A body whose next bytes have arrived and are
  // about to be read is making progress already.
  TimeLimited* body = nullptr;
  int looked_at = 0;
  // The order lets the loop stop at the first connection that is not stalled, since those after it
  // progressed no earlier.
  for (TimeLimited* c = time_limits.First(Deadline::kBody);
       c != nullptr && c->progress_ms() <= stalled_since && looked_at < kRoomCandidates; c = TimeLimits::Next(*c)) {
    if (static_cast<CRequestSocket*>(c)->QueuedInput() == 0) {
      body = c;
      break;
    }
    ++looked_at;
  }
  TimeLimited* send = time_limits.First(Deadline::kSend);
  // Only the head of this list matters: if it has not stalled, none behind it has.
  if (send != nullptr && send->progress_ms() > stalled_since) send = nullptr;
  // The earlier progress wins, and on a tie the connection receiving a body is chosen. With
  // neither, the result is null.
  if (body == nullptr || (send != nullptr && send->progress_ms() < body->progress_ms())) body = send;
  return static_cast<CRequestSocket*>(body);
}

// The listening socket turns to this only after CloseLongestWaiting found nothing to close; true
// means that a connection was cut off.
bool CWyrServer::CloseStalled() {
  CRequestSocket* connection = LongestStalled();
  if (connection == nullptr) return false;
  ++closed_for_room;
  connection->CutOff();
  return true;
}
