// CAsyncSocket over non-blocking BSD sockets and the thread's MessageLoop, and the loop-owned
// socket that finishes a graceful close after its owner has gone.
#include "platform/async_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/descriptor_reserve.h"
#include "platform/message_loop.h"
#include "platform/pipe_signal.h"
#include "platform/socket_address.h"
#include "platform/tls.h"
#include "platform/transport.h"

namespace {

thread_local int t_last_error = 0;

// Keeps errno of the call that failed for GetLastError(); false, for the bool operations.
bool Fail() {
  t_last_error = errno;
  return false;
}

// An IPv4 peer of an IPv6 socket arrives as ::ffff:a.b.c.d; it is kept as the IPv4 address
// it is, so that it reads the same whichever family the listening socket has.
void MakePlain(sockaddr_in6& address) {
  if (address.sin6_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&address.sin6_addr)) return;
  sockaddr_in plain{};
  plain.sin_family = AF_INET;
  plain.sin_port = address.sin6_port;
  memcpy(&plain.sin_addr, &address.sin6_addr.s6_addr[12], sizeof plain.sin_addr);
  address = sockaddr_in6{};
  memcpy(&address, &plain, sizeof plain);
}

// An IPv6 socket that takes IPv4 clients as well; -1 with errno set when the system has no
// IPv6 or refuses the dual mode.
int DualStackSocket(int type) {
  int fd = socket(AF_INET6, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Off whatever net.ipv6.bindv6only says: an IPv6-only socket would refuse IPv4 clients.
  int off = 0;
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

namespace platform {

// Owns a descriptor whose exchange is over: sending is shut down, and what the peer still
// sends is read and dropped until it closes, the byte budget is spent or the deadline passes.
// Closing earlier, with unread input queued, would make the kernel answer with a reset and
// the peer could lose the response it has not read yet.
class LingeringSocket final : public CAsyncSocket {
 public:
  explicit LingeringSocket(uint64_t budget) : budget_(budget) {}

  void Start(int fd, int max_ms) {
    Adopt(fd);
    platform::MessageLoop& loop = platform::MessageLoop::Current();
    timer_ = loop.AddTimer(max_ms, [this] {
      timer_ = 0;
      Finish();
    });
    AsyncSelect(FD_READ | FD_CLOSE);
  }

 private:
  void Adopt(int fd) { TakeDescriptor(fd); }

  void OnReceive(int) override {
    char scratch[16384];
    // Bounded per notification so one fast sender cannot hold the loop.
    for (int round = 0; round < 64; ++round) {
      int want = static_cast<int>(std::min<uint64_t>(sizeof scratch, budget_));
      int n = Receive(scratch, want);
      if (n > 0) {
        budget_ -= static_cast<uint64_t>(n);
        if (budget_ == 0) return Finish();
        continue;
      }
      if (n < 0 && GetLastError() == EWOULDBLOCK) return;
      return Finish();  // end of stream or a hard error
    }
  }

  void OnClose(int) override { Finish(); }

  void Finish() {
    if (timer_ != 0) platform::MessageLoop::Current().CancelTimer(timer_);
    timer_ = 0;
    delete this;
  }

  uint64_t budget_;
  platform::MessageLoop::TimerId timer_ = 0;
};

}  // namespace platform

CAsyncSocket::CAsyncSocket() = default;

CAsyncSocket::~CAsyncSocket() { Close(); }

int CAsyncSocket::GetLastError() { return t_last_error; }

void CAsyncSocket::TakeDescriptor(int fd) {
  loop_ = &platform::MessageLoop::Current();
  fd_ = fd;
  generation_ = loop_->Attach(this, fd);
  mask_ = 0;
  listening_ = accept_paused_ = last_accept_ok_ = false;
  write_blocked_ = end_seen_ = close_delivered_ = send_pending_ = fresh_ = corked_ = false;
  accepted_ = receive_waits_writable_ = send_waits_readable_ = false;
  unsent_limit_ = 0;
  peer_ = PeerAddress{};
  transport_.reset();
}

bool CAsyncSocket::Create(unsigned port, int type, long event_mask) {
  if (fd_ >= 0 || port > 65535) {
    t_last_error = EINVAL;
    return false;
  }
  if (!platform::MessageLoop::Current().Ok()) {
    t_last_error = ENOMEM;
    return false;
  }
  int fd = DualStackSocket(type);
  const bool dual = fd >= 0;
  if (!dual) fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail();
  // Our side closes first, so restarts meet our own TIME_WAIT entries; a socket that really
  // listens on the port still makes bind fail with EADDRINUSE.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  PeerAddress addr{};
  socklen_t length = 0;
  if (dual) {
    addr.v6.sin6_family = AF_INET6;
    addr.v6.sin6_addr = in6addr_any;
    addr.v6.sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof addr.v6;
  } else {
    addr.v4.sin_family = AF_INET;
    addr.v4.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.v4.sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof addr.v4;
  }
  if (bind(fd, &addr.any, length) != 0) {
    Fail();
    close(fd);
    return false;
  }
  TakeDescriptor(fd);
  return AsyncSelect(event_mask);
}

bool CAsyncSocket::Create(const platform::SocketAddress& address, int type, long event_mask) {
  const int family = address.family();
  if (fd_ >= 0 || (family != AF_INET && family != AF_INET6)) {
    t_last_error = EINVAL;
    return false;
  }
  if (!platform::MessageLoop::Current().Ok()) {
    t_last_error = ENOMEM;
    return false;
  }
  int fd = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail();
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Whatever net.ipv6.bindv6only says: an address given is that address, and 0.0.0.0 beside
  // :: must not find the port taken by the IPv6 socket.
  if (family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
    Fail();
    close(fd);
    return false;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    Fail();
    close(fd);
    return false;
  }
  TakeDescriptor(fd);
  return AsyncSelect(event_mask);
}

bool CAsyncSocket::Listen(int backlog) {
  if (fd_ < 0) {
    t_last_error = EBADF;
    return false;
  }
  if (listen(fd_, backlog) != 0) return Fail();
  if (!listening_) ++loop_->listening_sockets_;
  listening_ = true;
  platform::KeepSpareDescriptors(kDescriptorReserve);
  loop_->MarkDirty(fd_);
  return true;
}

bool CAsyncSocket::Accept(CAsyncSocket& connected) {
  last_accept_ok_ = false;
  if (fd_ < 0 || connected.fd_ >= 0) {
    t_last_error = EINVAL;
    return false;
  }
  // Each connection the owner ends to make room frees one descriptor; the spares come first.
  for (int room_made = 0;; ++room_made) {
    int fd = -1;
    sockaddr_in6 peer{};
    socklen_t peer_length = sizeof peer;
    if (platform::KeepSpareDescriptors(kDescriptorReserve)) {
      fd = accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } else {
      errno = EMFILE;
    }
    if (fd >= 0) {
      connected.TakeDescriptor(fd);
      MakePlain(peer);
      memcpy(&connected.peer_, &peer, sizeof peer);
      connected.accepted_ = true;
      connected.fresh_ = true;
      last_accept_ok_ = true;
      return true;
    }
    Fail();
    if (t_last_error != EMFILE && t_last_error != ENFILE) return false;
    if (room_made > kDescriptorReserve) {
      // The room made went elsewhere (the whole system is out of descriptors): ending more
      // of the owner's connections at every wake-up would take nobody in.
      PauseAccepts();
      return false;
    }
    if (!ConnectionWaiting() || !MakeRoom()) break;
  }
  // While the owner could still make room, a client that comes later is taken at once in
  // the place of one it ends; otherwise wait for a descriptor to come free.
  if (!CanMakeRoom()) PauseAccepts();
  return false;
}

bool CAsyncSocket::ConnectionWaiting() const {
  pollfd waiting{fd_, POLLIN, 0};
  return poll(&waiting, 1, 0) > 0 && (waiting.revents & POLLIN) != 0;
}

bool CAsyncSocket::MakeRoom() { return false; }
bool CAsyncSocket::CanMakeRoom() const { return false; }

void CAsyncSocket::PauseAccepts() {
  if (accept_paused_) return;
  accept_paused_ = true;
  loop_->PauseAccepting(this);
}

uint32_t CAsyncSocket::WantedEvents() const {
  if (fd_ < 0 || close_delivered_) return 0;
  uint32_t events = 0;
  if (listening_) {
    if ((mask_ & FD_ACCEPT) && !accept_paused_) events |= EPOLLIN;
    return events;
  }
  if ((mask_ & FD_READ) && !end_seen_) events |= receive_waits_writable_ ? EPOLLOUT : EPOLLIN;
  if ((mask_ & FD_WRITE) && write_blocked_) events |= send_waits_readable_ ? EPOLLIN : EPOLLOUT;
  return events;
}

bool CAsyncSocket::AsyncSelect(long event_mask) {
  if (fd_ < 0) {
    t_last_error = ENOTSOCK;
    return false;
  }
  if (event_mask != mask_) {
    uint32_t before = WantedEvents();
    bool close_before = (mask_ & FD_CLOSE) != 0;
    mask_ = event_mask;
    if (!(mask_ & FD_WRITE)) write_blocked_ = false;
    if (WantedEvents() != before || close_before != ((mask_ & FD_CLOSE) != 0)) loop_->MarkDirty(fd_);
  } else if (!(mask_ & FD_WRITE) || write_blocked_) {
    return true;  // unchanged, and nothing owed without epoll
  }
  if (fresh_ && (mask_ & FD_READ)) {
    fresh_ = false;
    loop_->QueueNotification(fd_, platform::MessageLoop::kPendingReceive);
  }
  if ((mask_ & FD_WRITE) && !write_blocked_ && !send_pending_) {
    // Never seen to block: the socket is writable now; deliver OnSend in this round.
    send_pending_ = true;
    loop_->QueueNotification(fd_, platform::MessageLoop::kPendingSend);
  }
  return true;
}

int CAsyncSocket::Receive(void* buffer, int length) {
  if (fd_ < 0) {
    t_last_error = ENOTCONN;
    return -1;
  }
  const size_t want = static_cast<size_t>(length < 0 ? 0 : length);
  ssize_t n = 0;
  if (transport_) {
    platform::TransportWait wait = platform::TransportWait::kNone;
    n = transport_->Receive(fd_, buffer, want, wait);
    const bool waits_writable = wait == platform::TransportWait::kWritable;
    if (waits_writable != receive_waits_writable_) {
      receive_waits_writable_ = waits_writable;
      loop_->MarkDirty(fd_);
    }
    // What the session read ahead of a full area arrives with no readiness of the socket.
    if (n > 0 && static_cast<size_t>(n) == want && transport_->HoldsInput()) {
      loop_->QueueNotification(fd_, platform::MessageLoop::kPendingReceive);
    }
  } else {
    n = recv(fd_, buffer, want, 0);
  }
  if (n > 0) {
    read_data_ = true;
    return static_cast<int>(n);
  }
  if (n == 0) {
    if (length > 0) SawEnd();
    return 0;
  }
  Fail();
  if (t_last_error != EWOULDBLOCK && t_last_error != EINTR) SawEnd();
  return -1;
}

void CAsyncSocket::SawEnd() {
  if (end_seen_) return;
  end_seen_ = true;
  // Whichever read saw it, the close notification follows in this round, and the
  // descriptor stops asking for input that will never come.
  loop_->MarkDirty(fd_);
  loop_->QueueNotification(fd_, platform::MessageLoop::kPendingClose);
}

int CAsyncSocket::Send(const void* buffer, int length, bool more) {
  if (fd_ < 0) {
    t_last_error = ENOTCONN;
    return -1;
  }
  const size_t want = static_cast<size_t>(length < 0 ? 0 : length);
  platform::TransportWait wait = platform::TransportWait::kNone;
  ssize_t n = 0;
  if (transport_) {
    n = transport_->Send(fd_, buffer, want, more, wait);
  } else {
    n = send(fd_, buffer, want, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
  }
  if (n >= 0) {
    if (wait != platform::TransportWait::kNone) {
      WaitToSend(wait == platform::TransportWait::kReadable);
    } else if (send_waits_readable_) {
      send_waits_readable_ = false;
      loop_->MarkDirty(fd_);
    }
    return static_cast<int>(n);
  }
  Fail();
  if (t_last_error == EWOULDBLOCK) WaitToSend(wait == platform::TransportWait::kReadable);
  return -1;
}

void CAsyncSocket::WaitToSend(bool for_readable) {
  if (write_blocked_ && send_waits_readable_ == for_readable) return;
  write_blocked_ = true;
  send_waits_readable_ = for_readable;
  loop_->MarkDirty(fd_);
}

int64_t CAsyncSocket::SendFile(int file_fd, int64_t* offset, int64_t count) {
  if (fd_ < 0) {
    t_last_error = ENOTCONN;
    return -1;
  }
  off_t off = static_cast<off_t>(*offset);
  ssize_t n = 0;
  platform::TransportWait wait = platform::TransportWait::kNone;
  if (transport_ && !transport_->PlainOnTlsPort()) {
    n = transport_->SendFile(fd_, file_fd, off, static_cast<size_t>(count), wait);
  } else {
    // sendfile has no MSG_NOSIGNAL: to a peer that has gone it raises SIGPIPE, which ends a
    // host that does not ignore it.
    platform::PipeSignalHeld pipe_signal;
    n = sendfile(fd_, file_fd, &off, static_cast<size_t>(count));
    // Also after a short count: the part that failed may have raised it.
    if (n < count) pipe_signal.MayHaveRaised();
  }
  if (n >= 0) {
    *offset = off;
    return n;
  }
  Fail();
  if (t_last_error == EWOULDBLOCK) WaitToSend(wait == platform::TransportWait::kReadable);
  return -1;
}

bool CAsyncSocket::UseTls(const platform::TlsContext& context) {
  if (fd_ < 0 || transport_) {
    t_last_error = EINVAL;
    return false;
  }
  transport_ = platform::NewTlsTransport(context);
  if (!transport_) {
    t_last_error = EOPNOTSUPP;
    return false;
  }
  return true;
}

bool CAsyncSocket::PlainOnTlsPort() const { return transport_ && transport_->PlainOnTlsPort(); }

bool CAsyncSocket::CanSendFile() const { return !transport_ || transport_->PlainOnTlsPort() || transport_->CanSendFile(); }

void CAsyncSocket::WaitForWritable() {
  if (fd_ < 0 || write_blocked_) return;
  write_blocked_ = true;
  loop_->MarkDirty(fd_);
}

bool CAsyncSocket::HoldPartialSegments() {
  if (fd_ < 0) {
    t_last_error = ENOTCONN;
    return false;
  }
  if (corked_) return true;
  int on = 1;
  if (setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on) != 0) return Fail();
  corked_ = true;
  return true;
}

bool CAsyncSocket::SendPartialSegments() {
  if (fd_ < 0) {
    t_last_error = ENOTCONN;
    return false;
  }
  if (!corked_) return true;
  int off = 0;
  if (setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &off, sizeof off) != 0) return Fail();
  corked_ = false;
  return true;
}

bool CAsyncSocket::LimitUnsentBytes(int bytes) {
  if (fd_ < 0) {
    t_last_error = ENOTCONN;
    return false;
  }
  if (bytes < 0) bytes = 0;
  if (bytes == unsent_limit_) return true;
  // 0 hands the socket back to the system's default, which sets no limit.
  if (setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) != 0) return Fail();
  unsent_limit_ = bytes;
  return true;
}

int CAsyncSocket::QueuedInput() const {
  int queued = 0;
  if (fd_ < 0 || ioctl(fd_, FIONREAD, &queued) != 0) queued = 0;
  // Bytes a TLS session read ahead are unread too.
  if (transport_ && transport_->HoldsInput()) ++queued;
  return queued;
}

bool CAsyncSocket::KeepAlive(int idle_s, int interval_s, int probes) {
  if (fd_ < 0) {
    t_last_error = ENOTCONN;
    return false;
  }
  int on = 1;
  if (setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) != 0 ||
      setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) != 0 ||
      setsockopt(fd_, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0) {
    return Fail();
  }
  return true;
}

bool CAsyncSocket::ShutDown(int how) {
  if (fd_ < 0) {
    t_last_error = ENOTCONN;
    return false;
  }
  int h = how == receives ? SHUT_RD : how == sends ? SHUT_WR : SHUT_RDWR;
  if (shutdown(fd_, h) != 0) return Fail();
  return true;
}

void CAsyncSocket::Close() {
  if (fd_ < 0) return;
  if (transport_) transport_->Close(fd_);
  transport_.reset();
  int fd = fd_;
  fd_ = -1;
  mask_ = 0;
  if (listening_) {
    listening_ = false;
    // The spares serve the connections a listening socket takes; none is taken any more.
    if (--loop_->listening_sockets_ == 0) platform::ReleaseSpareDescriptors();
  }
  loop_->Detach(fd);
  close(fd);
}

void CAsyncSocket::CloseGracefully(uint64_t discard_limit, int max_ms) {
  if (fd_ < 0) return;
  int fd = fd_;
  // The session's end goes ahead of the FIN; what the peer still sends is dropped unread.
  if (transport_) transport_->Close(fd);
  transport_.reset();
  shutdown(fd, SHUT_WR);
  // Hand the descriptor over without closing it.
  fd_ = -1;
  mask_ = 0;
  loop_->Detach(fd, discard_limit == 0);
  if (discard_limit == 0) {
    close(fd);
    return;
  }
  auto* lingering = new platform::LingeringSocket(discard_limit);
  lingering->Start(fd, max_ms);
  // Input may already be queued; try it in this round instead of waiting for epoll.
  lingering->loop_->QueueNotification(fd, platform::MessageLoop::kPendingReceive);
}

unsigned CAsyncSocket::LocalPort() const {
  if (fd_ < 0) return 0;
  PeerAddress addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd_, &addr.any, &len) != 0) return 0;
  if (addr.any.sa_family == AF_INET6) return ntohs(addr.v6.sin6_port);
  if (addr.any.sa_family == AF_INET) return ntohs(addr.v4.sin_port);
  return 0;
}

bool CAsyncSocket::LocalAddress(platform::SocketAddress& address) const {
  address = platform::SocketAddress{};
  socklen_t length = sizeof address.storage;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&address.storage), &length) != 0) return false;
  address.length = length;
  return true;
}

bool CAsyncSocket::Peer(PeerAddress& peer) const {
  peer = peer_;
  if (peer.any.sa_family != AF_UNSPEC) return true;
  socklen_t len = sizeof peer;
  if (fd_ < 0 || getpeername(fd_, &peer.any, &len) != 0) return false;
  MakePlain(peer.v6);
  return true;
}

bool CAsyncSocket::GetPeerName(std::string& address, unsigned& port) const {
  PeerAddress peer{};
  if (!Peer(peer)) return false;
  if (peer.any.sa_family == AF_INET) {
    // By hand: inet_ntop goes through sprintf, which costs more than the rest of a log line.
    port = ntohs(peer.v4.sin_port);
    const auto* octet = reinterpret_cast<const uint8_t*>(&peer.v4.sin_addr);
    char text[INET_ADDRSTRLEN];
    char* p = text;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) *p++ = '.';
      const unsigned value = octet[i];
      if (value >= 100) *p++ = static_cast<char>('0' + value / 100);
      if (value >= 10) *p++ = static_cast<char>('0' + value / 10 % 10);
      *p++ = static_cast<char>('0' + value % 10);
    }
    address.assign(text, static_cast<size_t>(p - text));
    return true;
  }
  if (peer.any.sa_family != AF_INET6) return false;
  port = ntohs(peer.v6.sin6_port);
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, &peer.v6.sin6_addr, text, sizeof text) == nullptr) return false;
  address = text;
  return true;
}

bool CAsyncSocket::GetPeerAddress(in6_addr& address) const {
  PeerAddress peer{};
  if (!Peer(peer)) return false;
  if (peer.any.sa_family == AF_INET6) {
    address = peer.v6.sin6_addr;
    return true;
  }
  if (peer.any.sa_family != AF_INET) return false;
  address = in6_addr{};
  address.s6_addr[10] = address.s6_addr[11] = 0xff;
  memcpy(&address.s6_addr[12], &peer.v4.sin_addr, 4);
  return true;
}

void CAsyncSocket::OnAccept(int) {}
void CAsyncSocket::OnReceive(int) {}
void CAsyncSocket::OnSend(int) {}
void CAsyncSocket::OnClose(int) {}
