// Request heads: the bytes a client sends, cut into receives of fuzzed sizes, go through an
// exchange's face (TakeReceived: the line reader, the request line and header parser,
// Content-Length, the upload reception, the URL decoding; WriteAnswer: the dispatch; then the
// body source read to its end) against a small shared folder. Checked on every input:
//  - the line and the head stay within their limits, whatever the input (bounded memory);
//  - the result does not depend on where the receive edges fall: the same bytes in receives
//    of the largest size give the same request and the same response;
//  - the response head is well formed (no header can be split or injected);
//  - a body that comes with the head is taken by the upload reception (uploads are on), and
//    leaves a file only for each file its page says it stored (or, cut off before its
//    answer, of a name it sent), never a temporary file;
//  - nothing of a hidden entry or of a file beside the shared folder is ever sent;
//  - a 206 names a range inside the file, announces its length, and sends exactly those
//    bytes; a 416 names the file's size; neither comes without a Range header.
//
// Input: byte 0 chooses the receive sizes, the rest is what the client sends.
#include <algorithm>
#include <cstdint>
#include <map>

#include "common/resource_strings.h"
#include "fuzz/fuzz_support.h"

namespace {

// Receives of the head are cut at most this large: where the edges fall matters inside a head.
constexpr size_t kLargestReceive = 1024;

struct Outcome {
  int state = 0;
  bool head_too_large = false;
  std::string method, url, version;
  std::map<std::string, std::string> headers;
  int64_t content_length = 0;
  int32_t exec_kind = 0;
  std::string response;  // without its Date line
};

std::string WithoutDateLine(std::string_view response) {
  size_t at = response.find("\r\nDate: ");
  if (at == std::string_view::npos) return std::string(response);
  size_t end = response.find("\r\n", at + 2);
  return std::string(response.substr(0, at)) + std::string(response.substr(end));
}

// The decimal number at the front of `text`, taken off it; -1 when there is none.
int64_t TakeNumber(std::string_view& text) {
  size_t n = 0;
  int64_t value = 0;
  while (n < text.size() && n < 18 && text[n] >= '0' && text[n] <= '9') value = value * 10 + (text[n++] - '0');
  text.remove_prefix(n);
  return n == 0 ? -1 : value;
}

std::string_view HeaderIn(std::string_view response, std::string_view name) {
  std::string key = "\r\n" + std::string(name) + ": ";
  size_t at = response.find(key);
  if (at == std::string_view::npos || at > response.find("\r\n\r\n")) return {};
  size_t start = at + key.size();
  return response.substr(start, response.find("\r\n", start) - start);
}

// A 206 or 416 answer against the file it was made of; `response` holds its whole body.
void CheckRange(const CRequest& request, std::string_view response) {
  const bool part = response.starts_with("HTTP/1.0 206 ");
  if (!part && !response.starts_with("HTTP/1.0 416 ")) return;
  FUZZ_CHECK(!request.HeaderValue("Range").empty(), "%.*s without a Range header", 12, response.data());
  std::string content = wyrfuzz::ReadFile(request.file_path);
  const auto size = static_cast<int64_t>(content.size());
  std::string_view range = HeaderIn(response, "Content-Range");
  FUZZ_CHECK(range.starts_with("bytes "), "Content-Range \"%.*s\"", static_cast<int>(range.size()), range.data());
  range.remove_prefix(6);
  if (!part) {
    FUZZ_CHECK(range == "*/" + std::to_string(size), "416 with Content-Range \"%.*s\" for %lld bytes",
               static_cast<int>(range.size()), range.data(), static_cast<long long>(size));
    return;
  }
  int64_t first = TakeNumber(range);
  FUZZ_CHECK(range.starts_with("-"), "no \"-\" in the Content-Range");
  range.remove_prefix(1);
  int64_t last = TakeNumber(range);
  FUZZ_CHECK(range.starts_with("/"), "no \"/\" in the Content-Range");
  range.remove_prefix(1);
  FUZZ_CHECK(0 <= first && first <= last && last < size && TakeNumber(range) == size && range.empty(),
             "range %lld-%lld of a %lld-byte file", static_cast<long long>(first), static_cast<long long>(last),
             static_cast<long long>(size));
  const int64_t length = last - first + 1;
  FUZZ_CHECK(HeaderIn(response, "Content-length") == std::to_string(length), "Content-length for %lld bytes",
             static_cast<long long>(length));
  std::string_view body = response.substr(response.find("\r\n\r\n") + 4);
  FUZZ_CHECK(body == std::string_view(content).substr(static_cast<size_t>(first), static_cast<size_t>(length)),
             "the body of the range %lld-%lld is other bytes", static_cast<long long>(first),
             static_cast<long long>(last));
}

const std::string& UploadFolder() {
  static std::string folder = [] {
    std::string f = wyrfuzz::ScratchRoot() + "/head-uploads";
    mkdir(f.c_str(), 0755);
    return f;
  }();
  return folder;
}

// Feeds `input` to a fresh exchange, each receive as the connection hands it over, and a
// reader of its own (the exchange's step alone) the same receives, to watch its limits.
Outcome Run(std::string_view input, uint8_t pattern) {
  static wyrtest::FixedSettings settings = [] {
    wyrtest::FixedSettings s = wyrfuzz::SettingsFor(wyrfuzz::SharedFixture().share);
    s.value.upload_enabled = 1;
    s.value.upload_folder = UploadFolder();
    return s;
  }();
  auto exchange = std::make_unique<Exchange>(settings);
  RequestReader reader;
  CRequest read;
  uint32_t random = 0x9E3779B9u ^ pattern;
  auto next_size = [&]() -> size_t {
    if (pattern == 0) return kLargestReceive;
    random ^= random << 13;
    random ^= random >> 17;
    random ^= random << 5;
    return 1 + random % ((pattern & 1) ? 16 : kLargestReceive);
  };

  size_t offset = 0;
  Exchange::Step step = Exchange::Step::kNeedMore;
  while (offset < input.size() && step == Exchange::Step::kNeedMore) {
    size_t n = std::min(next_size(), input.size() - offset);
    const auto* bytes = reinterpret_cast<const uint8_t*>(input.data()) + offset;
    const Exchange::Intake intake = exchange->TakeReceived({bytes, n});
    FUZZ_CHECK(intake.consumed <= n, "took %zu of %zu bytes", intake.consumed, n);
    step = intake.step;
    if (reader.stage() != RequestReader::Stage::kEnded && !reader.head_too_large) {
      reader.Consume(bytes, n, read);
      FUZZ_CHECK(reader.line.size() <= kMaxLineLength, "line grew to %zu bytes", reader.line.size());
      FUZZ_CHECK(reader.head_length <= kMaxHeadLength + 1, "head grew to %zu bytes", reader.head_length);
    }
    offset += n;
  }

  const CRequest& request = exchange->request();
  Outcome out;
  out.state = static_cast<int>(step);
  out.head_too_large = exchange->HeadCutOff();
  out.method = request.method;
  out.url = request.url;
  out.version = request.version;
  out.headers = request.headers;
  out.content_length = request.content_length;
  out.exec_kind = request.exec_kind;
  size_t stored = 0;
  for (const auto& [name, value] : out.headers) stored += name.size() + value.size();
  FUZZ_CHECK(stored <= input.size(), "headers hold %zu bytes of a %zu-byte input", stored, input.size());
  FUZZ_CHECK(out.url.size() <= kMaxLineLength, "url of %zu bytes", out.url.size());

  if (step == Exchange::Step::kAnswerReady) {
    const std::string response = wyrtest::ReadAnswer(*exchange);
    wyrfuzz::CheckHead(response, input.substr(0, 80));
    if (input.find(wyrfuzz::kSecret) == std::string_view::npos) {
      FUZZ_CHECK(response.find(wyrfuzz::kSecret) == std::string_view::npos, "secret content sent for url \"%s\"",
                 out.url.c_str());
    }
    CheckRange(request, response);
    bool sent = response.starts_with("HTTP/1.0 200 OK") || response.starts_with("HTTP/1.0 206 ");
    if (sent && !request.file_path.empty()) {
      FUZZ_CHECK(wyrfuzz::IsInside(request.file_path, exchange->target_root()), "served %s outside %s",
                 request.file_path.c_str(), exchange->target_root().c_str());
      FUZZ_CHECK(!wyrfuzz::HasHiddenBelow(request.file_path, exchange->target_root()), "served hidden %s",
                 request.file_path.c_str());
    }
    out.response = WithoutDateLine(response);
  }
  exchange.reset();
  // An answered upload leaves a file for each file its page says it stored; one cut off
  // before its answer, only files of names it sent (those whose part came whole); neither
  // leaves a temporary file.
  std::vector<std::string> left = wyrfuzz::ListFolder(UploadFolder());
  const std::string stored_line = "<li>" + std::string(ResourceView(STR_UPLOAD_STORED_AS));
  size_t uploaded = 0;
  for (size_t at = out.response.find(stored_line); at != std::string::npos;
       at = out.response.find(stored_line, at + 1)) {
    ++uploaded;
  }
  if (step == Exchange::Step::kAnswerReady) {
    FUZZ_CHECK(left.size() <= uploaded, "%zu entries left in the upload folder (first %s) after %s", left.size(),
               left.empty() ? "" : left[0].c_str(), out.response.c_str());
  }
  for (const std::string& name : left) {
    FUZZ_CHECK(input.find(name) != std::string_view::npos, "%s stored, a name never sent", name.c_str());
    FUZZ_CHECK(name[0] != '.', "temporary file %s left behind", name.c_str());
    wyrfuzz::RemoveTree(UploadFolder() + "/" + name);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  Outcome cut = Run(input, data[0]);
  Outcome whole = Run(input, 0);
  FUZZ_CHECK(cut.state == whole.state && cut.head_too_large == whole.head_too_large && cut.method == whole.method &&
                 cut.url == whole.url && cut.version == whole.version && cut.headers == whole.headers &&
                 cut.content_length == whole.content_length && cut.exec_kind == whole.exec_kind,
             "receive edges changed the request (pattern %u)", data[0]);
  FUZZ_CHECK(cut.response == whole.response, "receive edges changed the response:\n%s\n---\n%s", cut.response.c_str(),
             whole.response.c_str());

  // DecodeUrl alone: never longer than its input, and the identity without a "%".
  std::string decoded = DecodeUrl(input);
  FUZZ_CHECK(decoded.size() <= input.size(), "decoding grew %zu bytes to %zu", input.size(), decoded.size());
  if (input.find('%') == std::string_view::npos) FUZZ_CHECK(decoded == input, "decoding changed text without %%");
  return 0;
}
