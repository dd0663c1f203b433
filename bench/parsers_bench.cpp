// Micro benchmarks of the work a request costs before any byte goes out: the head through an
// exchange up to its answer, the date of If-Modified-Since, the mapping of the URL onto the
// shared folder, the multipart part parser and the reception of an upload, the listing page
// and the natural order its names are sorted in. Each runs the module's own operations with
// no connection and no socket; folders are made under the system's temporary folder and
// removed at the end.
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

#include "common/http_date.h"
#include "common/resource_strings.h"
#include "http/exchange.h"
#include "http/url_mapping.h"
#include "listing/listing_page.h"
#include "listing/name_order.h"
#include "platform/file_system.h"
#include "tests/unit/exchange_driver.h"
#include "upload/upload_part.h"
#include "upload/upload_reception.h"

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

std::unique_ptr<wyrtest::FixedSettings> MakeSettings(const std::string& shared_folder) {
  auto settings = std::make_unique<wyrtest::FixedSettings>();
  settings->value.shared_folder = shared_folder;
  settings->value.host_name = "bench-host";
  settings->value.port = 8080;
  return settings;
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

// The head as one receive through an exchange, as the connection hands it over: cut into
// lines and parsed, the target resolved below a shared folder, and the answer written, with
// the 4 KiB page it names after its head.
void BM_RequestHead(benchmark::State& state) {
  TempFolder share;
  if (!share.ok() || !share.MakeFolder("docs/reports/2024") ||
      !share.MakeFile("docs/reports/2024/summary of the year.html", 4096)) {
    state.SkipWithError("could not make the shared folder");
    return;
  }
  auto settings = MakeSettings(share.path());
  const int received = static_cast<int>(kBrowserHead.size());
  const std::span<const uint8_t> head(reinterpret_cast<const uint8_t*>(kBrowserHead.data()), kBrowserHead.size());
  bool answered = true;
  for (auto _ : state) {
    Exchange exchange(*settings);
    const Exchange::Intake intake = exchange.TakeReceived(head);
    ResponseBuffer out;
    std::unique_ptr<BodySource> body = exchange.WriteAnswer(out);
    answered = answered && intake.step == Exchange::Step::kAnswerReady && body == nullptr &&
               exchange.request().headers.size() == 8 && exchange.request().status_id == STR_STATUS_200;
    benchmark::DoNotOptimize(out.buffer.data());
  }
  if (!answered) state.SkipWithError("the head was not answered as expected");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * received);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));  // requests
}
BENCHMARK(BM_RequestHead);

// The same with uploads on, into a folder of the share beside the file's: what telling
// whether the file is a visitor's upload (which would be sent sandboxed) adds to a request.
void BM_RequestHeadWithUploadsOn(benchmark::State& state) {
  TempFolder share;
  if (!share.ok() || !share.MakeFolder("docs/reports/2024") || !share.MakeFolder("incoming") ||
      !share.MakeFile("docs/reports/2024/summary of the year.html", 4096)) {
    state.SkipWithError("could not make the shared folder");
    return;
  }
  auto settings = MakeSettings(share.path());
  settings->value.upload_enabled = 1;
  settings->value.upload_folder = share.path() + "/incoming";
  const std::span<const uint8_t> head(reinterpret_cast<const uint8_t*>(kBrowserHead.data()), kBrowserHead.size());
  bool answered = true;
  for (auto _ : state) {
    Exchange exchange(*settings);
    answered = exchange.TakeReceived(head).step == Exchange::Step::kAnswerReady && answered;
    ResponseBuffer out;
    std::unique_ptr<BodySource> body = exchange.WriteAnswer(out);
    answered = answered && body == nullptr && exchange.request().status_id == STR_STATUS_200;
    benchmark::DoNotOptimize(out.buffer.data());
  }
  if (!answered) state.SkipWithError("the head was not answered as expected");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));  // requests
}
BENCHMARK(BM_RequestHeadWithUploadsOn);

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
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return folder_.path(); }

 private:
  TempFolder folder_;
  bool ok_ = false;
};

const char kNestedUrl[] = "/docs/reports/2024/q3/summary.txt";

// The mapping alone: the joined path resolved and checked to lie inside the shared folder.
void BM_MapUrlToPath(benchmark::State& state) {
  MappedShare share;
  if (!share.ok()) {
    state.SkipWithError("could not make the shared folder");
    return;
  }
  bool mapped = true;
  for (auto _ : state) {
    std::string path = kNestedUrl;
    MappedRoot root;
    mapped = MapUrlToPath(path, share.path(), root) && mapped;
    benchmark::DoNotOptimize(path.data());
  }
  if (!mapped) state.SkipWithError("the URL was not mapped");
}
BENCHMARK(BM_MapUrlToPath);

// The whole resolution of a GET target as the exchange makes it: mapping, the attributes of
// the file, the hidden check.
void BM_ResolveTarget(benchmark::State& state) {
  MappedShare share;
  if (!share.ok()) {
    state.SkipWithError("could not make the shared folder");
    return;
  }
  bool resolved = true;
  for (auto _ : state) {
    std::string path = kNestedUrl;
    MappedRoot root;
    uint32_t attributes = 0;
    resolved = MapUrlToPath(path, share.path(), root) && FindExistingTarget(path, attributes) && resolved;
    attributes = HiddenBelowRoot(path, root.root.size(), attributes);
    resolved = resolved && (attributes & platform::kAttributeHidden) == 0;
    benchmark::DoNotOptimize(path.data());
  }
  if (!resolved) state.SkipWithError("the target was not resolved");
}
BENCHMARK(BM_ResolveTarget);

// ---- 4. The multipart part parser and the upload reception

// A form's body: the part's head, `content_size` random bytes and the closing delimiter.
std::vector<uint8_t> UploadBody(const std::string& head, size_t content_size, const std::string& tail) {
  std::vector<uint8_t> body(head.begin(), head.end());
  std::mt19937_64 random(20240611);
  for (size_t i = 0; i < content_size; i += 8) {
    uint64_t word = random();
    for (size_t k = 0; k < 8 && i + k < content_size; ++k) body.push_back(static_cast<uint8_t>(word >> (8 * k)));
  }
  body.insert(body.end(), tail.begin(), tail.end());
  return body;
}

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

  const std::vector<uint8_t> body = UploadBody(head, kContentSize, tail);
  // Where the reception would write the bytes out.
  class Counted final : public ContentSink {
   public:
    virtual ~Counted() = default;
    void Write(const uint8_t* data, size_t size) override {
      benchmark::DoNotOptimize(data);
      bytes += size;
    }
    size_t bytes = 0;
  } content;
  bool whole = true;
  for (auto _ : state) {
    CUploadPart part(boundary);
    content.bytes = 0;
    for (size_t at = 0; at < body.size() && part.complete == 0; at += kReceive) {
      std::span<const uint8_t> receive(body.data() + at, std::min(kReceive, body.size() - at));
      if (!part.head_done) {
        size_t used = 0;
        if (!part.ParseHead(receive, used)) break;
        if (!part.head_done) continue;
        receive = receive.subspan(used);
      }
      part.CutAtDelimiter(receive, content);
    }
    whole = whole && part.complete != 0;
  }
  const size_t stored = content.bytes;
  if (!whole || stored != kContentSize) state.SkipWithError("the part's content did not come out whole");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_UploadPart)->Unit(benchmark::kMicrosecond);

// A 1 MiB upload stored in a folder, its body handed to the reception in receives of the
// given size (a segment's payload; a fast client's), as the exchange hands them over: what
// one receive costs, the write of its bytes into the file included (per_receive, in seconds
// of CPU time with an SI prefix: 4u is 4 us).
void BM_UploadReception(benchmark::State& state) {
  TempFolder folder;
  if (!folder.ok() || !folder.MakeFolder("in")) {
    state.SkipWithError("could not make the upload folder");
    return;
  }
  const std::string boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
  const std::vector<uint8_t> body =
      UploadBody("--" + boundary + "\r\nContent-Disposition: form-data; name=\"filetoupload\"; filename=\"p.jpg\"\r\n"
                 "Content-Type: image/jpeg\r\n\r\n", 1024 * 1024, "\r\n--" + boundary + "--\r\n");
  ServerSettings settings;
  settings.shared_folder = folder.path() + "/share";
  settings.upload_enabled = 1;
  settings.upload_folder = folder.path() + "/in";
  const std::string content_type = "multipart/form-data; boundary=" + boundary;
  const UploadRequest request{"POST", content_type, static_cast<int64_t>(body.size())};
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> area(256 * 1024);  // the thread's receive area
  int64_t receives = 0;
  bool stored = true;
  for (auto _ : state) {
    UploadReception reception;
    for (size_t at = 0; at < body.size() && !reception.Finished(); at += size) {
      const size_t n = std::min(size, body.size() - at);
      memcpy(area.data(), body.data() + at, n);  // what the receive itself does
      reception.Receive(settings, request, std::span<const uint8_t>(area.data(), n), at + n >= body.size());
      ++receives;
    }
    stored = stored && reception.result() == kUploadStored;
  }
  if (!stored) state.SkipWithError("the upload was not stored");
  state.counters["per_receive"] =
      benchmark::Counter(static_cast<double>(receives), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_UploadReception)->Arg(1460)->Arg(16 * 1024)->Unit(benchmark::kMillisecond);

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
  ResponseBuffer out;
  for (auto _ : state) {
    // A buffer as it starts, so the page's growth of it is counted.
    std::vector<uint8_t>().swap(out.buffer);
    out.out_length = 0;
    // The heading, then the batches one after the other, as if the socket drained at once.
    ListingPage page("/photos/2024", folder.path(), "bench-host", 1, false);
    BufferAppender appender = out.Appender();
    page.AppendBatch(appender, 0);
    while (!page.Ended()) page.Fill(appender);
    benchmark::DoNotOptimize(out.buffer.data());
  }
  const std::string_view page(reinterpret_cast<const char*>(out.buffer.data()), static_cast<size_t>(out.out_length));
  if (page.find("IMG_0999.jpg") == std::string_view::npos) state.SkipWithError("the page misses entries");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEntries);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * out.out_length);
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
