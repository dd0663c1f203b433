// Exchange: one request's work with no socket: the head read into the request, the settings
// snapshot taken when it is complete, the body handed to the upload reception, the dispatch,
// and the answer written. The connection (the socket driver, http/request_socket.h) feeds it
// the bytes it receives and sends what it gets back; tests, fuzz targets and the benchmark
// drive it the same way, with no connection and no descriptor.
//
// The exchange owns the one state of its request (head, body, answer) and everything the
// request needs: the RequestReader, the CRequest record, the snapshot and the
// UploadReception. Used on one thread: that of the loop delivering its connection's
// notifications.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/server_settings.h"
#include "http/access_gate.h"
#include "http/client_table.h"
#include "http/request.h"
#include "http/request_reader.h"
#include "response/body_source.h"
#include "response/file_transmission.h"
#include "response/response_buffer.h"
#include "upload/upload_reception.h"

// Where an exchange takes its settings from when its head is complete (the server that
// accepted the connection).
class SettingsSource {
 public:
  // The current settings; the same snapshot as long as none of them changes.
  virtual std::shared_ptr<const ServerSettings> Settings() = 0;

 protected:
  ~SettingsSource() = default;
};

class Exchange {
 public:
  enum class Step : uint8_t {
    kNeedMore,     // the request is not complete: receive more and hand it over
    kAnswerReady,  // the request is complete (or refused with 400): WriteAnswer, then send
  };
  struct Intake {
    Step step = Step::kNeedMore;
    // The bytes of the slice that belong to this request; those after them (behind its head
    // or behind its declared body) are not its own.
    size_t consumed = 0;
    // Bytes to send at once, ahead of the answer ("100 Continue"); a literal, or empty.
    std::string_view interim;
    bool head_complete = false;  // the head has ended, in this receive or before
  };

  // `settings` must outlive the exchange; it is asked once, when the head is complete.
  // `client` is the peer's address (an IPv4 one as ::ffff:a.b.c.d), by which failed
  // passwords are counted; null when there is none (all such count as one client).
  explicit Exchange(SettingsSource& settings, const in6_addr* client = nullptr);
  // An upload still under way ends as one cut off (End), leaving nothing behind.
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Takes the bytes of the latest receive, read only and valid during the call. Only while
  // the last step was kNeedMore.
  Intake TakeReceived(std::span<const uint8_t> bytes);
  // After kAnswerReady, once: writes the answer's head into `out`, which holds nothing to
  // send (a small file's body or the upload's result page right after it), and hands back
  // what follows the head: a file's range, a listing, or null when nothing does. With
  // `may_keep_connection` (the connection can take another request), an answer to a request
  // that asks for it and whose end the client can find keeps the connection: out.keep_alive
  // then says so after the call.
  std::unique_ptr<BodySource> WriteAnswer(ResponseBuffer& out, bool may_keep_connection = false);

  // The request comes as plain HTTP to a port that speaks HTTPS: whatever it asks, it is
  // answered "400 Bad Request" with a page that names the https:// address instead, and a
  // body it announces is not received (it is drained). Before the first bytes.
  void RefuseAsPlain() { plain_on_tls_port_ = true; }

  // Unread bytes of the head may still be queued (it went past a limit).
  bool HeadCutOff() const { return reader_.head_too_large; }
  // Bytes of the declared body that have not arrived.
  int64_t BodyLeft() const;
  // The connection goes: a body still arriving is cut off (its upload reported as such).
  // True when the exchange has something to Report.
  bool End();
  // Hands the exchange (when an answer was begun) and the outcome of each file of the upload
  // to the debug output, for the kinds it takes: `client` is the peer's address,
  // `body_bytes` the bytes of the body the kernel took. After End.
  void Report(std::string_view client, int64_t body_bytes) const;

  // The request as read so far, and the folder its target was mapped below (shared or
  // image folder; empty until mapped), for checks of what was answered.
  const CRequest& request() const { return request_; }
  const std::string& target_root() const { return target_root_; }

 private:
  enum class Stage : uint8_t { kHead, kBody, kAnswer, kAnswered };

  // Hands body bytes to the reception; returns how many were body.
  size_t TakeBody(std::span<const uint8_t> bytes);
  // Whether the client asked to keep the connection and the request leaves no doubt where
  // the next one begins: its head whole, no body of unknown length, and its body, if any,
  // taken whole.
  bool MayKeepConnection() const;
  // Counts the bytes that are body, stored or not; returns how many.
  size_t CountBody(std::span<const uint8_t> bytes);
  // "100 Continue" for an HTTP/1.1 client that waits for it before its body; empty otherwise.
  std::string_view InterimAnswer() const;
  // The gate's word on the complete head (kAllowed when the settings have no gate).
  AccessVerdict AskGate() const;

  // ---- The answer (http/dispatch.cpp): each writes into `out`
  // Builds the whole answer to the complete request; returns what follows the head.
  std::unique_ptr<BodySource> DispatchRequest(ResponseBuffer& out);
  // The status line (recorded in the request), Server and Date.
  void WriteStatus(ResponseBuffer& out, uint16_t id);
  void WriteErrorResponse(ResponseBuffer& out, uint16_t id);  // the status line, Server, Date, the empty line
  void RefuseExecution(ResponseBuffer& out);                 // 501: the server never runs a program
  // Maps the request's URL onto request_.file_path and file_attributes. True when the
  // target was resolved and is still to be answered; false when the answer is written
  // already (400, 404, the redirect to a folder's default entry or to its URL with "/").
  bool ResolveTarget(ResponseBuffer& out);
  // On true `path` holds the local path the URL path maps to; sets target_root_, target_base_.
  bool MapUrlToPath(std::string& path);
  // Writes the redirect to the first entry of the list `list_id` in the target folder ("?"
  // after it with `query_mark`); true when it did.
  bool TryDefaultEntries(ResponseBuffer& out, uint16_t list_id, bool query_mark);
  // Writes the redirect of a folder asked for without its trailing "/" to the URL with it:
  // clients tell folders by the "/", and the page's relative links resolve against it.
  void RedirectToFolderUrl(ResponseBuffer& out);
  // Replaces the local path by the absolute URL a redirect carries.
  void PathToUrl(std::string& path);
  // Whether the target's extension is in the program or library list; sets exec_kind.
  bool IsProgramTarget();
  // The head of the file or folder answer, and its body: a small file's bytes put after the
  // head, the rest of a file, or a folder's page (its heading after the head).
  std::unique_ptr<BodySource> StartFileResponse(ResponseBuffer& out);
  // The upload's result page.
  void WriteUploadResult(ResponseBuffer& out);
  // The answer to a plain request on the HTTPS port: the page that names its https:// URL.
  void WriteUseHttps(ResponseBuffer& out);
  // 401 with the gate's challenge, or 403, for a request the gate refused.
  void WriteRefusal(ResponseBuffer& out);
  // The answer with a folder's archive, to a URL of the folder followed by ".zip" (a GET's
  // archive in `body`); false, with nothing written, for any other URL, which is then
  // answered as any other.
  bool StartFolderArchive(ResponseBuffer& out, bool get, std::unique_ptr<BodySource>& body);

  SettingsSource& settings_source_;
  Stage stage_ = Stage::kHead;
  bool plain_on_tls_port_ = false;
  RequestReader reader_;
  CRequest request_;
  int64_t body_received_ = 0;  // bytes of the declared body received, whatever became of them
  ClientTable::Key client_{};
  // What the gate said of the head; a request it refused has none of its body read.
  AccessVerdict access_ = AccessVerdict::kAllowed;
  // The server's settings as they were when the head was complete; what answers this
  // request reads instead of the server object.
  std::shared_ptr<const ServerSettings> settings_;
  // The reception of the request's body; made when the head announces one.
  std::unique_ptr<UploadReception> upload_;
  // The folder the target was mapped below and the text that was joined with the URL path.
  std::string target_root_;
  std::string target_base_;
};
