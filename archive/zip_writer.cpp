// Zip records (PKWARE's APPNOTE 6.3): local headers, data descriptors, central records and
// the end records, little-endian, Zip64 only where a value does not fit.
#include "archive/zip_writer.h"

#include <algorithm>

#include "common/http_date.h"
#include "response/content_types.h"

namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kDescriptorSignature = 0x08074b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kEndSignature = 0x06054b50;

constexpr uint16_t kFlagDescriptor = 0x0008;  // CRC and sizes follow the content
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kVersionPlain = 20;  // 2.0: folders, stored entries, descriptors
constexpr uint16_t kVersionZip64 = 45;  // 4.5
constexpr uint16_t kMadeByUnix = 3 << 8;  // external attributes carry a Unix mode

constexpr uint16_t kZip64Tag = 0x0001;
constexpr uint16_t kTimestampTag = 0x5455;  // extended timestamp: the UTC modification time
constexpr uint8_t kTimestampModified = 0x01;

// rw-r--r-- files, rwxr-xr-x folders (and the MS-DOS folder bit), whatever the files' own
// modes: an archive for others carries no one's permissions.
constexpr uint32_t kFileAttributes = 0100644u << 16;
constexpr uint32_t kFolderAttributes = (040755u << 16) | 0x10;

constexpr int64_t kEarliestDosTime = 315532800;  // 1980-01-01 00:00:00
constexpr int64_t kLatestDosTime = 4354819198;   // 2107-12-31 23:59:58

void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v & 0xFFFF));
  Put16(out, static_cast<uint16_t>(v >> 16));
}
void Put64(std::string& out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v & 0xFFFFFFFFu));
  Put32(out, static_cast<uint32_t>(v >> 32));
}
void Set32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t Field32(uint64_t v) { return v >= kZip32Limit ? static_cast<uint32_t>(kZip32Limit) : static_cast<uint32_t>(v); }

// Readers keep the extended timestamp as an unsigned or a signed 32-bit value: it is written
// only where both agree.
bool TimestampFits(int64_t seconds) { return seconds >= 0 && seconds <= 0x7FFFFFFF; }

void PutTimestamp(std::string& out, int64_t seconds) {
  Put16(out, kTimestampTag);
  Put16(out, 5);
  out += static_cast<char>(kTimestampModified);
  Put32(out, static_cast<uint32_t>(seconds));
}

}  // namespace

DosTime DosTimeOf(int64_t local_seconds) {
  const UtcFields f = UtcFieldsOf(std::clamp(local_seconds, kEarliestDosTime, kLatestDosTime));
  return DosTime{.time = static_cast<uint16_t>((f.hour << 11) | (f.minute << 5) | (f.second / 2)),
                 .date = static_cast<uint16_t>(((f.year - 1980) << 9) | (f.month << 5) | f.day)};
}

void ZipWriter::BeginEntry(const ZipEntry& entry, bool file, std::string& out) {
  const uint64_t size = file ? entry.size : 0;
  const bool size64 = size >= kZip32Limit;
  const bool offset64 = offset_ >= kZip32Limit;
  const uint16_t flags = static_cast<uint16_t>((file ? kFlagDescriptor : 0) | (IsUtf8(entry.name, false) ? kFlagUtf8 : 0));
  const DosTime dos = DosTimeOf(entry.modified + entry.local_offset);
  const bool timestamp = TimestampFits(entry.modified);
  const uint16_t timestamp_length = timestamp ? 9 : 0;
  const auto name_length = static_cast<uint16_t>(entry.name.size());

  // Sizes and CRC follow in the descriptor, so the local header leaves them 0; a size that
  // needs Zip64 is there all the same, as readers of Zip64 entries require.
  const size_t start = out.size();
  Put32(out, kLocalHeaderSignature);
  Put16(out, size64 ? kVersionZip64 : kVersionPlain);
  Put16(out, flags);
  Put16(out, 0);  // stored
  Put16(out, dos.time);
  Put16(out, dos.date);
  Put32(out, 0);
  Put32(out, size64 ? static_cast<uint32_t>(kZip32Limit) : 0);
  Put32(out, size64 ? static_cast<uint32_t>(kZip32Limit) : 0);
  Put16(out, name_length);
  Put16(out, static_cast<uint16_t>((size64 ? 20 : 0) + timestamp_length));
  out.append(entry.name);
  if (size64) {
    Put16(out, kZip64Tag);
    Put16(out, 16);
    Put64(out, size);
    Put64(out, size);
  }
  if (timestamp) PutTimestamp(out, entry.modified);

  // Zip64 holds, in this order, only the values whose own field says they are there.
  const uint16_t zip64_length = static_cast<uint16_t>((size64 ? 16 : 0) + (offset64 ? 8 : 0));
  pending_.clear();
  Put32(pending_, kCentralSignature);
  Put16(pending_, kMadeByUnix | kVersionZip64);
  Put16(pending_, zip64_length != 0 ? kVersionZip64 : kVersionPlain);
  Put16(pending_, flags);
  Put16(pending_, 0);
  Put16(pending_, dos.time);
  Put16(pending_, dos.date);
  Put32(pending_, 0);  // the CRC, set by EndFile
  Put32(pending_, Field32(size));
  Put32(pending_, Field32(size));
  Put16(pending_, name_length);
  Put16(pending_, static_cast<uint16_t>((zip64_length != 0 ? 4 + zip64_length : 0) + timestamp_length));
  Put16(pending_, 0);  // comment
  Put16(pending_, 0);  // disk
  Put16(pending_, 0);  // internal attributes
  Put32(pending_, file ? kFileAttributes : kFolderAttributes);
  Put32(pending_, Field32(offset_));
  pending_.append(entry.name);
  if (zip64_length != 0) {
    Put16(pending_, kZip64Tag);
    Put16(pending_, zip64_length);
    if (size64) {
      Put64(pending_, size);
      Put64(pending_, size);
    }
    if (offset64) Put64(pending_, offset_);
  }
  if (timestamp) PutTimestamp(pending_, entry.modified);

  offset_ += out.size() - start;
  ++entries_;
  file_size_ = size;
  file_zip64_ = size64;
}

void ZipWriter::AddFolder(const ZipEntry& entry, std::string& out, std::string& central) {
  BeginEntry(entry, false, out);
  central.append(pending_);
  central_size_ += pending_.size();
}

void ZipWriter::BeginFile(const ZipEntry& entry, std::string& out) { BeginEntry(entry, true, out); }

void ZipWriter::EndFile(uint32_t crc, std::string& out, std::string& central) {
  const size_t start = out.size();
  Put32(out, kDescriptorSignature);
  Put32(out, crc);
  if (file_zip64_) {
    Put64(out, file_size_);
    Put64(out, file_size_);
  } else {
    Put32(out, static_cast<uint32_t>(file_size_));
    Put32(out, static_cast<uint32_t>(file_size_));
  }
  offset_ += file_size_ + (out.size() - start);
  Set32(pending_, 16, crc);
  central.append(pending_);
  central_size_ += pending_.size();
}

void ZipWriter::AppendEnd(std::string& out) const {
  const uint64_t central_offset = offset_;
  const bool zip64 = entries_ >= kZipEntryCountLimit || central_size_ >= kZip32Limit || central_offset >= kZip32Limit;
  if (zip64) {
    const uint64_t record_offset = central_offset + central_size_;
    Put32(out, kZip64EndSignature);
    Put64(out, 44);  // the record's size after this field
    Put16(out, kMadeByUnix | kVersionZip64);
    Put16(out, kVersionZip64);
    Put32(out, 0);  // this disk
    Put32(out, 0);  // the disk the central directory starts on
    Put64(out, entries_);
    Put64(out, entries_);
    Put64(out, central_size_);
    Put64(out, central_offset);
    Put32(out, kZip64LocatorSignature);
    Put32(out, 0);
    Put64(out, record_offset);
    Put32(out, 1);  // disks in all
  }
  const auto count = static_cast<uint16_t>(std::min(entries_, kZipEntryCountLimit));
  Put32(out, kEndSignature);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, count);
  Put16(out, count);
  Put32(out, Field32(central_size_));
  Put32(out, Field32(central_offset));
  Put16(out, 0);  // comment
}
