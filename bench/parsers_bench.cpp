// Micro benchmarks of the work a request costs before any byte goes out: the head through the
// connection's intake up to its answer, the date of If-Modified-Since, the mapping of the URL
// onto the shared folder, the multipart part parser of an upload, the listing page and the
// natural order its names are sorted in. Each
// runs the module's own operations on a connection object without a socket; folders are made
// under the system's temporary folder and removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/request_socket.h"
#include "listing/name_order.h"
#include "response/http_date.h"
#include "server/wyr_server.h"
#include "response/resource_strings.h"
#include "upload/upload_part.h"

namespace {

// ---- Fixtures

// A folder of its own under $TMPDIR (or /tmp), removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/wyr-bench-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

  bool MakeFolder(const std::string& relative) const {
    std::error_code error;
    std::filesystem::create_directories(path_ + "/" + relative, error);
    return !error;
  }
  // A file of `size` bytes (sparse: only its length matters here).
  bool MakeFile(const std::string& relative, off_t size) const {
    int fd = open((path_ + "/" + relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, size) == 0;
    return close(fd) == 0 && ok;
  }

 private:
  std::string path_;
};

std::shared_ptr<CWyrServer> MakeServer(const std::string& shared_folder) {
  wyr_server_params params{};
  params.port = 8080;
  snprintf(params.shared_folder, sizeof params.shared_folder, "%s", shared_folder.c_str());
  auto server = std::make_shared<CWyrServer>(params);
  server->host_name = "bench-host";
  return server;
}

// ---- 1. The request head

// What a desktop browser sends for a page: the request line and eight headers.
const std::string kBrowserHead =
    "GET /docs/reports/2024/summary%20of%20the%20year.html HTTP/1.1\r\n"
    "Host: 192.168.1.20:8080\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Connection: keep-alive\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
    "\r\n";

// The head as one receive through the connection's own intake (TakeReceived, what its read
// notification does after the receive): cut into lines and parsed, the target resolved
// below a shared folder, and the answer built, with the 4 KiB page it names after its head.
void BM_RequestHead(benchmark::State& state) {
  TempFolder share;
  if (!share.ok() || !share.MakeFolder("docs/reports/2024") ||
      !share.MakeFile("docs/reports/2024/summary of the year.html", 4096)) {
    state.SkipWithError("could not make the shared folder");
    return;
  }
  auto server = MakeServer(share.path());
  const int received = static_cast<int>(kBrowserHead.size());
  bool answered = true;
  for (auto _ : state) {
    CRequestSocket connection(server);
    std::vector<uint8_t>& area = connection.ReceiveArea();
    memcpy(area.data(), kBrowserHead.data(), kBrowserHead.size());
    connection.TakeReceived(received);
    answered = answered && connection.reader.state == StateDone && connection.request->headers.size() == 8 &&
               connection.request->status_id == STR_STATUS_200;
    benchmark::DoNotOptimize(connection.response.buffer.data());
  }
  if (!answered) state.SkipWithError("the head was not answered as expected");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * received);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));  // requests
}
BENCHMARK(BM_RequestHead);

// A path with escaped spaces and UTF-8 letters, as browsers send a file name.
void BM_DecodeUrl(benchmark::State& state) {
  const std::string url = "/Photos/2024%20Summer/Z%C3%BCrich%20%E2%80%94%20Lake%20%26%20Old%20Town%20(12).jpg";
  for (auto _ : state) {
    std::string decoded = DecodeUrl(url);
    benchmark::DoNotOptimize(decoded.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(url.size()));
}
BENCHMARK(BM_DecodeUrl);

// ---- 2. HTTP dates

void BM_ParseHttpDate(benchmark::State& state, const char* text) {
  const std::string_view view(text);
  int64_t time = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ParseHttpDate(view, time));
    benchmark::DoNotOptimize(time);
  }
  if (!ParseHttpDate(view, time) || time != 784111777) state.SkipWithError("the date was not read");
}
BENCHMARK_CAPTURE(BM_ParseHttpDate, rfc1123, "Sun, 06 Nov 1994 08:49:37 GMT");
BENCHMARK_CAPTURE(BM_ParseHttpDate, rfc850, "Sunday, 06-Nov-94 08:49:37 GMT");
BENCHMARK_CAPTURE(BM_ParseHttpDate, asctime, "Sun Nov  6 08:49:37 1994");

void BM_FileHttpDate(benchmark::State& state) {
  platform::FileTime file_time{1614834367, 0};
  for (auto _ : state) {
    std::string_view text = KeptFileHttpDate(file_time);
    benchmark::DoNotOptimize(text.data());
    ++file_time.seconds;  // a new second every time: nothing to reuse
  }
}
BENCHMARK(BM_FileHttpDate);

// ---- 3. URL to path mapping

// A shared folder with a file four folders down, and a few siblings on each level.
class MappedShare {
 public:
  MappedShare() {
    ok_ = folder_.ok() && folder_.MakeFolder("docs/reports/2024/q3");
    for (int i = 0; ok_ && i < 8; ++i) {
      ok_ = folder_.MakeFile("docs/reports/2024/q3/sheet" + std::to_string(i) + ".xls", 4096) &&
            folder_.MakeFolder("docs/other" + std::to_string(i));
    }
    ok_ = ok_ && folder_.MakeFile("docs/reports/2024/q3/summary.txt", 20000);
    server_ = MakeServer(folder_.path());
  }
  bool ok() const { return ok_; }
  const std::shared_ptr<CWyrServer>& server() const { return server_; }

 private:
  TempFolder folder_;
  bool ok_ = false;
  std::shared_ptr<CWyrServer> server_;
};

const char kNestedUrl[] = "/docs/reports/2024/q3/summary.txt";

// The mapping alone: the joined path resolved and checked to lie inside the shared folder.
void BM_MapUrlToPath(benchmark::State& state) {
  MappedShare share;
  if (!share.ok()) {
    state.SkipWithError("could not make the shared folder");
    return;
  }
  CRequestSocket connection(share.server());
  connection.request = std::make_unique<CRequest>();
  bool mapped = true;
  for (auto _ : state) {
    std::string path = kNestedUrl;
    mapped = connection.MapUrlToPath(path) && mapped;
    benchmark::DoNotOptimize(path.data());
  }
  if (!mapped) state.SkipWithError("the URL was not mapped");
}
BENCHMARK(BM_MapUrlToPath);

// The whole resolution of a GET target: mapping, the attributes of the file, the hidden check.
void BM_ResolveTarget(benchmark::State& state) {
  MappedShare share;
  if (!share.ok()) {
    state.SkipWithError("could not make the shared folder");
    return;
  }
  CRequestSocket connection(share.server());
  bool resolved = true;
  for (auto _ : state) {
    connection.request = std::make_unique<CRequest>();
    connection.request->method = "GET";
    connection.request->url = kNestedUrl;
    resolved = connection.ResolveTarget() && resolved;
    benchmark::DoNotOptimize(connection.request->file_path.data());
  }
  if (!resolved || connection.response.out_length != 0) state.SkipWithError("the target was not resolved");
}
BENCHMARK(BM_ResolveTarget);

// ---- 4. The multipart part parser

// One upload as a browser's form sends it: the part head, 1 MiB of random bytes and the
// closing delimiter, taken in receives of 64 KiB.
void BM_UploadPart(benchmark::State& state) {
  const std::string boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"filetoupload\"; filename=\"photo.jpg\"\r\n"
                           "Content-Type: image/jpeg\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  constexpr size_t kContentSize = 1024 * 1024;
  constexpr size_t kReceive = 64 * 1024;

  Chunk body(head.begin(), head.end());
  std::mt19937_64 random(20240611);
  for (size_t i = 0; i < kContentSize; i += 8) {
    uint64_t word = random();
    for (size_t k = 0; k < 8 && i + k < kContentSize; ++k) body.push_back(static_cast<uint8_t>(word >> (8 * k)));
  }
  body.insert(body.end(), tail.begin(), tail.end());

  Chunk chunk;
  chunk.reserve(kReceive + boundary.size() + CUploadPart::kDelimiterSlack + 2);
  size_t content = 0;
  bool whole = true;
  for (auto _ : state) {
    CUploadPart part(boundary);
    content = 0;
    for (size_t at = 0; at < body.size() && part.complete == 0; at += kReceive) {
      const size_t n = std::min(kReceive, body.size() - at);
      chunk.assign(body.begin() + static_cast<std::ptrdiff_t>(at), body.begin() + static_cast<std::ptrdiff_t>(at + n));
      if (!part.head_done) {
        if (!part.ParseHead(chunk)) break;
        if (!part.head_done) continue;
      } else {
        part.CutAtDelimiter(chunk);
      }
      content += chunk.size();  // where the reception would write the bytes out
      benchmark::DoNotOptimize(chunk.data());
    }
    whole = whole && part.complete != 0;
  }
  if (!whole || content != kContentSize) state.SkipWithError("the part's content did not come out whole");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_UploadPart)->Unit(benchmark::kMicrosecond);

// ---- 5. The listing page

// A folder of 1,000 entries: files of sizes from under 1K to a few MiB, one in twenty a
// folder, names of the usual length with a few that need escaping in the page.
void BM_AppendListing(benchmark::State& state) {
  constexpr int kEntries = 1000;
  TempFolder folder;
  bool made = folder.ok();
  for (int i = 0; made && i < kEntries; ++i) {
    char name[64];
    if (i % 20 == 0) {
      snprintf(name, sizeof name, "folder %03d", i);
      made = folder.MakeFolder(name);
    } else {
      snprintf(name, sizeof name, i % 50 == 1 ? "notes & drafts %04d.txt" : "IMG_%04d.jpg", i);
      made = folder.MakeFile(name, static_cast<off_t>(i) * 3217);
    }
  }
  if (!made) {
    state.SkipWithError("could not make the folder");
    return;
  }
  CRequestSocket connection(MakeServer(folder.path()));
  connection.request = std::make_unique<CRequest>();
  connection.request->url = "/photos/2024";
  connection.request->file_path = folder.path();
  for (auto _ : state) {
    // A connection's buffer as it starts, so the page's growth of it is counted.
    std::vector<uint8_t>(kReceiveSize, 0).swap(connection.response.buffer);
    connection.response.out_length = 0;
    // The batches one after the other, as if the socket drained at once.
    connection.StartListing();
    while (connection.listing) connection.AppendListingBatch();
    benchmark::DoNotOptimize(connection.response.buffer.data());
  }
  const std::string_view page(reinterpret_cast<const char*>(connection.response.buffer.data()),
                              static_cast<size_t>(connection.response.out_length));
  if (page.find("IMG_0999.jpg") == std::string_view::npos) state.SkipWithError("the page misses entries");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEntries);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * connection.response.out_length);
}
BENCHMARK(BM_AppendListing)->Unit(benchmark::kMicrosecond);

// 100,000 names as a big folder holds them (camera files, numbered entries, words in both
// cases, one in twenty a folder), shuffled, sorted in page order as a listing sorts them.
void BM_SortNames(benchmark::State& state) {
  constexpr int kNames = 100000;
  std::vector<std::string> names;
  names.reserve(kNames);
  for (int i = 0; i < kNames; ++i) {
    char name[64];
    if (i % 3 == 0) {
      snprintf(name, sizeof name, "IMG_2026%04d_%06d.jpg", i % 1000, i);
    } else if (i % 3 == 1) {
      snprintf(name, sizeof name, "entry-%05d-%d.txt", i % 1000, i);
    } else {
      snprintf(name, sizeof name, "%s %d draft %d.docx", i % 2 ? "Report" : "report", i % 1000, i);
    }
    names.emplace_back(name);
  }
  std::shuffle(names.begin(), names.end(), std::mt19937(7));
  std::vector<PageEntry> entries;
  for (auto _ : state) {
    state.PauseTiming();
    entries.clear();
    for (size_t i = 0; i < names.size(); ++i) entries.push_back({names[i], i % 20 == 0});
    state.ResumeTiming();
    SortInPageOrder(entries);
    benchmark::DoNotOptimize(entries.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kNames);
}
BENCHMARK(BM_SortNames)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
