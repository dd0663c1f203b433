// CRequestSocket: one accepted TCP connection carrying exactly one request. It reads the
// head, hands a body to the upload reception, has the request dispatched, sends the response
// built in its buffer (streaming a file after it) and then ends itself.
//
// The class is declared here once; its operations are grouped by the subsystem that owns
// them, and each group is defined in that subsystem's folder:
//   http/request_socket.cpp      connection: lifetime, reading, sending, ending
//   http/request_parser.cpp      request line and header parsing
//   http/dispatch.cpp            request dispatch
//   response/response_writer.cpp response assembly
//   response/url_mapping.cpp     URL to file mapping and the image prefix
//   response/file_transmission.cpp  opening and sending files
//   listing/listing_page.cpp     folder listing page
// Every operation runs on the thread of the message loop that delivers the notifications.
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
// the kernel. With megabytes queued, data leaves both from the acknowledgements (handled on
// the client's CPU) and from our sendfile calls; on loopback segments then arrive out of
// order, which costs spurious retransmissions and stalls: eight concurrent 1 GiB downloads
// went 10-15% slower, often with one connection stalled for a retransmission timeout
// (200 ms). A lone stream keeps the deep queue: it flows on while this thread sleeps, and
// with the limit a single download lost up to a tenth of its speed in runs by hand.
constexpr int kStreamUnsentLimit = 128 * 1024;
// After the response: how much of what the peer still sends is read and dropped before the
// descriptor is closed, and for how long at most.
constexpr uint64_t kDrainLimit = 1024 * 1024;
constexpr uint64_t kBodyDrainLimit = 1024ull * 1024 * 1024;
constexpr int kDrainTimeoutMs = 10 * 1000;

class CRequestSocket : public CAsyncSocket {
 public:
  explicit CRequestSocket(std::shared_ptr<ConnectionHost> owner);
  ~CRequestSocket() override;

  virtual int AddRef();
  // Destroys the connection when the count reaches 0; returns the new count.
  virtual int Release();

  // ---- Connection (http/request_socket.cpp)
  // Takes bytes of `buffer` from `position` up to `received` into `line`; true when a line
  // feed completed the line (position then stands after it).
  bool ExtractLine(int received, int& position);
  // Where the next receive goes: `buffer` while the head is read, the thread's one large
  // area while a body arrives.
  std::vector<uint8_t>& ReceiveArea();
  // Takes the `received` bytes the latest receive put at the front of ReceiveArea(): cuts the
  // head into lines, hands body bytes to the upload reception and, once the request is
  // complete, dispatches it and asks for write notifications. What OnReceive does after
  // Receive; the fuzz target of the head drives it the same way.
  void TakeReceived(int received);
  // Shuts the connection down without a reset and releases it.
  void EndConnection();
  // Body bytes of `sent` bytes just sent from `buffer` at `from`, counted for the debug output.
  void CountSentFromBuffer(size_t from, int sent);
  // The request is answered: notes when, and where the head ends in `buffer`, for the report.
  void NoteResponseBuilt();
  // Hands the exchange and the upload's outcome to the debug output, for the kinds it takes;
  // once, as the connection goes away.
  void ReportEnd();

  // ---- Request parsing (http/request_parser.cpp)
  // Parses `line` as the request line or a header line; empties `line`.
  void HandleLine();
  // Reads Content-Length into the request; true when the header is present and not empty.
  bool FindContentLength();

  // ---- Dispatch (http/dispatch.cpp)
  void DispatchRequest();

  // ---- Response assembly (response/response_writer.cpp)
  void AppendText(std::string_view text);
  void AppendResourceText(uint16_t id);
  void WriteStatus(uint16_t id);
  void WriteStatusLine(std::string_view status_text);
  void WriteHeader(std::string_view name, std::string_view value);
  void WriteNumberHeader(std::string_view name, int64_t value);
  void WriteErrorResponse(uint16_t id);
  void RefuseExecution();

  // ---- URL mapping (response/url_mapping.cpp)
  // Maps the request's URL onto `request->file_path` and `file_attributes`. True when the
  // target was resolved and is still to be answered; false when the answer is written
  // already (400, 404, or the redirect to a folder's default entry).
  bool ResolveTarget();
  bool MapUrlToPath(std::string& path);
  bool TryDefaultEntries(uint16_t list_id, bool query_mark);
  void PathToUrl(std::string& path);
  bool IsProgramTarget();
  bool MatchExtension(std::string_view extension, std::string_view list, int32_t kind);

  // ---- File transmission (forwards to response/file_transmission.h, in http/answer.cpp)
  // The head of the file or folder answer; true when a body follows it.
  bool StartFileResponse();
  // After a true StartFileResponse: a small file's body, or the start of a folder's page.
  void StartBody();
  // Sends the next piece of the open file; false when the connection must end (error).
  bool SendFileChunk();

  // ---- Listing (listing/listing_page.cpp)
  // Appends the whole page of the request's folder.
  void AppendListing();
  // Appends the row of one entry of `page` (none for "..", hidden entries); returns the rows
  // written.
  int AppendListingRow(const platform::FolderEntry& entry, ListingPage& page);
  // Starts the page in `listing` and appends its heading (after the head).
  void StartListing();
  // Appends the next batch of `listing`, and lets it go once the page is complete.
  void AppendListingBatch();


  // ---- Upload reception (forwards to `upload`, upload/upload_reception.h)
  // Takes the latest receive: its first `received` bytes are in `buffer`, the first
  // `consumed` of them belong to the head. Once the upload has been stored or has failed,
  // the upload objects are released and `state` is StateDone. `buffer` keeps its length.
  UploadResult ReceiveUploadData(int received, int consumed);
  // Sends "100 Continue" to an HTTP/1.1 client that waits for it before its body.
  void AnswerExpectContinue();
  // Lets the upload's file and parser go; an unfinished upload leaves nothing behind.
  void ReleaseUpload();
  // Ends an upload in progress as a failed one (the connection goes away mid-body).
  void AbandonUpload();
  static std::string GetBoundary(std::string_view content_type) { return ::GetBoundary(content_type); }

  // ---- Fields
  std::unique_ptr<CRequest> request;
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
  // `settings`, taken now when the intake has not taken it yet (a connection driven by a
  // test or a benchmark without the intake).
  const ServerSettings& Settings();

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
  // In the server's list of connections waiting for their head (CWyrServer::AddWaiting).
  bool waiting = false;
  CRequestSocket* waiting_prev = nullptr;
  CRequestSocket* waiting_next = nullptr;

 protected:
  void OnReceive(int error) override;
  void OnSend(int error) override;
  void OnClose(int error) override;
};

