// Transport: the seam under CAsyncSocket's Receive, Send and SendFile through which a
// connected socket's bytes travel when they do not go to the kernel as they are. A socket
// without one (every socket but those accepted on a TLS port) calls recv, send and sendfile
// itself; a TLS transport (platform/tls.cpp) encrypts, and may need the socket writable to go
// on reading during a handshake, or readable to go on writing. Internal to the platform
// library; one transport belongs to one socket and is used on its loop's thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

// The readiness a transport waits for when it stopped short (EWOULDBLOCK, or fewer bytes
// than asked): kNone when it did not.
enum class TransportWait : uint8_t { kNone, kReadable, kWritable };

class Transport {
 public:
  virtual ~Transport() = default;

  // As recv(2) on `fd`: bytes, 0 at the peer's end of stream, or -1 with errno set
  // (EWOULDBLOCK: try again once the socket is as `wait` says). `wait` comes in as kNone.
  virtual ssize_t Receive(int fd, void* buffer, size_t length, TransportWait& wait) = 0;
  // As send(2): bytes taken (possibly fewer than asked; `wait` then says what lets the rest
  // go) or -1 with errno. After EWOULDBLOCK or a short count, the next call must start with
  // the bytes that were not taken. `more`: further bytes follow at once (MSG_MORE).
  virtual ssize_t Send(int fd, const void* buffer, size_t length, bool more, TransportWait& wait) = 0;
  // Whether SendFile works now (TLS: only once the kernel encrypts for us).
  virtual bool CanSendFile() const = 0;
  // As sendfile(2) from `offset` on, advancing it; -1 with EOPNOTSUPP when !CanSendFile().
  virtual ssize_t SendFile(int fd, int file_fd, off_t& offset, size_t count, TransportWait& wait) = 0;
  // Input read from the socket and not handed out yet, which a Receive can hand out with
  // the socket not readable.
  virtual bool HoldsInput() const = 0;
  // The peer's first byte was not the start of a TLS handshake: from then on the bytes
  // travel plain, so that the peer can be told to use TLS.
  virtual bool PlainOnTlsPort() const = 0;
  // The end of the session, before the descriptor is shut down or closed: TLS sends its
  // close_notify when the socket takes it at once.
  virtual void Close(int fd) = 0;
};

class TlsContext;
// The server's side of TLS through `context`, which it keeps a reference of its own to; null
// in a build without TLS.
std::unique_ptr<Transport> NewTlsTransport(const TlsContext& context);

}  // namespace platform
