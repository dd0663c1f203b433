// CRequestSocket: one accepted TCP connection carrying exactly one request. It reads the
// head, hands a body to the upload reception, has the request dispatched, sends the response
// built in its buffer (streaming a file or a listing's batches after it) and then ends itself.
//
// It is the seam between the platform's socket and the rooms that do the work, each owned
// here (docs/architecture.md): the RequestReader (the head), the CRequest record, the
// ResponseBuffer (the answer's bytes), the UploadReception (a body), the ListingPage and the
// FileStream (what follows the head). Most operations are forwards to one of them, under the
// names the rest of the server knows; they are defined in http/:
//   http/request_socket.cpp  lifetime, the intake, sending, ending, the upload forwards
//   http/request_parser.cpp  the reader's line and head parsing
//   http/dispatch.cpp        request dispatch
//   http/answer.cpp          the response, URL mapping, file and listing forwards
//
// Ownership: the connection owns itself (the reference count starts at 1; the last Release
// destroys it, also from inside its own notification) and everything below; it shares the
// server that accepted it, which lives until its last connection ends. Every operation runs
// on the thread of the message loop that delivers the notifications; nothing is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/request_reader.h"
#include "platform/async_socket.h"
#include "platform/file_system.h"
#include "response/file_transmission.h"
#include "response/response_buffer.h"
#include "response/server_settings.h"
#include "upload/upload_reception.h"

class CRequestSocket;
class ListingPage;

// What a connection needs of the server that accepted it (CWyrServer, which lies above the
// connection and implements this): the settings of the moment, the list of connections
// waiting for their head, and how many files are being streamed now.
class ConnectionHost {
 public:
  // The current settings; the same snapshot as long as none of them changes.
  virtual std::shared_ptr<const ServerSettings> Settings() = 0;
  // Takes `connection` off the waiting list; a no-op when it is not on it.
  virtual void RemoveWaiting(CRequestSocket* connection) = 0;

  // Connections sending a file body with sendfile now (see kStreamUnsentLimit).
  int32_t streams_in_progress = 0;

 protected:
  ~ConnectionHost() = default;
};

// Tuning constants; the bytes on the wire do not depend on them.
constexpr size_t kReceiveSize = 1024;            // one receive of the head reads at most this much
constexpr size_t kBodyReceiveSize = 256 * 1024;  // the same for a body, in an area the thread shares
// While several files are streamed at once, each keeps no more than this queued unsent in
// the kernel, which keeps loopback segments in order; a lone stream keeps the deep queue
// (docs/performance.md).
constexpr int kStreamUnsentLimit = 128 * 1024;
// After the response: how much of what the peer still sends is read and dropped before the
// descriptor is closed, and for how long at most.
constexpr uint64_t kDrainLimit = 1024 * 1024;
constexpr uint64_t kBodyDrainLimit = 1024ull * 1024 * 1024;
constexpr int kDrainTimeoutMs = 10 * 1000;

class CRequestSocket : public CAsyncSocket {
 public:
  // No socket yet (the listening socket accepts into it); `owner` must not be null.
  explicit CRequestSocket(std::shared_ptr<ConnectionHost> owner);
  // Rolls back an upload still under way, closes the file being sent, leaves the waiting
  // list and reports the exchange to the debug output.
  ~CRequestSocket() override;

  virtual int AddRef();
  // Destroys the connection when the count reaches 0; returns the new count. Nothing of the
  // object may be touched after the call that destroyed it.
  virtual int Release();

  // ---- Reading (http/request_socket.cpp)
  // Where the next receive goes: the response buffer while the head is read, the thread's
  // one large area while a body arrives. Valid until the next TakeReceived.
  std::vector<uint8_t>& ReceiveArea();
  // The one intake: takes the `received` bytes the latest receive put at the front of
  // ReceiveArea(). The reader takes the head; when it is complete the settings snapshot is
  // taken and body bytes go to the upload reception; once the request is complete the buffer
  // is emptied, the request dispatched and write notifications asked for. What OnReceive does
  // after Receive; the head's fuzz target, the micro benchmark and the unit tests call it
  // the same way. Only while reader.state is not StateDone.
  void TakeReceived(int received);
  // Forwards to the reader, on the response buffer's bytes (`position` in and out).
  bool ExtractLine(int received, int& position);
  // Forwards to the reader: `reader.line` parsed into the request, which must exist.
  void HandleLine();
  // Reads Content-Length into the request; true when the header is present and not empty.
  bool FindContentLength();

  // ---- Dispatch (http/dispatch.cpp)
  // Builds the whole answer to the complete request in the response buffer, which must be
  // empty; sends nothing.
  void DispatchRequest();

  // ---- Response assembly (forwards to `response`, in http/answer.cpp)
  // Each appends to the response buffer; WriteStatus (and WriteErrorResponse through it) also
  // records the status in the request, which must exist, and takes the Server header's
  // host name from the settings snapshot.
  void AppendText(std::string_view text);
  void AppendResourceText(uint16_t id);
  void WriteStatus(uint16_t id);
  void WriteStatusLine(std::string_view status_text);
  void WriteHeader(std::string_view name, std::string_view value);
  void WriteNumberHeader(std::string_view name, int64_t value);
  void WriteErrorResponse(uint16_t id);  // the status line, Server, Date, the empty line
  void RefuseExecution();                // 501: the server never runs a program

  // ---- URL mapping (response/url_mapping.h, in http/answer.cpp)
  // Maps the request's URL onto `request->file_path` and `file_attributes`. True when the
  // target was resolved and is still to be answered; false when the answer is written
  // already (400, 404, the redirect to a folder's default entry or to its URL with "/").
  bool ResolveTarget();
  // On true `path` holds the local path the URL path maps to; sets target_root, target_base.
  bool MapUrlToPath(std::string& path);
  // Writes the redirect to the first entry of the list `list_id` in the target folder ("?"
  // after it with `query_mark`); true when it did.
  bool TryDefaultEntries(uint16_t list_id, bool query_mark);
  // Writes the redirect of a folder asked for without its trailing "/" to the URL with it:
  // clients tell folders by the "/", and the page's relative links resolve against it.
  void RedirectToFolderUrl();
  // Replaces the local path by the absolute URL a redirect carries.
  void PathToUrl(std::string& path);
  // Whether the target's extension is in the program or library list; sets exec_kind.
  bool IsProgramTarget();
  bool MatchExtension(std::string_view extension, std::string_view list, int32_t kind);

  // ---- File transmission (response/file_transmission.h, in http/answer.cpp)
  // The head of the file or folder answer; true when a body follows it (`stream` then holds
  // the open file, or nothing for a folder's page).
  bool StartFileResponse();
  // After a true StartFileResponse: a small file's body, or the start of a folder's page.
  void StartBody();
  // Sends the next piece of the open file (http/request_socket.cpp); false when the
  // connection must end (error).
  bool SendFileChunk();

  // ---- Listing (listing/listing_page.h, in http/answer.cpp)
  // Starts the page of the request's folder in `listing` and appends its heading.
  void StartListing();
  // Appends the next batch of `listing`, which must exist, and lets it go once the page is
  // complete.
  void AppendListingBatch();

  // ---- Upload reception (forwards to `upload`, in http/request_socket.cpp)
  // Takes the latest receive: its first `received` bytes are in the response buffer, the
  // first `consumed` of them belong to the head. Makes the reception on the first call; once
  // the upload has been stored or has failed it is released and the state is StateDone. The
  // buffer keeps its length.
  UploadResult ReceiveUploadData(int received, int consumed);
  // Sends "100 Continue" to an HTTP/1.1 client that waits for it before its body.
  void AnswerExpectContinue();
  // Lets the upload's file and parser go; an unfinished upload leaves nothing behind.
  void ReleaseUpload();
  // Ends an upload in progress as a failed one (the connection goes away mid-body).
  void AbandonUpload();
  static std::string GetBoundary(std::string_view content_type) { return ::GetBoundary(content_type); }

  // ---- Ending (http/request_socket.cpp)
  // Shuts the connection down without a reset and releases it.
  void EndConnection();
  // Body bytes of `sent` bytes just sent from the buffer at `from`, counted for the report.
  void CountSentFromBuffer(size_t from, int sent);
  // The request is answered: notes when, and where the head ends in the buffer, for the report.
  void NoteResponseBuilt();
  // Hands the exchange and the upload's outcome to the debug output, for the kinds it takes;
  // once, as the connection goes away.
  void ReportEnd();

  // The settings snapshot, taken now when the intake has not taken it yet (a connection
  // driven by a test or a benchmark without the intake). Valid for the connection's life.
  const ServerSettings& Settings();

  // ---- Fields; every one owned here unless said otherwise
  std::unique_ptr<CRequest> request;  // made with the first bytes: an idle connection has none
  // The head's receive area while it is read, the response afterwards.
  ResponseBuffer response{kReceiveSize};
  // The head as it is read: the line being assembled, its limits, and the state of the
  // whole exchange (the connection moves it on from StateBody).
  RequestReader reader;
  // The file whose bytes follow the head (opened by StartFileResponse), and how much is left.
  FileStream stream;
  // The listing page whose batches are still to be made, after what the buffer holds.
  std::unique_ptr<ListingPage> listing;
  int32_t ref_count = 1;
  // The reception of the request's body; made when the head announces one.
  std::unique_ptr<UploadReception> upload;
  UploadResult upload_result = kUploadNone;
  std::shared_ptr<ConnectionHost> server;  // shared: it lives until its last connection ends
  // The server's settings as they were when the head was complete; what answers this request
  // reads instead of the server object.
  std::shared_ptr<const ServerSettings> settings;

  // The folder the target was mapped below (shared or image folder) and the text that was
  // joined with the URL path; set by MapUrlToPath.
  std::string target_root;
  std::string target_base;
  bool input_may_follow = false;  // unread input may be queued: close through a drain
  bool counted_as_stream = false; // counted in server->streams_in_progress
  // For the debug output: body bytes the kernel took, from the buffer and the file, and the
  // length of the response head at the front of the buffer (found only while reported).
  int64_t body_bytes_sent = 0;
  size_t response_head_length = 0;
  // In the server's list of connections waiting for their head (CWyrServer::AddWaiting);
  // the server links and unlinks them, the connection never follows them.
  bool waiting = false;
  CRequestSocket* waiting_prev = nullptr;
  CRequestSocket* waiting_next = nullptr;

 protected:
  void OnReceive(int error) override;
  void OnSend(int error) override;
  void OnClose(int error) override;
};
