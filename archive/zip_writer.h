// ZipWriter: the records of a zip archive around its entries' contents, for an archive made
// as it is sent. Entries are stored (no compression: photos and videos do not shrink), their
// names marked UTF-8 where they are, their times in local time as zip tools read them with
// the UTC time in an extended timestamp beside it, and each file's CRC-32 and sizes in a
// data descriptor (with its signature) after its content, so that a reader of the stream
// finds the entry's end. Zip64 records appear only where a size, an offset or the count of
// entries needs them.
//
// Pure: it writes bytes into the strings it is given and counts the archive's bytes; the
// caller sends each file's content (exactly the size it announced) and keeps the central
// records, which the archive repeats at its end, wherever it likes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Values from this on do not fit a zip's 16- and 32-bit fields (which use them as marks).
constexpr uint64_t kZip32Limit = 0xFFFFFFFFu;
constexpr uint64_t kZipEntryCountLimit = 0xFFFFu;

struct ZipEntry {
  // The path inside the archive, "/" between folders, at most 65,535 bytes; a folder's ends
  // with "/".
  std::string_view name;
  uint64_t size = 0;         // a file's bytes (0 for a folder)
  int64_t modified = 0;      // last write, seconds since 1970-01-01 UTC
  int64_t local_offset = 0;  // seconds local time was ahead of UTC at `modified`
};

class ZipWriter {
 public:
  // A folder's entry ("name/", no content): its local header to `out`, its central record to
  // `central`.
  void AddFolder(const ZipEntry& entry, std::string& out, std::string& central);
  // A file's local header to `out`. Exactly `entry.size` bytes of content must follow in the
  // archive, then EndFile; nothing else in between.
  void BeginFile(const ZipEntry& entry, std::string& out);
  // After the content of the file begun last, whose CRC-32 is `crc`: its data descriptor to
  // `out`, its central record to `central`.
  void EndFile(uint32_t crc, std::string& out, std::string& central);
  // Once every central record made has been put in the archive after the last entry, in the
  // order made: the end records (Zip64's first where needed) to `out`.
  void AppendEnd(std::string& out) const;

  // Bytes of the archive up to the end of the last entry (its content counted).
  uint64_t offset() const { return offset_; }
  uint64_t entries() const { return entries_; }
  // Bytes of the central records made so far.
  uint64_t central_size() const { return central_size_; }

 private:
  // The local header of `entry` to `out`, and its central record with a CRC of 0 in
  // pending_; `file` asks for a data descriptor.
  void BeginEntry(const ZipEntry& entry, bool file, std::string& out);

  uint64_t offset_ = 0;
  uint64_t entries_ = 0;
  uint64_t central_size_ = 0;
  // The file begun last: its size and whether its sizes are Zip64's, and its central record
  // waiting for its CRC.
  uint64_t file_size_ = 0;
  bool file_zip64_ = false;
  std::string pending_;
};

// The date and time fields of a zip entry (MS-DOS layout: two-second steps, years 1980-2107)
// for the local time `local_seconds`, clamped into that range.
struct DosTime {
  uint16_t time = 0;
  uint16_t date = 0;
};
DosTime DosTimeOf(int64_t local_seconds);
