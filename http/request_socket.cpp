// The connection: lifetime by reference count, reading the head into lines, handing the
// body to the upload reception, sending the response and ending without a reset.
#include "http/request_socket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "http/debug_reports.h"
#include "listing/listing_page.h"
#include "platform/ascii.h"
#include "platform/clock.h"
#include "response/resource_strings.h"

CRequestSocket::CRequestSocket(std::shared_ptr<ConnectionHost> owner)
    : server(std::move(owner)) {}

CRequestSocket::~CRequestSocket() {
  server->RemoveWaiting(this);
  stream.file.reset();
  if (counted_as_stream) --server->streams_in_progress;
  // An upload still in progress ends as a failed one and leaves nothing behind.
  AbandonUpload();
  ReportEnd();
}

int CRequestSocket::AddRef() { return ++ref_count; }

int CRequestSocket::Release() {
  int count = --ref_count;
  if (count == 0) delete this;
  return count;
}

const ServerSettings& CRequestSocket::Settings() {
  if (!settings) settings = server->Settings();
  return *settings;
}

bool CRequestSocket::ExtractLine(int received, int& position) {
  size_t at = static_cast<size_t>(position);
  const bool complete = reader.ExtractLine(response.buffer.data(), static_cast<size_t>(received), at);
  position = static_cast<int>(at);
  return complete;
}

void CRequestSocket::HandleLine() { reader.HandleLine(*request); }

bool CRequestSocket::FindContentLength() { return RequestReader::FindContentLength(*request); }

namespace {

// The receive area of every body on this thread, and so on its message loop: each receive's
// content is written out before the next receive, and what the part parser holds back it
// keeps itself, so a pending upload needs no large buffer of its own.
std::vector<uint8_t>& BodyReceiveArea() {
  thread_local std::vector<uint8_t> area(kBodyReceiveSize);
  return area;
}

}  // namespace

std::vector<uint8_t>& CRequestSocket::ReceiveArea() {
  return reader.state == StateBody ? BodyReceiveArea() : response.buffer;
}

void CRequestSocket::OnReceive(int) {
  // Once the request is complete the buffer holds the response: never read into it again.
  if (reader.state == StateDone) return;
  std::vector<uint8_t>& area = ReceiveArea();
  int received = Receive(area.data(), static_cast<int>(area.size()));
  if (received <= 0) return;  // a failed read is ignored; the end of stream comes as OnClose
  TakeReceived(received);
}

void CRequestSocket::TakeReceived(int received) {
  // Made with the first bytes: a connection that stays idle holds no request.
  if (!request) request = std::make_unique<CRequest>();

  int position = 0;
  if (reader.state == StateRequestLine || reader.state == StateHeaders) {
    position = static_cast<int>(reader.Consume(response.buffer.data(), static_cast<size_t>(received), *request));
    // The head is complete (or refused): this request is answered by the settings of now.
    if (reader.head_too_large || reader.state == StateBody) settings = server->Settings();
    if (reader.head_too_large) {
      reader.state = StateDone;
      input_may_follow = true;
    } else if (reader.state == StateBody) {
      if (FindContentLength()) {
        ReleaseUpload();
        upload_result = ReceiveUploadData(received, position);
        if (reader.state == StateBody && request->body_received == 0) AnswerExpectContinue();
      } else {
        reader.state = StateDone;
        // Bytes behind the head are ignored; more of them may still be queued.
        if (position < received || static_cast<size_t>(received) == response.buffer.size()) input_may_follow = true;
      }
    }
  } else if (reader.state == StateBody) {
    // The reception works on `buffer`: lend it the body area for this receive.
    response.buffer.swap(BodyReceiveArea());
    upload_result = ReceiveUploadData(received, 0);
    response.buffer.swap(BodyReceiveArea());
  }

  // A connection answering or receiving a body never gives way to a new client.
  if (reader.state == StateBody || reader.state == StateDone) server->RemoveWaiting(this);
  if (reader.state == StateDone) {
    response.Clear();
    DispatchRequest();
    if (platform::DebugOutputWants(platform::kReportExchanges)) NoteResponseBuilt();
    AsyncSelect(FD_WRITE | FD_CLOSE);
  }
}

UploadResult CRequestSocket::ReceiveUploadData(int received, int consumed) {
  if (!upload) upload = std::make_unique<UploadReception>();
  const std::string content_type = request->HeaderValue("Content-Type");
  const UploadRequest body{request->method, content_type, request->content_length};
  const UploadResult result = upload->Receive(Settings(), body, request->body_received, response.buffer,
                                              static_cast<size_t>(received), static_cast<size_t>(consumed));
  if (upload->SentPastBody()) input_may_follow = true;  // the peer sends past its body
  if (result == kUploadStored || result == kUploadFailed) reader.state = StateDone;
  return result;
}

void CRequestSocket::ReleaseUpload() {
  if (upload) upload->Release();
}

void CRequestSocket::AbandonUpload() {
  if (!upload) return;
  // Cut off mid-body: the client went away, or the host stopped first.
  if (reader.state == StateBody) {
    upload->Abandon();
  } else {
    upload->Release();
  }
}

// An HTTP/1.1 client that asked to be told before it sends its body (curl does so for large
// uploads) would otherwise wait a second or more for a go-ahead that never comes. The interim
// answer is sent once, only while none of the body has arrived and the body will be read.
void CRequestSocket::AnswerExpectContinue() {
  if (request->version != "HTTP/1.1") return;
  if (!ascii::EqualsIgnoringCase(request->HeaderValue("Expect"), "100-continue")) return;
  static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
  Send(kContinue, static_cast<int>(sizeof kContinue - 1));  // a short write on a fresh socket cannot block
}

void CRequestSocket::OnSend(int) {
  // A streamed file goes out in full segments, and its last one carries the FIN.
  if (stream.file && stream.remaining > 0) {
    HoldPartialSegments();
    if (!counted_as_stream) {
      counted_as_stream = true;
      ++server->streams_in_progress;
    }
    LimitUnsentBytes(server->streams_in_progress > 1 ? kStreamUnsentLimit : 0);
  }
  for (bool batch_made = false;;) {
    if (response.out_length > 0) {
      // Nothing but more of the body or the end of the exchange follows the buffer, so the
      // kernel may hold its last piece back: the FIN then leaves in the same segment.
      int sent = Send(response.buffer.data() + response.out_offset, static_cast<int>(response.out_length), true);
      if (sent > 0) CountSentFromBuffer(response.out_offset, sent);
      if (sent < 0) {
        if (GetLastError() == EWOULDBLOCK || GetLastError() == EINTR) {
          AsyncSelect(FD_WRITE | FD_CLOSE);
          return;
        }
        Close();  // the peer is gone: nothing more to say
        Release();
        return;
      }
      if (sent < response.out_length) {
        response.out_offset += static_cast<size_t>(sent);
        response.out_length -= sent;
        AsyncSelect(FD_WRITE | FD_CLOSE);
        return;
      }
      response.out_length = 0;
    }
    if (!listing) break;
    if (batch_made) {
      // One batch per turn: the next is made when epoll comes back to this socket, after
      // every connection that was ready before it.
      WaitForWritable();
      AsyncSelect(FD_WRITE | FD_CLOSE);
      return;
    }
    // The last batch has gone: the next takes its place at the front of the buffer.
    response.out_offset = 0;
    response_head_length = 0;
    AppendListingBatch();
    batch_made = true;
  }
  if (stream.file) {
    if (!SendFileChunk()) {
      Close();
      Release();
      return;
    }
    if (stream.file) {
      AsyncSelect(FD_WRITE | FD_CLOSE);
      return;
    }
  }
  EndConnection();
}

bool CRequestSocket::SendFileChunk() {
  if (!stream.file || stream.remaining <= 0) {
    stream.file.reset();
    return true;
  }
  int64_t n = SendFile(stream.file->Descriptor(), &stream.offset, std::min(stream.remaining, kSendFileChunk));
  if (n < 0) return GetLastError() == EWOULDBLOCK || GetLastError() == EINTR;
  if (n == 0) {
    stream.file.reset();  // the file shrank while it was sent: the body ends early
    stream.remaining = 0;
    return true;
  }
  stream.remaining -= n;
  body_bytes_sent += n;
  if (stream.remaining <= 0) stream.file.reset();
  return true;
}

void CRequestSocket::OnClose(int) { Release(); }

void CRequestSocket::CountSentFromBuffer(size_t from, int sent) {
  const size_t end = from + static_cast<size_t>(sent);
  const size_t body_start = std::max(from, response_head_length);
  if (end > body_start) body_bytes_sent += static_cast<int64_t>(end - body_start);
}

void CRequestSocket::NoteResponseBuilt() {
  request->received_time = platform::CurrentTime().seconds;
  // No header value holds a line break, so the first empty line ends the head. (From CR to
  // CR: memmem costs more than the whole log line for a needle this short.)
  const uint8_t* const begin = response.buffer.data();
  const uint8_t* const end = begin + response.out_length;
  response_head_length = static_cast<size_t>(response.out_length);
  for (const uint8_t* p = begin; end - p >= 4;) {
    p = static_cast<const uint8_t*>(memchr(p, '\r', static_cast<size_t>(end - p - 3)));
    if (p == nullptr) break;
    if (p[1] == '\n' && p[2] == '\r' && p[3] == '\n') {
      response_head_length = static_cast<size_t>(p + 4 - begin);
      break;
    }
    ++p;
  }
}

void CRequestSocket::ReportEnd() {
  const bool exchange = request && request->status_id != 0 && platform::DebugOutputWants(platform::kReportExchanges);
  const UploadOutcome* const outcome = upload ? &upload->outcome() : nullptr;
  const bool upload_known =
      outcome != nullptr && outcome->known && platform::DebugOutputWants(platform::kReportUploads);
  if (!exchange && !upload_known) return;
  std::string client;
  unsigned client_port = 0;
  if (!GetPeerName(client, client_port)) client.clear();
  if (exchange) {
    platform::ExchangeReport report;
    report.client = client;
    report.received_time = request->received_time;
    report.request_line = request->request_line;
    report.status = ResourceView(static_cast<uint16_t>(request->status_id));
    report.body_bytes = body_bytes_sent;
    ReportExchange(report);
  }
  if (upload_known) {
    platform::UploadReport report;
    report.client = client;
    report.file_name = outcome->name;
    report.stored_path = outcome->stored_path;
    report.bytes = outcome->bytes;
    report.failure = outcome->failure;
    report.error = outcome->error;
    ReportUpload(report);
  }
}

void CRequestSocket::EndConnection() {
  uint64_t body_left = 0;
  if (request && request->content_length > request->body_received) {
    body_left = static_cast<uint64_t>(request->content_length - request->body_received);
  }
  if (body_left > 0) {
    // The rest of a declared body is on its way: take it, then close.
    CloseGracefully(body_left < kBodyDrainLimit ? body_left : kBodyDrainLimit, kDrainTimeoutMs);
  } else if (input_may_follow || QueuedInput() > 0) {
    // Whatever arrived after the head, however long ago (a stray line break, a pipelined
    // request), would make the close a reset and cut off the answer the client is reading.
    CloseGracefully(kDrainLimit, kDrainTimeoutMs);
  } else {
    Close();  // nothing unread is queued, so this is an orderly end (FIN), never a reset
  }
  Release();
}
