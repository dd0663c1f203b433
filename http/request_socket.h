// CRequestSocket: one accepted TCP connection: the socket driver under the exchange
// (http/exchange.h), a loop of exchanges, one request after the other. It receives into the
// thread's one receive area and hands the bytes to its exchange; once the exchange has its
// answer it sends the head and what the answer's body source gives, paced (a streamed file in
// full segments and within a limit of unsent bytes, a listing batch by batch with every other
// socket's turn between). An answer that keeps the connection (the client asked, and it can
// tell where the answer ends) is followed by the next exchange, which begins with the bytes
// received behind the last request; any other ends the connection without a reset, draining
// what the peer still sends. It keeps to the limits of its server: a deadline for its head,
// its body, its answer and the wait for a next request (http/time_limits.h), and the number
// of answers in progress from its client's address (http/client_table.h).
//
// Ownership: the connection owns itself (the reference count starts at 1; the last Release
// destroys it, also from inside its own notification), its exchange and the body source; it
// shares the server that accepted it, which lives until its last connection ends. Every
// operation runs on the thread of the message loop that delivers the notifications; nothing
// is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "http/client_table.h"
#include "http/exchange.h"
#include "http/time_limits.h"
#include "platform/async_socket.h"
#include "response/body_source.h"
#include "response/response_buffer.h"

class CRequestSocket;

// The limits a server holds its connections to; a host may change them (api/wyr_limits.h).
struct ConnectionLimits {
  int64_t head_ms = kHeadTimeLimitMs;  // no byte of the head for this long: closed
  int64_t body_ms = kBodyTimeLimitMs;  // no byte of the declared body
  int64_t send_ms = kSendTimeLimitMs;  // no byte of the answer taken by the peer
  int64_t idle_ms = kIdleTimeLimitMs;  // a kept connection: no byte of its next request
  int32_t answers_per_address = kAnswersPerAddress;
};

// What a connection needs of the server that accepted it (CWyrServer, which lies above the
// connection and implements this): the settings of the moment for its exchange, the list of
// connections waiting for their head, how many files are being streamed now, and the limits
// with their deadline lists and table of clients.
class ConnectionHost : public SettingsSource {
 public:
  // Puts `connection` at the end of the list of connections waiting for their head (the
  // first to give way when descriptors run out); a no-op when it is on it.
  virtual void AddWaiting(CRequestSocket* connection) = 0;
  // Takes `connection` off the waiting list; a no-op when it is not on it.
  virtual void RemoveWaiting(CRequestSocket* connection) = 0;

  // From now on, for the connections listed already too.
  void SetLimits(const ConnectionLimits& limits);
  const ConnectionLimits& limits() const { return limits_; }

  // Connections sending a file body with sendfile now (see kStreamUnsentLimit).
  int32_t streams_in_progress = 0;
  TimeLimits time_limits;
  ClientTable clients;
  // Connections closed at once because their address had as many answers in progress as
  // the limit allows, and connections closed by a time limit.
  uint64_t closed_over_address_limit = 0;
  uint64_t timed_out = 0;

 protected:
  ~ConnectionHost() = default;

 private:
  ConnectionLimits limits_;
};

// Tuning constants; the bytes on the wire do not depend on them.
// One receive reads at most this much, into an area every connection of the thread shares:
// the exchange takes each receive's bytes before the next receive.
constexpr size_t kReceiveSize = 256 * 1024;
// While several files are streamed at once, each keeps no more than this queued unsent in
// the kernel, which keeps loopback segments in order; a lone stream keeps the deep queue
// (docs/performance.md).
constexpr int kStreamUnsentLimit = 128 * 1024;
// A file whose bytes go through the buffer (TLS without the kernel's) is read this much at a
// time, a few records for each send.
constexpr int64_t kBufferedFilePiece = 64 * 1024;
// After the response: how much of what the peer still sends is read and dropped before the
// descriptor is closed, and for how long at most.
constexpr uint64_t kDrainLimit = 1024 * 1024;
constexpr uint64_t kBodyDrainLimit = 1024ull * 1024 * 1024;
constexpr int kDrainTimeoutMs = 10 * 1000;
// Answers on one connection; the last carries no keep-alive and the connection ends after it,
// so no client holds one for ever.
constexpr int32_t kRequestsPerConnection = 1000;
// A kept connection waiting for its next request keeps a send buffer up to this size for it;
// a larger one (a long upload page) is let go.
constexpr size_t kKeptBufferLimit = 4 * 1024;

class CRequestSocket : public CAsyncSocket, public TimeLimited {
 public:
  // No socket yet (the listening socket accepts into it); `owner` must not be null.
  explicit CRequestSocket(std::shared_ptr<ConnectionHost> owner);
  // Closes the file being sent, ends the exchange (an upload still arriving leaves nothing
  // behind), leaves the waiting list, its deadline list and its count of answers, and reports
  // the exchange to the debug output.
  ~CRequestSocket() override;

  // Destroys the connection when the count reaches 0; returns the new count. Nothing of the
  // object may be touched after the call that destroyed it.
  int Release();

  // The listening socket has accepted into it: reads its head, under the head's time limit.
  void Start();
  // Closes at once, with no answer and no draining, and releases: a time limit passed, its
  // address is over the limit, or its descriptor is needed for a new client.
  void CutOff();

 protected:
  void OnReceive(int error) override;
  void OnSend(int error) override;
  void OnClose(int error) override;
  void OnTimeLimit() override;

 private:
  // The server links and unlinks its waiting list through the connections.
  friend class CWyrServer;

  // Hands `bytes` (a receive's, or those kept behind the last request) to the exchange, made
  // with the first bytes of each request, and starts the answer once it is ready; `taken`
  // says how many were the request's own. False when the connection is gone.
  bool TakeReceived(std::span<const uint8_t> bytes, size_t& taken);
  // Bytes received behind the request being answered: kept for the next request when the
  // answer keeps the connection, else left to the drain.
  void KeepUnread(std::span<const uint8_t> rest);
  // The answer that keeps the connection has gone: the exchange is reported and let go, and
  // the next begins with the bytes kept, or waits for them under the idle limit.
  void AwaitNextRequest();
  // The body source has ended: let go, and the connection not kept when it ended short.
  void EndBody();
  // The head has ended: counts the answer for the client's address, or, over the limit,
  // cuts the connection off (false: it is gone).
  bool AdmitAnswer();
  // Sends the next piece of the file the body source names; false when the connection
  // must end (error).
  bool SendFromFile(const FileSpan& file);
  // Body bytes of `sent` bytes just sent from the buffer at `from`, counted for the report.
  void CountSentFromBuffer(size_t from, int sent);
  // Shuts the connection down without a reset and releases it.
  void EndConnection();
  // Hands the exchange and the upload's outcomes to the debug output; once, as the
  // connection goes away.
  void ReportEnd();

  std::shared_ptr<ConnectionHost> server_;  // shared: it lives until its last connection ends
  // Made with the first bytes: an idle connection has none.
  std::unique_ptr<Exchange> exchange_;
  // The bytes still to send: the answer's head, then each piece of the body source's.
  ResponseBuffer out_;
  // What follows the head, while any of it is left.
  std::unique_ptr<BodySource> body_;
  // Received behind the request being answered, from pending_offset_ on: the next one's.
  std::vector<uint8_t> pending_;
  size_t pending_offset_ = 0;
  int32_t ref_count_ = 1;
  int32_t answers_ = 0;             // answers begun on this connection
  bool answering_ = false;          // the answer is begun: nothing more is read
  bool keep_alive_ = false;         // the answer being sent keeps the connection
  bool segments_held_ = false;      // HoldPartialSegments asked for the answer being sent
  bool input_may_follow_ = false;   // unread input may be queued: close through a drain
  bool counted_as_stream_ = false;  // counted in server_->streams_in_progress
  bool head_ended_ = false;         // the head is complete (or refused)
  bool answer_counted_ = false;     // counted in server_->clients under client_
  bool refused_ = false;            // closed over the address's limit: nothing to report
  ClientTable::Key client_{};
  // For the debug output: body bytes the kernel took, from the buffer and the file, and the
  // length of the answer's head at the front of the buffer (found only while reported).
  int64_t body_bytes_sent_ = 0;
  size_t head_length_ = 0;
  // In the server's list of connections waiting for their head (CWyrServer::AddWaiting);
  // the server links and unlinks them, the connection never follows them.
  bool waiting_ = false;
  CRequestSocket* waiting_prev_ = nullptr;
  CRequestSocket* waiting_next_ = nullptr;
};
