// Multipart reception: a well-formed multipart/form-data body is built from the input (a
// boundary, a preamble, sometimes a text field before the file, the file part's head with its
// file name, its content, the delimiter line in one of its spellings, sometimes a second file
// part after it, and what follows), then cut into receives at fuzzed edges and, sometimes,
// cut short or declared with another length.
//
// The part parser (CUploadPart) is given the receives directly:
//  - it reads the file part's head and name (or the name it refuses; an empty one is no file
//    part at all), what it releases is always a prefix of the part's content, it never holds
//    back more than one delimiter line and its line break, and once the delimiter line has
//    arrived (or the declared end of the body has ended it after the boundary) the released
//    bytes are the content exactly;
//  - a body that ends before that is never complete.
// The upload reception (uploading into a real folder) is given the same receives as the
// exchange hands them over, read-only slices of body bytes:
//  - the file part is stored, exactly its content under its file name, when its delimiter
//    line has arrived and the parser accepts its name, and only then; the upload as a whole
//    is stored when that line also closes the form;
//  - a part not stored leaves no file behind (no temporary file either) and leaves the file
//    that already had that name as it was.
// WYR_FUZZ_SHOW=1 in the environment prints the body built from each input and each result.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <set>

#include "fuzz/fuzz_support.h"
#include "platform/ascii.h"
#include "upload/upload_part.h"
#include "upload/upload_reception.h"

namespace {

// Receives are cut at most this large: the edges fall inside the body.
constexpr size_t kLargestReceive = 1024;

constexpr std::string_view kKeptName = "keep.txt";
constexpr std::string_view kKeptContent = "the file that was here before\n";

// The delimiter-line rule the parser documents: with CRs dropped, "--" and the boundary, then
// "--" or nothing, then white space or nothing; at most boundary.size() + kDelimiterSlack
// bytes before its LF (CRs counted).
bool LooksLikeDelimiter(std::string_view line_with_crs, const std::string& boundary) {
  std::string text;
  for (char c : line_with_crs) {
    if (c != '\r') text += c;
  }
  if (line_with_crs.size() > boundary.size() + CUploadPart::kDelimiterSlack) return false;
  if (text.rfind("--" + boundary, 0) != 0) return false;
  size_t rest = 2 + boundary.size();
  if (text.compare(rest, 2, "--") == 0) rest += 2;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(rest), text.end(), ascii::IsWhite);
}

std::string WithoutCrs(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

// The name the parser stores for a quoted file-name value that holds no quote and no line
// feed: the value after its last "/" or "\"; false when it is refused (empty, a leading ".",
// a control byte, a CR inside the quotes included).
bool ExpectedName(const std::string& value, std::string& name) {
  name = value;
  size_t separator = name.find_last_of("\\/");
  if (separator != std::string::npos) name.erase(0, separator + 1);
  const bool control =
      std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
  return !name.empty() && name[0] != '.' && !control;
}

// Whether the reception refuses `name` although the parser takes it: a folder's front-page
// name, in any letter case, which an upload may never take.
bool FrontPageName(const std::string& name) {
  const std::string lower = ascii::ToLower(name);
  for (const char* page : {"default.html", "default.htm", "index.html", "index.htm", "default.exe", "default.bat"}) {
    if (lower == page) return true;
  }
  return false;
}

// Whether any LF-ended line of `text` would be read as a delimiter line.
bool HasDelimiterLine(std::string_view text, const std::string& boundary) {
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) return false;
    if (LooksLikeDelimiter(text.substr(start, lf - start), boundary)) return true;
    start = lf + 1;
  }
}

std::string CleanBoundary(std::string text) {
  std::string out;
  for (char c : text) {
    if (c != '\r' && c != '\n' && c != ';' && c != '"' && c != '\0' && c != ' ' && c != '\t' && c != '\v' &&
        c != '\f') {
      out += c;
    }
  }
  return out.substr(0, 70);
}

// A name the parser must accept and keep as it is.
std::string CleanName(const std::string& text) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.+~";
  std::string out;
  for (unsigned char c : text) out += kAlphabet[c % (sizeof kAlphabet - 1)];
  if (out.empty() || out[0] == '.') out.insert(0, "f");
  return out.substr(0, 60);
}

const std::string& UploadFolder() {
  static std::string folder = [] {
    std::string f = wyrfuzz::ScratchRoot() + "/uploads";
    mkdir(f.c_str(), 0755);
    return f;
  }();
  return folder;
}

// What the parser releases, gathered.
class Released final : public ContentSink {
 public:
  explicit Released(std::string& into) : into_(into) {}
  virtual ~Released() = default;
  void Write(const uint8_t* data, size_t size) override { into_.append(reinterpret_cast<const char*>(data), size); }

 private:
  std::string& into_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string boundary = CleanBoundary(in.ConsumeRandomLengthString(80));
  if (boundary.empty()) boundary = "b7Q";
  const uint8_t name_kind = in.ConsumeIntegral<uint8_t>();
  std::string raw_name = in.ConsumeRandomLengthString(64);
  // 0..2: a name the parser keeps as it is; 3: the name of a file already there; 4: raw bytes.
  std::string file_name = name_kind % 5 == 3 ? std::string(kKeptName) : CleanName(raw_name);
  const bool raw = name_kind % 5 == 4;
  std::string preamble = in.ConsumeRandomLengthString(200);
  std::string extra_header = in.ConsumeRandomLengthString(100);
  const uint8_t spelling = in.ConsumeIntegral<uint8_t>();
  std::string epilogue = in.ConsumeRandomLengthString(100);
  const uint8_t end_kind = in.ConsumeIntegral<uint8_t>();
  const uint32_t end_at = in.ConsumeIntegral<uint32_t>();
  const uint8_t head_bytes = in.ConsumeIntegral<uint8_t>();
  std::vector<size_t> sizes;
  for (int i = 0; i < 8; ++i) sizes.push_back(in.ConsumeIntegralInRange<size_t>(1, kLargestReceive));
  const bool text_field = in.ConsumeBool();
  std::string field_content = in.ConsumeRandomLengthString(200);
  std::string second_content = in.ConsumeRandomLengthString(300);
  std::string content = in.ConsumeRemainingBytesAsString();

  // ---- The body
  const char* eol = (spelling & 1) ? "\n" : "\r\n";
  // A text field before the file, as forms with other fields and requests' data= send it.
  std::string field;
  if (text_field) {
    field = "--" + boundary + eol + "Content-Disposition: form-data; name=\"note\"" + eol + eol + field_content + eol;
  }
  std::string head = "--" + boundary + eol;
  head += std::string("Content-Disposition: form-data; name=\"file\"; filename=\"") +
          (raw ? raw_name : file_name) + "\"" + eol;
  extra_header.erase(std::remove(extra_header.begin(), extra_header.end(), '\n'), extra_header.end());
  if (!extra_header.empty() && extra_header.find(':') != std::string::npos) head += extra_header + eol;
  head += eol;
  const char* before = (spelling & 2) ? "\n" : "\r\n";
  // A second file part, as a browser's multiple field sends it: the first part's delimiter
  // line opens it, and the closing line follows its content.
  const bool second_file = (spelling & 32) != 0;
  const bool first_closes = !second_file && (spelling & 4) == 0;
  std::string delimiter = "--" + boundary + (first_closes ? "--" : "") + ((spelling & 8) ? "  " : "") + eol;
  const std::string second_name = "2-" + CleanName(raw_name);
  if (!preamble.empty() && preamble.back() != '\n') preamble += eol;
  std::string body = preamble + field + head;
  const size_t content_start = body.size();
  body += content + before + delimiter;
  const size_t whole_end = body.size();  // the delimiter line is complete here
  size_t second_start = 0, second_end = 0;
  if (second_file) {
    body += std::string("Content-Disposition: form-data; name=\"file\"; filename=\"") + second_name + "\"" + eol + eol;
    second_start = body.size();
    body += second_content + before + "--" + boundary + "--" + eol;
    second_end = body.size();
  }
  body += epilogue;

  // Inputs that are not a valid body of this shape are left alone: a line of the preamble, of
  // the head after its first line or of a content that would itself be read as a delimiter
  // line; a content whose last byte is a CR before a lone LF (the two read as one CR LF); a
  // second disposition header; a raw name that would end the line or the quotes; after a
  // delimiter line that does not close the form, an epilogue that holds the boundary or a
  // file name (it is read as parts); two parts of one name.
  if (HasDelimiterLine(preamble, boundary)) return 0;
  if (text_field && HasDelimiterLine(field_content + eol, boundary)) return 0;
  if (HasDelimiterLine(std::string_view(head).substr(head.find('\n') + 1), boundary)) return 0;
  for (const std::string* part : {&content, &second_content}) {
    if (HasDelimiterLine(*part + before, boundary)) return 0;
    if (!part->empty() && part->back() == '\r' && before[0] == '\n') return 0;
  }
  std::string lower;  // any letter case, CRs dropped: a header that might be read as one is left out
  for (char ch : extra_header) {
    if (ch != '\r') lower += ascii::Lower(ch);
  }
  if (lower.find("content-disposition") != std::string::npos) return 0;
  if (raw && (raw_name.find('\n') != std::string::npos || raw_name.find('"') != std::string::npos)) return 0;
  if (!first_closes && !second_file &&
      (epilogue.find("--" + boundary) != std::string::npos || epilogue.find("filename=") != std::string::npos)) {
    return 0;
  }
  // Quotes keep a ";" and anything else in the name; only the rules of ExpectedName apply. An
  // empty name is a file field with no file chosen.
  std::string expected_name = file_name;
  const bool name_accepted = !raw || ExpectedName(raw_name, expected_name);
  const bool file_part = !raw || !raw_name.empty();
  if (second_file && name_accepted && expected_name == second_name) return 0;

  // How the body arrives: whole, cut short, or declared longer than what is sent.
  size_t sent = body.size();
  int64_t declared = static_cast<int64_t>(body.size());
  switch (end_kind % 4) {
    case 1: sent = end_at % (body.size() + 1); declared = static_cast<int64_t>(sent); break;  // ends early
    case 2: sent = end_at % (body.size() + 1); break;  // the peer goes away mid-body
    case 3: declared = static_cast<int64_t>(end_at % (body.size() + 1)); break;  // extra bytes after the body
    default: break;
  }
  const std::string_view arriving = std::string_view(body).substr(0, sent);
  const size_t body_seen = std::min(sent, static_cast<size_t>(declared));
  // Whether a file part is whole, and what it then holds: its delimiter line has arrived, or
  // the declared end of the body ends a last line that reads as a delimiter line. That line
  // may lie inside the content when the declared length cuts it short; the content before
  // the line break ahead of it is then what the part holds. Whether the line closes the form.
  const bool ended_by_length = body_seen == static_cast<size_t>(std::max<int64_t>(declared, 0));
  struct Fate {
    bool whole = false;
    bool closes = false;
    std::string expected;
  };
  auto fate_of = [&](size_t start, const std::string& part_content, size_t end, bool closing) {
    Fate fate{body_seen >= end, body_seen >= end && closing, part_content};
    if (!fate.whole && ended_by_length && body_seen >= start) {
      size_t line_start = body.rfind('\n', body_seen - 1);
      line_start = line_start == std::string::npos || line_start + 1 < start ? start : line_start + 1;
      const std::string_view last_line = std::string_view(body).substr(line_start, body_seen - line_start);
      if (LooksLikeDelimiter(last_line, boundary)) {
        fate.whole = true;
        fate.closes = WithoutCrs(std::string(last_line)).compare(2 + boundary.size(), 2, "--") == 0;
        size_t cut = line_start;
        if (cut > start) --cut;  // the LF
        if (cut > start && body[cut - 1] == '\r') --cut;
        fate.expected = body.substr(start, std::min(cut - start, part_content.size()));
      }
    }
    return fate;
  };
  const Fate first = fate_of(content_start, content, whole_end, first_closes);
  const bool second_read = second_file && !first.closes && body_seen >= second_start;
  const Fate second = second_read ? fate_of(second_start, second_content, second_end, true) : Fate{};
  const bool form_closes = first.closes || second.closes;

  if (getenv("WYR_FUZZ_SHOW") != nullptr) {
    fprintf(stderr, "boundary \"%s\" name \"%s\" sent %zu of %zu declared %lld content %zu at %zu, second at %zu\n",
            boundary.c_str(), file_name.c_str(), sent, body.size(), static_cast<long long>(declared), content.size(),
            content_start, second_start);
    fwrite(body.data(), 1, body.size(), stderr);
    fprintf(stderr, "\n-- receive sizes:");
    for (size_t n : sizes) fprintf(stderr, " %zu", n);
    fprintf(stderr, "\n");
  }

  // ---- The part parser alone, part after part as the reception reads them
  {
    struct Read {
      std::string name;  // a refused one after "!"
      std::string released;
      bool complete = false;
    };
    std::vector<Read> read;
    CUploadPart part(boundary);
    bool ok = true;
    size_t offset = 0;
    for (size_t k = 0; offset < body_seen && ok && !part.closed; ++k) {
      size_t n = std::min(sizes[k % sizes.size()], body_seen - offset);
      // A copy the size of the receive, so that a read past it is caught.
      const std::vector<uint8_t> receive(arriving.begin() + static_cast<std::ptrdiff_t>(offset),
                                         arriving.begin() + static_cast<std::ptrdiff_t>(offset + n));
      offset += n;
      std::span<const uint8_t> rest = receive;
      while (!part.closed) {
        if (!part.head_done) {
          size_t used = 0;
          ok = part.ParseHead(rest, used);
          if (!ok) break;
          rest = rest.subspan(used);
          if (!part.head_done) break;
          read.push_back({part.file_name.empty() ? "!" + part.refused_name : part.file_name, "", false});
        }
        if (!part.complete) {
          if (rest.empty()) break;
          Released sink(read.back().released);
          rest = rest.subspan(part.CutAtDelimiter(rest, sink));
          FUZZ_CHECK(part.HeldLength() <= boundary.size() + CUploadPart::kDelimiterSlack + 2, "holds %zu bytes",
                     part.HeldLength());
          if (!part.complete) break;
        }
        read.back().complete = true;
        if (part.closed) break;
        part.NextPart();
      }
    }
    // No bound of the head can be reached by these bodies.
    FUZZ_CHECK(ok, "head refused (boundary \"%s\", name \"%s\")", boundary.c_str(), expected_name.c_str());
    if (ended_by_length && !part.closed) {
      part.EndOfBody();
      if (part.head_done && part.complete) read.back().complete = true;
    }
    // (Before the file part, a last line cut short may read as the closing line too: the form
    // then has no file either way.)
    if (body_seen >= content_start) {
      FUZZ_CHECK(part.closed == form_closes, "the form read as %s", part.closed ? "closed" : "open");
    }
    // The file parts that began, in order, with what each must come to.
    struct Want {
      std::string name;  // empty for a name refused
      const std::string* content;
      const Fate* fate;
    };
    std::vector<Want> want;
    if (file_part && body_seen >= content_start) want.push_back({name_accepted ? expected_name : "", &content, &first});
    if (second_read && body_seen >= second_start) want.push_back({second_name, &second_content, &second});
    FUZZ_CHECK(read.size() == want.size(), "%zu file parts read, %zu sent", read.size(), want.size());
    for (size_t i = 0; i < read.size(); ++i) {
      const Read& got = read[i];
      const Want& w = want[i];
      if (w.name.empty()) {
        FUZZ_CHECK(got.name.size() > 1 && got.name[0] == '!', "file part %zu: refused name read as \"%s\"", i,
                   got.name.c_str());
      } else {
        FUZZ_CHECK(got.name == w.name, "file part %zu: name \"%s\"", i, got.name.c_str());
      }
      FUZZ_CHECK(w.content->compare(0, got.released.size(), got.released) == 0 && got.released.size() <= w.content->size(),
                 "file part %zu: released %zu bytes that are not the content's start", i, got.released.size());
      FUZZ_CHECK(got.complete == w.fate->whole, "file part %zu %s before its delimiter line arrived", i,
                 got.complete ? "complete" : "not complete");
      if (w.fate->whole) {
        FUZZ_CHECK(got.released == w.fate->expected, "file part %zu: content of %zu bytes released as %zu bytes", i,
                   w.fate->expected.size(), got.released.size());
      }
    }
  }

  // ---- The reception into a folder
  static const ServerSettings settings = [] {
    ServerSettings s;
    s.shared_folder = wyrfuzz::SharedFixture().share;
    s.upload_enabled = 1;
    s.upload_folder = UploadFolder();
    return s;
  }();
  const std::string& folder = UploadFolder();
  wyrfuzz::WriteFile(folder + "/" + std::string(kKeptName), kKeptContent);

  int result = 1;
  {
    UploadReception reception;
    // Sent as it is, or in quotes as some clients do.
    const std::string content_type =
        "multipart/form-data; boundary=" + ((spelling & 16) ? "\"" + boundary + "\"" : boundary);
    const UploadRequest request{"POST", content_type, declared};
    // The first call comes with the end of the request head and none, some or all of the
    // body behind it, as the exchange makes it.
    size_t offset = 0;
    int64_t received = 0;
    for (size_t k = 0; (k == 0 || offset < sent) && result == 1; ++k) {
      size_t n = std::min(k == 0 && (head_bytes & 1) != 0 ? 0 : sizes[k % sizes.size()], sent - offset);
      const size_t taken =
          static_cast<size_t>(std::clamp<int64_t>(declared - received, 0, static_cast<int64_t>(n)));
      const std::vector<uint8_t> slice(arriving.begin() + static_cast<std::ptrdiff_t>(offset),
                                       arriving.begin() + static_cast<std::ptrdiff_t>(offset + taken));
      offset += n;
      received += static_cast<int64_t>(taken);
      reception.Receive(settings, request, slice, received >= declared);
      result = reception.result();
      if (getenv("WYR_FUZZ_SHOW") != nullptr) fprintf(stderr, "receive of %zu: result %d\n", n, result);
      FUZZ_CHECK(result >= 1 && result <= 3, "result %d", result);
    }
    // Leaving the scope is the connection ending, finished or not.
  }

  // Each file part is stored when it is whole under a name we accept; the upload as a whole
  // when every file part of a closed form was.
  const bool storable = name_accepted && !FrontPageName(expected_name);
  std::vector<std::pair<std::string, const std::string*>> stored;  // name, content
  if (first.whole && storable) stored.push_back({expected_name, &first.expected});
  if (second.whole) stored.push_back({second_name, &second.expected});
  const bool all_stored = (file_part || second_read) && (!file_part || (first.whole && storable)) &&
                          (!second_file || second.whole || first.closes);
  FUZZ_CHECK((result == 2) == (form_closes && all_stored), "result %d for a form %s, %s stored", result,
             form_closes ? "closed" : "not closed", all_stored ? "every file" : "not every file");
  std::vector<std::string> left = wyrfuzz::ListFolder(folder);
  bool kept_replaced = false;
  for (const auto& [name, expected] : stored) {
    FUZZ_CHECK(wyrfuzz::ReadFile(folder + "/" + name) == *expected, "%s: stored bytes differ from the content of %zu",
               name.c_str(), expected->size());
    kept_replaced = kept_replaced || name == kKeptName;
  }
  for (const std::string& name : left) {
    bool known = name == kKeptName;
    for (const auto& entry : stored) known = known || name == entry.first;
    FUZZ_CHECK(known, "left behind: %s", name.c_str());
  }
  if (!kept_replaced) {
    FUZZ_CHECK(wyrfuzz::ReadFile(folder + "/" + std::string(kKeptName)) == kKeptContent, "the kept file changed");
  }
  for (const std::string& name : left) wyrfuzz::RemoveTree(folder + "/" + name);
  return 0;
}
