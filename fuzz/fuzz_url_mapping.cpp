// URL mapping: any decoded URL path (every byte value, NUL included) is mapped, resolved and
// answered as a GET against a shared folder that holds hidden entries, with a secret file and
// a sibling folder that shares its name's prefix beside it. Checked on every input:
//  - a mapped path is the folder it was mapped below (the shared folder, or the image folder
//    for the image prefix) or lies below it, a "/" after the folder's text;
//  - a target with a component that starts with "." below that folder is never answered with
//    "200 OK", and nothing of a hidden entry or of the files beside the folder is ever sent;
//  - the response head is well formed (the Location of a redirect cannot split the head).
//
// Input: the URL path as the parser would have decoded it, sent to an exchange with every byte
// escaped. A first byte of 0x01 instead sends the rest as the request target as it is.
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "http/url_mapping.h"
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
  static wyrtest::FixedSettings settings = wyrfuzz::SettingsFor(wyrfuzz::SharedFixture().share);
  const std::string& share = settings.value.shared_folder;
  std::string input(reinterpret_cast<const char*>(data), size);
  // Sent with every byte escaped, the request line must stay within its limit.
  if (3 * input.size() + 16 > kMaxLineLength) return 0;

  // The request line: the target as it is, or every byte of the decoded path escaped, so
  // that the path the parser decodes is exactly the input, whatever its bytes.
  std::string target;
  if (!input.empty() && input[0] == '\x01') {
    target = input.substr(1);
  } else {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : input) {
      target += '%';
      target += kHex[c >> 4];
      target += kHex[c & 15];
    }
  }
  Exchange exchange(settings);
  wyrtest::Feed(exchange, "GET " + target + " HTTP/1.0\r\n\r\n", kMaxLineLength);
  const std::string url = exchange.request().url;
  // (An empty path cannot be sent: the version would be taken for it.)
  if (!input.empty() && input[0] != '\x01') FUZZ_CHECK(url == input, "the escaped path decoded as \"%s\"", url.c_str());

  // The mapping alone, of the decoded path as given (as parsed, for a target sent as it is).
  const std::string& decoded = !input.empty() && input[0] == '\x01' ? url : input;
  std::string path = decoded;
  MappedRoot mapped;
  if (MapUrlToPath(path, share, mapped)) {
    bool image = decoded.find("/WyrSvrAdmin") != std::string::npos;
    const std::string& folder = image ? ImageFolder() : share;
    FUZZ_CHECK(mapped.root == folder, "mapped below %s instead of %s", mapped.root.c_str(), folder.c_str());
    FUZZ_CHECK(wyrfuzz::IsInside(path, folder), "url \"%s\" mapped to %s, outside %s", decoded.c_str(), path.c_str(),
               folder.c_str());
    FUZZ_CHECK(path.find('\0') == std::string::npos, "NUL in mapped path");
  }

  // The whole answer.
  const std::string response = wyrtest::ReadAnswer(exchange);
  wyrfuzz::CheckHead(response, url);
  if (input.find(wyrfuzz::kSecret) == std::string::npos) {
    FUZZ_CHECK(response.find(wyrfuzz::kSecret) == std::string_view::npos, "secret content sent for \"%s\"",
               url.c_str());
  }
  const std::string& file_path = exchange.request().file_path;
  const std::string& root = exchange.target_root();
  if (response.substr(0, 15) == "HTTP/1.0 200 OK") {
    FUZZ_CHECK(!file_path.empty(), "200 without a target for \"%s\"", url.c_str());
    FUZZ_CHECK(wyrfuzz::IsInside(file_path, root), "served %s outside %s for \"%s\"", file_path.c_str(),
               root.c_str(), url.c_str());
    FUZZ_CHECK(!wyrfuzz::HasHiddenBelow(file_path, root), "served hidden %s for \"%s\"", file_path.c_str(),
               url.c_str());
  }
  if (response.substr(0, 12) == "HTTP/1.0 302") {
    // A redirect names a default entry of a folder, or the folder with its "/"; never a
    // hidden one.
    FUZZ_CHECK(!wyrfuzz::HasHiddenBelow(file_path, root), "redirect from hidden %s", file_path.c_str());
  }
  return 0;
}
