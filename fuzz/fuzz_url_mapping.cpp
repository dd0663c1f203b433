// URL mapping: any decoded URL path (every byte value, NUL included) is mapped, resolved and
// answered as a GET against a shared folder that holds hidden entries, with a secret file and
// a sibling folder that shares its name's prefix beside it. Checked on every input:
//  - a mapped path is the folder it was mapped below (the shared folder, or the image folder
//    for the image prefix) or lies below it, a "/" after the folder's text;
//  - a target with a component that starts with "." below that folder is never answered with
//    "200 OK", and nothing of a hidden entry or of the files beside the folder is ever sent;
//  - the response head is well formed (the Location of a redirect cannot split the head).
//
// Input: the URL path as the parser would have decoded it. A first byte of 0x01 instead
// drives the undecoded request target through the request line parser first.
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "platform/file_system.h"

namespace {

const std::string& ImageFolder() {
  static std::string folder = [] {
    std::string exe;
    if (!platform::GetExecutablePath(exe)) return std::string("/nonexistent");
    return exe.substr(0, exe.rfind('/')) + "/WyrSvrAdmin";
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<CWyrServer> server = wyrfuzz::MakeServer(wyrfuzz::SharedFixture().share);
  const std::string& share = server->shared_folder;
  std::string input(reinterpret_cast<const char*>(data), size);
  if (input.size() > kMaxLineLength) return 0;  // longer request lines never reach the mapping

  auto c = wyrfuzz::MakeConnection(server);
  if (!input.empty() && input[0] == '\x01') {
    c->reader.line = "GET " + input.substr(1) + " HTTP/1.0";
    c->HandleLine();
  } else {
    c->request->method = "GET";
    c->request->url = input;
  }
  const std::string url = c->request->url;

  // The mapping alone.
  std::string path = url;
  if (c->MapUrlToPath(path)) {
    bool image = url.find("/WyrSvrAdmin") != std::string::npos;
    const std::string& folder = image ? ImageFolder() : share;
    FUZZ_CHECK(c->target_root == folder, "mapped below %s instead of %s", c->target_root.c_str(), folder.c_str());
    FUZZ_CHECK(wyrfuzz::IsInside(path, folder), "url \"%s\" mapped to %s, outside %s", url.c_str(), path.c_str(),
               folder.c_str());
    FUZZ_CHECK(path.find('\0') == std::string::npos, "NUL in mapped path");
  }

  // The whole answer.
  c->target_root.clear();
  c->target_base.clear();
  c->response.buffer.clear();
  c->response.out_length = 0;
  c->DispatchRequest();
  std::string_view response = wyrfuzz::ResponseText(*c);
  wyrfuzz::CheckHead(response, url);
  if (input.find(wyrfuzz::kSecret) == std::string::npos) {
    FUZZ_CHECK(response.find(wyrfuzz::kSecret) == std::string_view::npos, "secret content sent for \"%s\"",
               url.c_str());
  }
  const std::string& file_path = c->request->file_path;
  if (response.substr(0, 15) == "HTTP/1.0 200 OK") {
    FUZZ_CHECK(!file_path.empty(), "200 without a target for \"%s\"", url.c_str());
    FUZZ_CHECK(wyrfuzz::IsInside(file_path, c->target_root), "served %s outside %s for \"%s\"", file_path.c_str(),
               c->target_root.c_str(), url.c_str());
    FUZZ_CHECK(!wyrfuzz::HasHiddenBelow(file_path, c->target_root), "served hidden %s for \"%s\"", file_path.c_str(),
               url.c_str());
  }
  if (response.substr(0, 12) == "HTTP/1.0 302") {
    // A redirect names a default entry of a folder, or the folder with its "/"; never a
    // hidden one.
    FUZZ_CHECK(!wyrfuzz::HasHiddenBelow(file_path, c->target_root), "redirect from hidden %s", file_path.c_str());
  }
  return 0;
}
