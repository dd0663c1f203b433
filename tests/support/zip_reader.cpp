// Reads an archive through python3 -c, one line per entry in hexadecimal.
#include "tests/support/zip_reader.h"

#include <cstdio>
#include <sstream>

namespace wyrtest {

namespace {

// Names and contents are printed in hexadecimal so that spaces or line feeds in them cannot split
// a line, and "-" stands for an empty field, which would otherwise vanish between blanks. An entry
// above 1 MiB also prints "-": its size is still told.
constexpr const char* kScript = R"(
import sys, zipfile
try:
    z = zipfile.ZipFile(sys.argv[1])
    bad = z.testzip()
    if bad is not None:
        print('error', 'bad CRC in', bad)
    for i in z.infolist():
        raw = i.orig_filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')
        data = z.read(i) if i.file_size <= 1048576 else b''
        print('entry', raw.hex() or '-', i.file_size, *i.date_time, i.flag_bits, data.hex() or '-')
except Exception as e:
    print('error', type(e).__name__, e)
)";

// Turns "4142" into "AB", and "-" into an empty string.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  if (hex == "-") return bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

}  // namespace

ZipRead ReadZip(const std::string& path) {
  ZipRead read;
  // The script travels in the environment because the shell does not parse an expanded variable
  // again, so its quotes survive. `path` must hold no single quote. Standard error joins the
  // output, so a shell or Python message ends up in `error`.
  std::string command = "python3 -c \"$WYR_ZIP_SCRIPT\" '" + path + "' 2>&1";
  setenv("WYR_ZIP_SCRIPT", kScript, 1);
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    read.error = "python3 did not start";
    return read;
  }
  std::string output;
  char block[65536];
  for (size_t n; (n = fread(block, 1, sizeof block, p)) > 0;) output.append(block, n);
  pclose(p);
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "entry") {
      ZipRead::Entry entry;
      std::string name, content;
      words >> name >> entry.size;
      // These reads follow the order of the script's print; change both together.
      for (int& field : entry.date_time) words >> field;
      words >> entry.flags >> content;
      entry.name = FromHex(name);
      entry.content = FromHex(content);
      read.entries.push_back(std::move(entry));
    } else {
      // Error lines are joined without a separator, and entries read before a failure stay in the
      // result.
      read.error += line;
    }
  }
  return read;
}

}  // namespace wyrtest
