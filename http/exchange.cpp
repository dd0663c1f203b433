// The exchange's intake: the head through the reader, the settings snapshot when it is
// complete, body bytes to the upload reception; and its end and report.
#include "http/exchange.h"

#include <algorithm>

#include "common/resource_strings.h"
#include "http/debug_reports.h"
#include "http/time_limits.h"
#include "platform/ascii.h"
#include "platform/clock.h"

Exchange::Exchange(SettingsSource& settings, const in6_addr* client) : settings_source_(settings) {
  if (client != nullptr) client_ = ClientTable::KeyOf(*client);
}

Exchange::~Exchange() { End(); }

Exchange::Intake Exchange::TakeReceived(std::span<const uint8_t> bytes) {
  Intake intake;
  if (stage_ == Stage::kHead) {
    intake.consumed = reader_.Consume(bytes.data(), bytes.size(), request_);
    if (reader_.head_too_large || reader_.stage() == RequestReader::Stage::kEnded) {
      // The head is complete (or refused): this request is answered by the settings of now.
      settings_ = settings_source_.Settings();
      stage_ = Stage::kAnswer;
      if (!reader_.head_too_large) {
        // A plain request on the HTTPS port is told where to go whoever sent it, so the gate
        // is not asked; its body is counted for the drain but never taken in: no upload
        // arrives unencrypted.
        if (!plain_on_tls_port_) access_ = AskGate();
        const bool body = RequestReader::FindContentLength(request_);
        if (body && (plain_on_tls_port_ || access_ != AccessVerdict::kAllowed)) {
          // Refused from its head: none of its body is stored; what arrives of it is
          // counted, so that the rest can be drained.
          intake.consumed += CountBody(bytes.subspan(intake.consumed));
        } else if (body) {
          stage_ = Stage::kBody;
          intake.consumed += TakeBody(bytes.subspan(intake.consumed));
          if (stage_ == Stage::kBody && body_received_ == 0) intake.interim = InterimAnswer();
        }
      }
    }
  } else if (stage_ == Stage::kBody) {
    intake.consumed = TakeBody(bytes);
  }
  intake.step = stage_ == Stage::kAnswer ? Step::kAnswerReady : Step::kNeedMore;
  intake.head_complete = stage_ != Stage::kHead;
  return intake;
}

size_t Exchange::CountBody(std::span<const uint8_t> bytes) {
  // Only bytes inside the declared length are body; the counter takes every one of them,
  // whatever happens to the upload, so that the rest of the body can be drained exactly.
  const int64_t left = std::max<int64_t>(request_.content_length - body_received_, 0);
  const size_t body = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(bytes.size()), left));
  body_received_ += static_cast<int64_t>(body);
  return body;
}

size_t Exchange::TakeBody(std::span<const uint8_t> bytes) {
  const size_t body = CountBody(bytes);
  if (!upload_) upload_ = std::make_unique<UploadReception>();
  const std::string content_type = request_.HeaderValue("Content-Type");
  const UploadRequest asked{request_.method, content_type, request_.content_length};
  upload_->Receive(*settings_, asked, bytes.first(body), body_received_ >= request_.content_length);
  if (upload_->Finished()) stage_ = Stage::kAnswer;
  return body;
}

AccessVerdict Exchange::AskGate() const {
  if (!settings_->gate) return AccessVerdict::kAllowed;
  return settings_->gate->Check(request_.method, request_.HeaderValue("Authorization"), client_, TimeLimits::Now());
}

// An HTTP/1.1 client that asked to be told before it sends its body (curl does so for large
// uploads) would otherwise wait a second or more for a go-ahead that never comes. The interim
// answer is sent once, only while none of the body has arrived and the body will be read.
std::string_view Exchange::InterimAnswer() const {
  if (request_.version != "HTTP/1.1") return {};
  if (!ascii::EqualsIgnoringCase(request_.HeaderValue("Expect"), "100-continue")) return {};
  return "HTTP/1.1 100 Continue\r\n\r\n";
}

std::unique_ptr<BodySource> Exchange::WriteAnswer(ResponseBuffer& out, bool may_keep_connection) {
  stage_ = Stage::kAnswered;
  out.keep_alive = may_keep_connection && MayKeepConnection();
  std::unique_ptr<BodySource> body = DispatchRequest(out);
  // A head ended any other way has no framing for a next request: the close ends the answer.
  if (!out.head_ended()) out.keep_alive = false;
  if (platform::DebugOutputWants(platform::kReportExchanges)) request_.received_time = platform::CurrentTime().seconds;
  return body;
}

namespace {

// Whether the comma-separated list of `value` holds `token` (without regard to case).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    if (ascii::EqualsIgnoringCase(ascii::Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

bool Exchange::MayKeepConnection() const {
  if (reader_.head_too_large || BodyLeft() > 0) return false;
  const std::string connection = request_.HeaderValue("Connection");
  const bool asked = request_.version == "HTTP/1.1" ? !HasToken(connection, "close") : HasToken(connection, "keep-alive");
  if (!asked) return false;
  // A body framed any other way than by a plain length (chunked, a length that is not one, a
  // POST with none, which ends at the close) leaves no sure start for the next request.
  if (request_.headers.contains("transfer-encoding")) return false;
  const std::string length = request_.HeaderValue("Content-Length");
  if (length.empty()) return !ascii::EqualsIgnoringCase(request_.method, "POST");
  const std::string_view digits = ascii::Trim(length);
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

int64_t Exchange::BodyLeft() const { return std::max<int64_t>(request_.content_length - body_received_, 0); }

bool Exchange::End() {
  // Cut off mid-body: the client went away, or the host stopped first.
  if (upload_) upload_->Abandon();
  const bool exchange = request_.status_id != 0 && platform::DebugOutputWants(platform::kReportExchanges);
  const bool upload_known = upload_ && upload_->HasOutcomes() && platform::DebugOutputWants(platform::kReportUploads);
  return exchange || upload_known;
}

void Exchange::Report(std::string_view client, int64_t body_bytes) const {
  if (request_.status_id != 0 && platform::DebugOutputWants(platform::kReportExchanges)) {
    platform::ExchangeReport report;
    report.client = client;
    report.received_time = request_.received_time;
    report.request_line = request_.request_line;
    report.status = ResourceView(static_cast<uint16_t>(request_.status_id));
    report.body_bytes = body_bytes;
    ReportExchange(report);
  }
  if (!upload_ || !upload_->HasOutcomes() || !platform::DebugOutputWants(platform::kReportUploads)) return;
  // One report per file part of the form, in order, and one for the form where it failed
  // outside a part.
  for (const UploadOutcome& outcome : upload_->outcomes()) {
    platform::UploadReport report;
    report.client = client;
    report.file_name = outcome.name;
    report.stored_path = outcome.stored_path;
    report.bytes = outcome.bytes;
    report.failure = outcome.failure;
    report.error = outcome.error;
    ReportUpload(report);
  }
}
