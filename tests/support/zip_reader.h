// Test support: a zip archive read back by Python's zipfile, a reader written apart from ours,
// with every entry's CRC checked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wyrtest {

struct ZipRead {
  struct Entry {
    std::string name;  // the name's bytes as stored
    uint64_t size = 0;
    int date_time[6] = {};  // year, month, day, hour, minute, second, as zip tools show them
    uint32_t flags = 0;
    std::string content;  // the bytes, for entries of at most 1 MiB
  };
  // Empty when the archive was read and every CRC matched; else what zipfile said.
  std::string error;
  std::vector<Entry> entries;  // in the central directory's order
};

ZipRead ReadZip(const std::string& path);

}  // namespace wyrtest
