// Request heads: the bytes a client sends, cut into receives of fuzzed sizes, go through the
// connection's own intake (TakeReceived: the line reader, the request line and header parser,
// Content-Length, the upload reception, the URL decoding and the dispatch) against a small
// shared folder. Checked on every input:
//  - the line and the head stay within their limits, whatever the input (bounded memory);
//  - the result does not depend on where the receive edges fall: the same bytes in receives
//    of the largest size give the same request and the same response;
//  - the response head is well formed (no header can be split or injected);
//  - a body that comes with the head is taken by the upload reception (uploads are on), and
//    leaves at most the one stored file behind, never a temporary file;
//  - nothing of a hidden entry or of a file beside the shared folder is ever sent;
//  - a 206 names a range inside the file, announces its length, and sends exactly those
//    bytes (or leaves exactly them to stream); a 416 names the file's size; neither comes
//    without a Range header.
//
// Input: byte 0 chooses the receive sizes, the rest is what the client sends.
#include <algorithm>
#include <cstdint>
#include <map>

#include "fuzz/fuzz_support.h"
#include "response/resource_strings.h"

namespace {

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

// A 206 or 416 answer against the file it was made of.
void CheckRange(const CRequestSocket& c, std::string_view response) {
  const bool part = response.starts_with("HTTP/1.0 206 ");
  if (!part && !response.starts_with("HTTP/1.0 416 ")) return;
  FUZZ_CHECK(!c.request->HeaderValue("Range").empty(), "%.*s without a Range header", 12, response.data());
  std::string content = wyrfuzz::ReadFile(c.request->file_path);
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
  if (c.stream.file) {  // streamed after the head
    FUZZ_CHECK(body.empty() && c.stream.offset == first && c.stream.remaining == length,
               "streaming %lld bytes from %lld for the range %lld-%lld", static_cast<long long>(c.stream.remaining),
               static_cast<long long>(c.stream.offset), static_cast<long long>(first), static_cast<long long>(last));
  } else {
    FUZZ_CHECK(body == std::string_view(content).substr(static_cast<size_t>(first), static_cast<size_t>(length)),
               "the body of the range %lld-%lld is other bytes", static_cast<long long>(first),
               static_cast<long long>(last));
  }
}

const std::string& UploadFolder() {
  static std::string folder = [] {
    std::string f = wyrfuzz::ScratchRoot() + "/head-uploads";
    mkdir(f.c_str(), 0755);
    return f;
  }();
  return folder;
}

// Feeds `input` to a fresh connection, each receive as its receive handler hands it over.
Outcome Run(std::string_view input, uint8_t pattern) {
  static std::shared_ptr<CWyrServer> server = [] {
    auto s = wyrfuzz::MakeServer(wyrfuzz::SharedFixture().share);
    s->upload_enabled = 1;
    s->upload_folder = UploadFolder();
    return s;
  }();
  auto c = wyrfuzz::MakeConnection(server);
  uint32_t random = 0x9E3779B9u ^ pattern;
  auto next_size = [&]() -> size_t {
    if (pattern == 0) return kReceiveSize;
    random ^= random << 13;
    random ^= random >> 17;
    random ^= random << 5;
    return 1 + random % ((pattern & 1) ? 16 : kReceiveSize);
  };

  size_t offset = 0;
  while (offset < input.size() && c->reader.state != StateDone) {
    FUZZ_CHECK(c->response.buffer.size() == kReceiveSize, "buffer resized to %zu while reading",
               c->response.buffer.size());
    std::vector<uint8_t>& area = c->ReceiveArea();
    size_t n = std::min({next_size(), input.size() - offset, area.size()});
    memcpy(area.data(), input.data() + offset, n);
    offset += n;
    c->TakeReceived(static_cast<int>(n));
    FUZZ_CHECK(c->reader.line.size() <= kMaxLineLength, "line grew to %zu bytes", c->reader.line.size());
    FUZZ_CHECK(c->reader.head_length <= kMaxHeadLength + 1, "head grew to %zu bytes", c->reader.head_length);
    FUZZ_CHECK(c->upload_result >= 0 && c->upload_result <= 3, "upload result %d", c->upload_result);
    if (c->reader.state != StateDone) {
      FUZZ_CHECK(c->response.buffer.size() == kReceiveSize, "the intake left the buffer at %zu bytes",
                 c->response.buffer.size());
    }
  }

  Outcome out;
  out.state = c->reader.state;
  out.head_too_large = c->reader.head_too_large;
  out.method = c->request->method;
  out.url = c->request->url;
  out.version = c->request->version;
  out.headers = c->request->headers;
  out.content_length = c->request->content_length;
  out.exec_kind = c->request->exec_kind;
  size_t stored = 0;
  for (const auto& [name, value] : out.headers) stored += name.size() + value.size();
  FUZZ_CHECK(stored <= c->reader.head_length, "headers hold %zu bytes of a %zu-byte head", stored,
             c->reader.head_length);
  FUZZ_CHECK(out.url.size() <= kMaxLineLength, "url of %zu bytes", out.url.size());

  if (c->reader.state == StateDone) {
    std::string_view response = wyrfuzz::ResponseText(*c);
    wyrfuzz::CheckHead(response, input.substr(0, 80));
    if (input.find(wyrfuzz::kSecret) == std::string_view::npos) {
      FUZZ_CHECK(response.find(wyrfuzz::kSecret) == std::string_view::npos, "secret content sent for url \"%s\"",
                 out.url.c_str());
    }
    CheckRange(*c, response);
    bool sent = response.starts_with("HTTP/1.0 200 OK") || response.starts_with("HTTP/1.0 206 ");
    if (sent && !c->request->file_path.empty()) {
      FUZZ_CHECK(wyrfuzz::IsInside(c->request->file_path, c->target_root), "served %s outside %s",
                 c->request->file_path.c_str(), c->target_root.c_str());
      FUZZ_CHECK(!wyrfuzz::HasHiddenBelow(c->request->file_path, c->target_root), "served hidden %s",
                 c->request->file_path.c_str());
    }
    out.response = WithoutDateLine(response);
  }
  c.reset();
  // An upload leaves its file when it was stored, and nothing else: no temporary file.
  std::vector<std::string> left = wyrfuzz::ListFolder(UploadFolder());
  bool uploaded = out.response.find(ResourceView(STR_UPLOAD_DONE)) != std::string::npos;
  FUZZ_CHECK(left.size() <= (uploaded ? 1u : 0u), "%zu entries left in the upload folder (first %s) after %s",
             left.size(), left.empty() ? "" : left[0].c_str(), out.response.c_str());
  for (const std::string& name : left) {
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
