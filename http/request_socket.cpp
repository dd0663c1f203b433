// The connection: lifetime by reference count, receiving into the thread's one area for the
// exchange, sending the answer and its body source's pieces, the next exchange on a kept
// connection, and ending without a reset.
#include "http/request_socket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/debug_output.h"
#include "response/file_transmission.h"

namespace {

// The receive area of every connection on this thread, and so on its message loop: each
// receive's bytes are taken by the exchange before the next receive, and what the reader and
// the part parser must keep they keep themselves, so no connection needs a buffer of its own
// while it reads.
std::vector<uint8_t>& ReceiveArea() {
  thread_local std::vector<uint8_t> area(kReceiveSize);
  return area;
}

// Where the head of the answer at the front of `out` ends. No header value holds a line
// break, so the first empty line ends it. (From CR to CR: memmem costs more than the whole
// log line for a needle this short.)
size_t HeadLength(const ResponseBuffer& out) {
  const uint8_t* const begin = out.buffer.data();
  const uint8_t* const end = begin + out.out_length;
  for (const uint8_t* p = begin; end - p >= 4;) {
    p = static_cast<const uint8_t*>(memchr(p, '\r', static_cast<size_t>(end - p - 3)));
    if (p == nullptr) break;
    if (p[1] == '\n' && p[2] == '\r' && p[3] == '\n') return static_cast<size_t>(p + 4 - begin);
    ++p;
  }
  return static_cast<size_t>(out.out_length);
}

}  // namespace

void ConnectionHost::SetLimits(const ConnectionLimits& limits) {
  limits_ = limits;
  time_limits.SetDuration(Deadline::kHead, limits.head_ms);
  time_limits.SetDuration(Deadline::kBody, limits.body_ms);
  time_limits.SetDuration(Deadline::kSend, limits.send_ms);
  time_limits.SetDuration(Deadline::kIdle, limits.idle_ms);
}

CRequestSocket::CRequestSocket(std::shared_ptr<ConnectionHost> owner) : server_(std::move(owner)) {}

CRequestSocket::~CRequestSocket() {
  server_->RemoveWaiting(this);
  server_->time_limits.Stop(*this);
  if (answer_counted_) server_->clients.GiveBackAnswer(client_);
  body_.reset();
  if (counted_as_stream_) --server_->streams_in_progress;
  ReportEnd();
}

void CRequestSocket::Start() {
  server_->time_limits.Start(*this, Deadline::kHead);
  AsyncSelect(FD_READ | FD_CLOSE);
}

void CRequestSocket::CutOff() {
  // Its descriptor is needed, or its client has had its time: no draining, and a client that
  // is still there sees the connection close. An upload it was sending is abandoned first, so
  // that by the time the client sees the close nothing of it is left and its name is free.
  if (exchange_) exchange_->End();
  Close();
  Release();
}

void CRequestSocket::OnTimeLimit() {
  // A kept connection whose client did not come back has done nothing wrong.
  if (exchange_ || answers_ == 0) ++server_->timed_out;
  CutOff();
}

int CRequestSocket::Release() {
  int count = --ref_count_;
  if (count == 0) delete this;
  return count;
}

void CRequestSocket::OnReceive(int) {
  // Once the answer is begun nothing more is read: what still comes is drained at the end.
  if (answering_) return;
  std::vector<uint8_t>& area = ReceiveArea();
  int received = Receive(area.data(), static_cast<int>(area.size()));
  if (received <= 0) return;  // a failed read is ignored; the end of stream comes as OnClose
  const std::span<const uint8_t> bytes(area.data(), static_cast<size_t>(received));
  size_t taken = 0;
  if (!TakeReceived(bytes, taken)) return;
  if (taken < bytes.size()) KeepUnread(bytes.subspan(taken));
}

bool CRequestSocket::TakeReceived(std::span<const uint8_t> bytes, size_t& taken) {
  if (!exchange_) {
    in6_addr peer{};
    exchange_ = std::make_unique<Exchange>(*server_, GetPeerAddress(peer) ? &peer : nullptr);
    // An http:// request that came to the HTTPS port is told where to go instead.
    if (PlainOnTlsPort()) exchange_->RefuseAsPlain();
    // The first byte of a kept connection's next request: from now on it has a head's time.
    if (deadline() == Deadline::kIdle) server_->time_limits.Start(*this, Deadline::kHead);
  }
  const Exchange::Intake intake = exchange_->TakeReceived(bytes);
  taken = intake.consumed;
  // The rest of a head that went past its limit is ignored; more of it may still be queued.
  if (exchange_->HeadCutOff()) input_may_follow_ = true;
  if (intake.head_complete && !head_ended_) {
    head_ended_ = true;
    if (!AdmitAnswer()) return false;
    // From now on it may give way to a new client only once it has stalled.
    server_->RemoveWaiting(this);
    server_->time_limits.Start(*this, Deadline::kBody);
  } else {
    server_->time_limits.Progress(*this);
  }
  // A short write on a socket that has taken everything sent before cannot block.
  if (!intake.interim.empty()) Send(intake.interim.data(), static_cast<int>(intake.interim.size()));
  if (intake.step != Exchange::Step::kAnswerReady) return true;
  answering_ = true;
  ++answers_;
  server_->time_limits.Start(*this, Deadline::kSend);
  out_.BeginAnswer();
  body_ = exchange_->WriteAnswer(out_, answers_ < kRequestsPerConnection);
  keep_alive_ = out_.keep_alive;
  if (platform::DebugOutputWants(platform::kReportExchanges)) head_length_ = HeadLength(out_);
  AsyncSelect(FD_WRITE | FD_CLOSE);
  return true;
}

void CRequestSocket::KeepUnread(std::span<const uint8_t> rest) {
  // The receive area is the next receive's: what the next request has sent already (a
  // pipelined request, a browser's next GET) waits here until this answer has gone.
  if (keep_alive_) {
    pending_.assign(rest.begin(), rest.end());
    pending_offset_ = 0;
  } else {
    // Not the request's (behind its head or its body); more of it may still be queued.
    input_may_follow_ = true;
  }
}

void CRequestSocket::AwaitNextRequest() {
  ReportEnd();
  exchange_.reset();
  if (answer_counted_) server_->clients.GiveBackAnswer(client_);
  answer_counted_ = false;
  if (counted_as_stream_) --server_->streams_in_progress;
  counted_as_stream_ = false;
  // No FIN follows to push out the last segment of a streamed file.
  if (segments_held_) SendPartialSegments();
  segments_held_ = false;
  answering_ = head_ended_ = keep_alive_ = false;
  body_bytes_sent_ = 0;
  head_length_ = 0;
  if (out_.buffer.size() > kKeptBufferLimit) out_.buffer = std::vector<uint8_t>();
  out_.BeginAnswer();
  // Waiting for a head again: among the first to give way when descriptors run out.
  server_->AddWaiting(this);
  AsyncSelect(FD_READ | FD_CLOSE);
  if (pending_offset_ == pending_.size()) {
    server_->time_limits.Start(*this, Deadline::kIdle);
    return;
  }
  server_->time_limits.Start(*this, Deadline::kHead);
  const std::span<const uint8_t> rest(pending_.data() + pending_offset_, pending_.size() - pending_offset_);
  size_t taken = 0;
  if (!TakeReceived(rest, taken)) return;
  pending_offset_ += taken;
  if (pending_offset_ < pending_.size() && keep_alive_) return;  // the next request's start
  // All of it taken, or left to the drain of an answer that ends the connection.
  if (pending_offset_ < pending_.size()) input_may_follow_ = true;
  pending_ = std::vector<uint8_t>();
  pending_offset_ = 0;
}

bool CRequestSocket::AdmitAnswer() {
  in6_addr address{};
  if (!GetPeerAddress(address)) return true;  // nothing to count it by
  client_ = ClientTable::KeyOf(address);
  if (server_->clients.TakeAnswer(client_, server_->limits().answers_per_address)) {
    answer_counted_ = true;
    return true;
  }
  ++server_->closed_over_address_limit;
  // What the exchange began (an upload's file) goes with it, unreported: this client was
  // never taken on.
  refused_ = true;
  CutOff();
  return false;
}

void CRequestSocket::OnSend(int) {
  // A streamed file goes out in full segments, and its last one carries the FIN.
  const bool file_body = body_ && body_->Span() != nullptr;
  if (file_body) {
    HoldPartialSegments();
    segments_held_ = true;
    if (!counted_as_stream_) {
      counted_as_stream_ = true;
      ++server_->streams_in_progress;
    }
    LimitUnsentBytes(server_->streams_in_progress > 1 ? kStreamUnsentLimit : 0);
  }
  // A file that the transport must see (TLS without the kernel's) is read through the buffer,
  // up to a chunk per turn as sendfile would send; a listing makes one batch per turn.
  const bool file_through_buffer = file_body && !CanSendFile();
  int64_t filled = 0;
  for (bool piece_made = false;;) {
    if (out_.out_length > 0) {
      // Nothing but more of the body or the end of the connection follows the buffer, so the
      // kernel may hold its last piece back: the FIN then leaves in the same segment. The
      // last piece of an answer that keeps the connection goes at once.
      const bool more = body_ != nullptr || !keep_alive_;
      int sent = Send(out_.buffer.data() + out_.out_offset, static_cast<int>(out_.out_length), more);
      if (sent > 0) {
        CountSentFromBuffer(out_.out_offset, sent);
        server_->time_limits.Progress(*this);
      }
      if (sent < 0) {
        if (GetLastError() == EWOULDBLOCK || GetLastError() == EINTR) {
          AsyncSelect(FD_WRITE | FD_CLOSE);
          return;
        }
        Close();  // the peer is gone: nothing more to say
        Release();
        return;
      }
      if (sent < out_.out_length) {
        out_.out_offset += static_cast<size_t>(sent);
        out_.out_length -= sent;
        AsyncSelect(FD_WRITE | FD_CLOSE);
        return;
      }
      out_.out_length = 0;
    }
    if (!body_) break;
    if (const FileSpan* file = body_->Span(); file != nullptr && !file_through_buffer) {
      if (!SendFromFile(*file)) {
        Close();
        Release();
        return;
      }
      if (body_->Ended()) {
        EndBody();
        break;
      }
      AsyncSelect(FD_WRITE | FD_CLOSE);
      return;
    }
    if (file_through_buffer && filled >= kSendFileChunk) {
      AsyncSelect(FD_WRITE | FD_CLOSE);  // the next chunk in the next round
      return;
    }
    if (piece_made && !file_through_buffer) {
      // One piece per turn: the next is made when epoll comes back to this socket, after
      // every connection that was ready before it.
      WaitForWritable();
      AsyncSelect(FD_WRITE | FD_CLOSE);
      return;
    }
    // The last piece has gone: the next takes its place at the front of the buffer.
    out_.out_offset = 0;
    head_length_ = 0;
    BufferAppender appender = out_.Appender();
    const int64_t before = appender.size();
    do {
      body_->Fill(appender);
    } while (file_through_buffer && !body_->Ended() && appender.size() < kBufferedFilePiece &&
             appender.size() > before);
    filled += appender.size() - before;
    // Done with the source (a listing's folder and texts) before its last bytes go.
    if (body_->Ended()) EndBody();
    piece_made = true;
  }
  if (keep_alive_) {
    AwaitNextRequest();
    return;
  }
  EndConnection();
}

bool CRequestSocket::SendFromFile(const FileSpan& file) {
  int64_t offset = file.offset;
  int64_t n = SendFile(file.descriptor, &offset, std::min(file.length, kSendFileChunk));
  if (n < 0) return GetLastError() == EWOULDBLOCK || GetLastError() == EINTR;
  body_->Sent(n);  // 0: the file shrank while it was sent, and the body ends early
  body_bytes_sent_ += n;
  server_->time_limits.Progress(*this);
  return true;
}

void CRequestSocket::EndBody() {
  // The client counts the bytes its head announced: after fewer, the next answer would be
  // taken for the rest of this one.
  if (body_->EndedShort()) keep_alive_ = false;
  body_.reset();
}

void CRequestSocket::OnClose(int) { Release(); }

void CRequestSocket::CountSentFromBuffer(size_t from, int sent) {
  const size_t end = from + static_cast<size_t>(sent);
  const size_t body_start = std::max(from, head_length_);
  if (end > body_start) body_bytes_sent_ += static_cast<int64_t>(end - body_start);
}

void CRequestSocket::ReportEnd() {
  if (!exchange_ || !exchange_->End() || refused_) return;
  std::string client;
  unsigned client_port = 0;
  if (!GetPeerName(client, client_port)) client.clear();
  exchange_->Report(client, body_bytes_sent_);
}

void CRequestSocket::EndConnection() {
  const uint64_t body_left = exchange_ ? static_cast<uint64_t>(exchange_->BodyLeft()) : 0;
  if (body_left > 0) {
    // The rest of a declared body is on its way: take it, then close.
    CloseGracefully(body_left < kBodyDrainLimit ? body_left : kBodyDrainLimit, kDrainTimeoutMs);
  } else if (input_may_follow_ || QueuedInput() > 0) {
    // Whatever arrived after the head, however long ago (a stray line break, a pipelined
    // request), would make the close a reset and cut off the answer the client is reading.
    CloseGracefully(kDrainLimit, kDrainTimeoutMs);
  } else {
    Close();  // nothing unread is queued, so this is an orderly end (FIN), never a reset
  }
  Release();
}
