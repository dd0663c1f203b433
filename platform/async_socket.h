// CAsyncSocket: a non-blocking TCP socket whose readiness arrives as virtual notifications
// through the message loop of the thread that created (or accepted) it.
//
// Contract the server relies on:
//  - masks FD_READ 1, FD_WRITE 2, FD_ACCEPT 8, FD_CLOSE 32; AsyncSelect replaces the mask and
//    touches the kernel only when the events it implies change (and only at the end of the
//    loop's round, so a mask set and dropped within one round costs nothing); a mask without
//    FD_WRITE forgets that sends blocked, so the next FD_WRITE asked for (the answer to a
//    connection's next request) is tried at once again;
//  - OnReceive: data waiting or an error pending. OnClose while reading: the peer's end of
//    stream, once the data before it has been read, or a reset. Every Receive that meets the
//    end (the first read of a socket just accepted included) is followed by OnClose in the
//    same round, and a hang-up or error reported by the kernel always ends in OnClose, so no
//    descriptor stays registered with nothing left to deliver;
//  - while only FD_WRITE|FD_CLOSE is asked for, a peer that merely half-closed does not end
//    the exchange; a reset does (its send fails, OnClose follows);
//  - asking for FD_WRITE on a socket that has not been seen to block (nor told to
//    WaitForWritable) delivers OnSend in the same round, without waiting for epoll, or in
//    the next round when the socket had its OnSend in this one: a sender that never blocks
//    has one turn per round, as every other socket has;
//  - the first FD_READ asked for on a socket just accepted delivers one OnReceive in the same
//    round, before epoll has been asked and before the next accept: a client's request usually
//    arrives with the connection. Receive then fails with EWOULDBLOCK when nothing has arrived;
//  - after a successful Accept inside OnAccept, OnAccept is delivered again in the same round
//    (a bounded number of times) so that a burst of connections is taken in one wake-up;
//  - a listening socket keeps kDescriptorReserve spare descriptors (platform/descriptor_reserve.h)
//    and Accept takes a connection only while all of them are held, so that connections
//    already taken can still open the files they ask for;
//  - Accept failing for lack of descriptors (EMFILE, ENFILE, or the spares not all held) with a
//    client waiting asks the owner to MakeRoom and, when it did, takes the client in the place
//    freed. Otherwise accept notifications pause until one of this loop's sockets closes, or
//    after a short retry interval, so nothing spins; they go on while CanMakeRoom holds, since
//    each of them then takes a client;
//  - Send uses MSG_NOSIGNAL, and SendFile holds SIGPIPE back: a vanished peer never raises it;
//  - an object may delete itself inside any of its notifications; the loop never touches it
//    afterwards and delivers nothing more of that round to it;
//  - when the loop ends (its thread or the process does), a socket that asked for FD_CLOSE
//    gets OnClose as if its peer had gone; any other loses its descriptor, and its object may
//    still be destroyed later;
//  - a socket that speaks TLS (UseTls) keeps every rule above for the bytes of its session:
//    Receive, Send and SendFile carry plain text, a handshake in progress is a Receive that
//    would block (it may wait for the socket to be writable, and OnReceive then comes when it
//    is), bytes the session holds beyond a full Receive bring OnReceive again in the same
//    round, and Close and CloseGracefully send the session's close_notify ahead of the FIN.
// Objects must be created, used and destroyed on one thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/export.h"

namespace platform {
class MessageLoop;
class LingeringSocket;
struct SocketAddress;
class TlsContext;
class Transport;
}

// Spare descriptors a listening socket keeps for the connections it has taken.
constexpr int kDescriptorReserve = 16;

class WYR_PLATFORM_API CAsyncSocket {
 public:
  enum : long {
    FD_READ = 1,
    FD_WRITE = 2,
    FD_ACCEPT = 8,
    FD_CLOSE = 32,
  };
  enum { receives = 0, sends = 1, both = 2 };  // ShutDown directions

  CAsyncSocket();
  virtual ~CAsyncSocket();  // closes the socket when it is still open
  CAsyncSocket(const CAsyncSocket&) = delete;
  CAsyncSocket& operator=(const CAsyncSocket&) = delete;

  // Makes a stream socket bound to every local address on `port` (0: any free port) and
  // selects `event_mask`: one IPv6 socket that takes IPv4 clients too, or an IPv4 socket
  // where the system has no IPv6. False on failure, with the error kept for GetLastError().
  bool Create(unsigned port, int type = SOCK_STREAM, long event_mask = FD_ACCEPT);
  // The same bound to `address` alone (its port; 0: any free one). An IPv6 address takes IPv6
  // clients only, even "::": the IPv4 ones are for a socket bound to an IPv4 address.
  bool Create(const platform::SocketAddress& address, int type = SOCK_STREAM, long event_mask = FD_ACCEPT);
  bool Listen(int backlog);

  // Accepts one pending connection into `connected`, which must not hold a socket yet.
  // The new socket is attached to the calling thread's loop with an empty mask.
  bool Accept(CAsyncSocket& connected);

  bool AsyncSelect(long event_mask);

  // A socket Accept filled speaks TLS from now on, as the server's side of `context` (which
  // may go before the socket: the socket keeps a reference of its own). Call before the
  // first Receive. A peer whose first byte does not start a TLS handshake is let through
  // plain instead, and PlainOnTlsPort() then says so. False, and nothing changed, when the
  // socket holds no descriptor or the platform has no TLS.
  bool UseTls(const platform::TlsContext& context);
  // The peer of a TLS socket sent plain bytes (a request for http:// on the HTTPS port).
  bool PlainOnTlsPort() const;
  // Whether SendFile can send now: always without TLS, and with it only where the kernel
  // encrypts (after the handshake); otherwise a file's bytes go through Send.
  bool CanSendFile() const;

  // Bytes read, 0 when the peer has ended its stream, -1 on error (EWOULDBLOCK: nothing yet).
  int Receive(void* buffer, int length);
  // Bytes taken (possibly fewer than asked) or -1 (EWOULDBLOCK: retry at the next OnSend).
  // `more` tells the kernel that further bytes follow at once (MSG_MORE).
  int Send(const void* buffer, int length, bool more = false);
  // Sends up to `count` bytes of the open file `file_fd` from *offset, advancing it.
  // Bytes taken or -1 as for Send.
  int64_t SendFile(int file_fd, int64_t* offset, int64_t count);

  // From now on OnSend comes only when epoll reports the socket writable, as after a send
  // that would have blocked: at most once per round of the loop, after the sockets that were
  // ready before it. For a sender that makes its bytes as it goes (a listing page), so that
  // every other socket has its turn between two of its pieces.
  void WaitForWritable();

  // Holds back segments shorter than the largest one until more bytes fill them or the
  // sending side is shut down or closed (TCP_CORK); what follows is then sent as full
  // segments and the FIN can share the last one. Asked once, kept until SendPartialSegments.
  bool HoldPartialSegments();
  // Lifts HoldPartialSegments: what it holds goes out now, and later sends go as they come.
  // For a connection that goes on after an answer: no FIN follows to push its last segment.
  bool SendPartialSegments();
  // Keeps at most `bytes` queued in the kernel beyond what is already on the wire
  // (TCP_NOTSENT_LOWAT): the socket reports writable, and Send/SendFile take more, only
  // below that. 0 lifts the limit. No system call when the limit is unchanged.
  bool LimitUnsentBytes(int bytes);

  // Bytes that have arrived and not been read yet (FIONREAD); 0 when none or unknown.
  int QueuedInput() const;

  // TCP keepalive: after `idle_s` seconds with nothing received, probes every `interval_s`
  // seconds, and the connection fails after `probes` unanswered ones. Set on a listening
  // socket, it holds for every connection accepted from it, at no cost per connection.
  bool KeepAlive(int idle_s, int interval_s, int probes);

  bool ShutDown(int how = sends);
  void Close();

  // Ends the exchange without a reset: shuts down sending, then reads and drops up to
  // `discard_limit` bytes the peer still sends, until it closes or `max_ms` has passed, and
  // only then closes the descriptor. The object gives up its descriptor at once (it may be
  // destroyed right after); the loop finishes the close on its own.
  void CloseGracefully(uint64_t discard_limit, int max_ms);

  int Handle() const { return fd_; }
  // The local port the socket is bound to, or 0.
  unsigned LocalPort() const;
  // The local address and port the socket is bound to; false when it has none.
  bool LocalAddress(platform::SocketAddress& address) const;
  // The peer's address as text and its port; an IPv4 peer of an IPv6 socket is given as its
  // plain IPv4 address ("192.0.2.7", not "::ffff:192.0.2.7"). False when there is none.
  // A socket that Accept filled answers from what accept returned, without a system call.
  bool GetPeerName(std::string& address, unsigned& port) const;
  // The peer's address as 16 bytes, an IPv4 peer as ::ffff:a.b.c.d; false when there is none.
  // From what accept returned, without a system call, as above.
  bool GetPeerAddress(in6_addr& address) const;
  // errno of the last failed call on this thread.
  static int GetLastError();

 protected:
  virtual void OnAccept(int error);
  virtual void OnReceive(int error);
  virtual void OnSend(int error);
  virtual void OnClose(int error);
  // A listening socket's owner, out of descriptors with a client waiting: ends one of its
  // connections to free a descriptor for the client; true when it did.
  virtual bool MakeRoom();
  // Whether MakeRoom would end a connection now.
  virtual bool CanMakeRoom() const;

 private:
  friend class platform::MessageLoop;
  friend class platform::LingeringSocket;

  WYR_PLATFORM_LOCAL uint32_t WantedEvents() const;
  WYR_PLATFORM_LOCAL void TakeDescriptor(int fd);
  WYR_PLATFORM_LOCAL void PauseAccepts();
  WYR_PLATFORM_LOCAL void SawEnd();  // a read met the end of the stream or a hard error
  // A listening socket: a connection is queued for accepting.
  WYR_PLATFORM_LOCAL bool ConnectionWaiting() const;
  // A send stopped short: OnSend from now on when epoll reports the socket writable (or,
  // for a TLS session that must read first, readable).
  WYR_PLATFORM_LOCAL void WaitToSend(bool for_readable);

  union PeerAddress {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
  };
  // What accept returned, or else what the kernel says now (mapped IPv4 made plain); false
  // when there is no peer.
  WYR_PLATFORM_LOCAL bool Peer(PeerAddress& peer) const;

  int fd_ = -1;
  uint32_t generation_ = 0;
  PeerAddress peer_{};          // as accept returned it (mapped IPv4 made plain); or AF_UNSPEC
  long mask_ = 0;
  platform::MessageLoop* loop_ = nullptr;
  bool listening_ = false;
  bool accept_paused_ = false;
  bool last_accept_ok_ = false;
  bool write_blocked_ = false;  // a send met EWOULDBLOCK (or WaitForWritable): EPOLLOUT from now on
  bool end_seen_ = false;       // Receive returned 0 or a hard error
  bool close_delivered_ = false;
  bool read_data_ = false;      // a Receive brought bytes in the notification being delivered
  bool send_pending_ = false;   // an immediate OnSend is queued
  uint32_t send_round_ = 0;     // the loop's round of the last OnSend
  bool corked_ = false;         // HoldPartialSegments is in force
  int unsent_limit_ = 0;        // what LimitUnsentBytes set; 0: none
  bool fresh_ = false;          // accepted, not selected for reading yet
  bool accepted_ = false;       // a connection Accept took (not a listener, not lingering)
  // The TLS session's handshake waits for the socket to be writable before it can read on;
  // its writes wait for it to be readable.
  bool receive_waits_writable_ = false;
  bool send_waits_readable_ = false;
  std::unique_ptr<platform::Transport> transport_;  // null: the bytes go as they are
};
